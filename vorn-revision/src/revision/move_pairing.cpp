/*
 * Pairs the source's edits with the target's changes when either side moved a file or directory,
 * so that both are compared at one path. `pair_moved_nodes` returns early when nothing was moved
 * and otherwise runs a `MovePairing` over the caller's lists. Its steps mark entries as settled by
 * index, rewrite sides to the place where the other side put the node, and append conflicts.
 * Entries are removed only at the end, so indices stay valid throughout. The lookups are binary
 * searches and need lists sorted by path.
 */
#include "vorn-revision/src/revision/move_pairing.h"

#include <algorithm>
#include <optional>
#include <string>

namespace vorn_revision::revision {

namespace {

using change::FileAction;
using node::NodeFlags;
using util::path::RelativePath;

// Anything without the File or Link bit counts as a directory, including a side with no flag set.
bool is_directory_side(const NodeChangeState& side) noexcept {
  return (side.flags & (NodeFlags::File | NodeFlags::Link)) == 0;
}

// The effective path against `prefix` + `rest`: <0, 0 or >0.
int compare_joined(std::string_view path, std::string_view prefix, std::string_view rest) {
  // Compares without building the joined string for every probe. For prefix "n/" and rest "a", the
  // path "n/a" matches the first two characters and then "a", giving 0, while "n" is a mere start
  // of the prefix and gives -1.
  const size_t head = std::min(prefix.size(), path.size());
  if (int c = path.substr(0, head).compare(prefix.substr(0, head)); c != 0) return c;
  if (path.size() < prefix.size()) return -1;
  return path.substr(prefix.size()).compare(rest);
}

// `compare` must return a negative value when the probed path sorts before the key, in the same
// order as the list. On a miss the index is the insertion point: looking for "c" in {"a", "b",
// "d"} ends at index 2 with found false.
template <class Compare>
IndexAt search(const std::vector<NodeChange>& changes, Compare compare) {
  size_t lo = 0, hi = changes.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = compare(changes[mid].path().as_str());
    if (c == 0) return {mid, true};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

size_t lower_bound_path(const std::vector<NodeChange>& changes, std::string_view key) {
  return static_cast<size_t>(std::partition_point(changes.begin(), changes.end(),
                                                  [key](const NodeChange& c) { return c.path().as_str() < key; }) -
                             changes.begin());
}

// Holds the state of one pairing run. The settled flags run parallel to the sorted lists, so
// nothing may be inserted, erased or sorted again between the constructor and `finish`.
class MovePairing {
 public:
  MovePairing(std::vector<NodeChange>& edits, std::vector<NodeChange>& unmatched, std::vector<NodeChange> moves,
              ConflictList& conflicts, bool include_matched)
      : edits_(edits),
        unmatched_(unmatched),
        moves_(std::move(moves)),
        conflicts_(conflicts),
        include_matched_(include_matched) {
    // Sorting comes before the flags are sized and before any index is taken. The moves are
    // ordered by origin and not by their new path, because `move_from` searches them by origin.
    change::sort_by_path(edits_);
    change::sort_by_path(unmatched_);
    std::sort(moves_.begin(), moves_.end(),
              [](const NodeChange& x, const NodeChange& y) { return relocation_source(x) < relocation_source(y); });
    settled_edits_.assign(edits_.size(), false);
    settled_unmatched_.assign(unmatched_.size(), false);
    settled_moves_.assign(moves_.size(), false);
  }

  // The order of the steps matters. The first three look up edits by path and need `edits_`
  // sorted, and `follow_target_moves` ends by changing those paths, so later steps search only
  // `unmatched_`. On an error `finish` is skipped: the lists keep their settled entries, and
  // conflicts found so far stay in the output.
  state::StateResult<void> run() {
    pair_source_moves();
    auto carrying = carry_target_changes();
    auto carried = co_await std::move(carrying);
    if (!carried) co_return std::unexpected(std::move(carried).error());
    follow_target_moves();
    repoint_directory_deletes();
    follow_target_directory_moves();
    auto checking = check_retargeted();
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    finish();
    co_return std::expected<void, state::StateErrors>();
  }

 private:
  // `candidates` holds indices into `moves_` in ascending order, which makes their origins
  // ascending too. If several moves share an origin, the first is returned.
  std::optional<size_t> move_from(const std::vector<size_t>& candidates, std::string_view origin) const {
    auto it = std::partition_point(candidates.begin(), candidates.end(),
                                   [&](size_t m) { return relocation_source(moves_[m]) < origin; });
    if (it == candidates.end() || relocation_source(moves_[*it]) != origin) return std::nullopt;
    return *it;
  }

  void pair_source_moves() {
    std::vector<size_t> all(moves_.size());
    for (size_t m = 0; m < all.size(); ++m) all[m] = m;
    for (size_t i = 0; i < edits_.size(); ++i) {
      NodeChange& edit = edits_[i];
      const std::string origin(relocation_source(edit));
      if (origin.empty()) continue;
      // Both sides moved the same node. This is recorded as a conflict without comparing the two
      // destinations, and it takes both the edit and the move out of the later steps.
      if (auto m = move_from(all, origin)) {
        settled_moves_[*m] = true;
        settled_edits_[i] = true;
        push_conflict(conflicts_, edit, moves_[*m]);
        continue;
      }
      const IndexAt at = index_at(unmatched_, origin);
      if (!at.found) continue;
      settled_unmatched_[at.index] = true;
      const NodeChange& target = unmatched_[at.index];
      if (target.action == FileAction::Delete || replaces(target) || edits_both(edit, target)) {
        push_conflict(conflicts_, edit, target);
        settled_edits_[i] = true;
      } else if (edit.from.address.hash == edit.to.address.hash) {
        // An unchanged move carries the target's edit to the new place.
        edit.from = on_target(edit.from.mapping.repository, target.to, target.path());
        edit.to = on_target(edit.to.mapping.repository, target.to, edit.to.path());
      }
    }
  }

  // Decides one edit against a target change already brought to the same path. A conflict settles
  // the edit; without one, it stays only if `keep_unconflicted` is set. The reference to the edit
  // remains valid across the await because the list is not resized before `finish`.
  state::StateResult<void> settle_moved(size_t index, NodeChange other, bool keep_unconflicted) {
    if (settled_edits_[index]) co_return std::expected<void, state::StateErrors>();
    const NodeChange& edit = edits_[index];
    // The edit already starts from the target's node, as it does after `on_target` replaced its
    // from side. There is nothing left to compare, so the edit stands whatever `keep_unconflicted`
    // says.
    if (edit.from.has_node() && edit.from.mapping.node == other.to.mapping.node &&
        edit.from.address.context == other.to.address.context) {
      co_return std::expected<void, state::StateErrors>();
    }
    auto testing = change::is_conflict(edit, other);
    auto conflict = co_await std::move(testing);
    if (!conflict) co_return std::unexpected(std::move(conflict).error());
    if (*conflict) {
      push_conflict(conflicts_, edit, std::move(other));
      settled_edits_[index] = true;
    } else if (!keep_unconflicted) {
      settled_edits_[index] = true;
    }
    co_return std::expected<void, state::StateErrors>();
  }

  // For directories the source moved, brings the target's changes below the old place to the new
  // one. With "lib" moved to "src/lib", a target change at "lib/x/a.c" leaves the rest "x/a.c" and
  // is checked against the edit at "src/lib/x/a.c".
  state::StateResult<void> carry_target_changes() {
    for (size_t i = 0; i < edits_.size(); ++i) {
      if (settled_edits_[i] || !is_directory_side(edits_[i].to)) continue;
      const std::string old_dir(relocation_source(edits_[i]));
      if (old_dir.empty()) continue;
      const std::string new_dir(edits_[i].path().as_str());
      const auto [begin, end] = indices_below(unmatched_, old_dir);
      for (size_t j = begin; j < end; ++j) {
        if (settled_unmatched_[j]) continue;
        // Marked before the lookup, so the change is used up by the first moved directory that
        // covers it, whether or not an edit exists at the new path.
        settled_unmatched_[j] = true;
        const std::string_view rest = unmatched_[j].path().as_str().substr(old_dir.size() + 1);
        const IndexAt at = index_at_joined(edits_, new_dir + "/", rest);
        if (!at.found) continue;
        NodeChange moved = unmatched_[j];
        move_below(moved.from, old_dir, new_dir);
        move_below(moved.to, old_dir, new_dir);
        auto settling = settle_moved(at.index, std::move(moved), include_matched_);
        auto settled = co_await std::move(settling);
        if (!settled) co_return std::unexpected(std::move(settled).error());
      }
    }
    co_return std::expected<void, state::StateErrors>();
  }

  // For files or directories the target moved, finds the source's edit still standing at the old
  // path. The outcome is a conflict, an edit re-homed to the new path, or an edit dropped because
  // the target changed the content while moving and matched edits are not wanted.
  void follow_target_moves() {
    std::vector<std::pair<size_t, size_t>> rehome;
    for (size_t m = 0; m < moves_.size(); ++m) {
      if (settled_moves_[m]) continue;
      const NodeChange& move = moves_[m];
      const IndexAt at = index_at(edits_, relocation_source(move));
      if (!at.found || settled_edits_[at.index] || edits_[at.index].relocated_from()) continue;
      const NodeChange& edit = edits_[at.index];
      if (edit.action == FileAction::Delete) {
        // The source deleted what the target moved away: one conflict at the
        // new place, and nothing the source did below the old one stands.
        NodeChange deleted = edit;
        deleted.from = on_target(edit.from.mapping.repository, move.to, move.path());
        deleted.to.mapping.path = move.path();
        push_conflict(conflicts_, std::move(deleted), move);
        settled_edits_[at.index] = true;
        // `edit` still has its old path here, since only the copy `deleted` was moved, so this
        // range covers the subtree at the place the source deleted.
        const auto [begin, end] = indices_below(edits_, edit.path().as_str());
        for (size_t k = begin; k < end; ++k) settled_edits_[k] = true;
      } else if (replaces(edit) || edits_both(edit, move)) {
        push_conflict(conflicts_, edit, move);
        settled_edits_[at.index] = true;
      } else if (include_matched_ || move.from.address.hash == move.to.address.hash) {
        rehome.emplace_back(at.index, m);
      } else {
        settled_edits_[at.index] = true;
      }
    }
    // Re-homing changes effective paths, so it waits until every lookup of
    // this step has been made.
    for (const auto& [k, m] : rehome) {
      NodeChange& edit = edits_[k];
      const NodeChange& move = moves_[m];
      edit.from = on_target(edit.from.mapping.repository, move.to, move.path());
      edit.to.mapping.path = move.path();
      retargeted_.push_back(k);
    }
  }

  // Applies to directory deletes that still stand. It reads the flags set by the earlier steps, so
  // it has to follow them; the first settled target change below the directory supplies the State,
  // and the delete keeps its own node and path.
  void repoint_directory_deletes() {
    for (size_t i = 0; i < edits_.size(); ++i) {
      NodeChange& edit = edits_[i];
      if (settled_edits_[i] || edit.action != FileAction::Delete || !is_directory_side(edit.from)) continue;
      const auto [begin, end] = indices_below(unmatched_, edit.path().as_str());
      for (size_t j = begin; j < end; ++j) {
        if (!settled_unmatched_[j]) continue;
        edit.from.mapping.state = unmatched_[j].to.mapping.state;
        break;
      }
    }
  }

  // Rewrites the side's path when one of its parents is the origin of a
  // target directory move; whether it was rewritten.
  bool follow_parent_move(NodeChangeState& side, const std::vector<size_t>& directory_moves) const {
    const std::string path(side.path().as_str());
    // Tries the nearest parent first, so the deepest move wins: with "a" moved to "x" and "a/b" to
    // "y", "a/b/c.txt" becomes "y/c.txt". The `slash > 0` test ends the loop at a leading slash,
    // where `slash - 1` would wrap round and restart the search from the end.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      if (auto m = move_from(directory_moves, std::string_view(path).substr(0, slash))) {
        side.mapping.path = RelativePath::from_str(std::string(moves_[*m].path().as_str()) + path.substr(slash));
        return true;
      }
    }
    return false;
  }

  void follow_target_directory_moves() {
    std::vector<size_t> directory_moves;
    for (size_t m = 0; m < moves_.size(); ++m) {
      if (is_directory_side(moves_[m].to)) directory_moves.push_back(m);
    }
    if (directory_moves.empty()) return;
    for (size_t i = 0; i < edits_.size(); ++i) {
      if (settled_edits_[i]) continue;
      NodeChange& edit = edits_[i];
      const bool from_moved = follow_parent_move(edit.from, directory_moves);
      const bool to_moved = follow_parent_move(edit.to, directory_moves);
      // Both sides are rewritten, but the edit is queued by its from side for a Delete and by its
      // to side otherwise. An edit re-homed earlier may be queued twice.
      if (edit.action == FileAction::Delete ? from_moved : to_moved) retargeted_.push_back(i);
    }
  }

  // Rewritten edits can now share a path with a target change that did not match before. A
  // repeated index does no harm: the first pass settles the target change, so the second finds it
  // used up and moves on.
  state::StateResult<void> check_retargeted() {
    for (size_t k : retargeted_) {
      if (settled_edits_[k]) continue;
      const IndexAt at = index_at(unmatched_, edits_[k].path().as_str());
      if (!at.found || settled_unmatched_[at.index]) continue;
      settled_unmatched_[at.index] = true;
      auto settling = settle_moved(k, unmatched_[at.index], include_matched_);
      auto settled = co_await std::move(settling);
      if (!settled) co_return std::unexpected(std::move(settled).error());
    }
    co_return std::expected<void, state::StateErrors>();
  }

  // Closes the gaps in one pass and keeps the survivors in order. The `kept != i` test avoids
  // moving an element onto itself.
  static void remove_settled(std::vector<NodeChange>& list, const std::vector<bool>& settled) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (settled[i]) continue;
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.erase(list.begin() + static_cast<ptrdiff_t>(kept), list.end());
  }

  void finish() {
    remove_settled(edits_, settled_edits_);
    remove_settled(unmatched_, settled_unmatched_);
    moves_.clear();
  }

  // The lists and the conflict output belong to the caller and must outlive the run, which edits
  // them in place.
  std::vector<NodeChange>& edits_;
  std::vector<NodeChange>& unmatched_;
  std::vector<NodeChange> moves_;  // sorted by origin
  ConflictList& conflicts_;
  const bool include_matched_;
  std::vector<bool> settled_edits_, settled_unmatched_, settled_moves_;
  // Indices into `edits_` whose paths were rewritten, to be looked up again by `check_retargeted`.
  std::vector<size_t> retargeted_;
};

}  // namespace

IndexAt index_at(const std::vector<NodeChange>& changes, std::string_view path) {
  return search(changes, [path](std::string_view p) { return p.compare(path); });
}

IndexAt index_at_joined(const std::vector<NodeChange>& changes, std::string_view prefix, std::string_view rest) {
  return search(changes, [prefix, rest](std::string_view p) { return compare_joined(p, prefix, rest); });
}

// Gives a half-open index range that leaves out `prefix` itself. The subtree need not follow its
// directory directly: "lib-old" and "lib.txt" sort between "lib" and "lib/", so the range starts
// from a search of its own.
std::pair<size_t, size_t> indices_below(const std::vector<NodeChange>& changes, std::string_view prefix) {
  if (prefix.empty()) return {0, changes.size()};
  // "prefix/" starts the subtree; "prefix0" ('/' + 1) is the first text after it.
  const std::string start = std::string(prefix) + '/';
  const std::string after = std::string(prefix) + static_cast<char>('/' + 1);
  return {lower_bound_path(changes, start), lower_bound_path(changes, after)};
}

// The covering path comes first, and a path is not below itself.
bool is_below(const RelativePath& a, const RelativePath& b) { return a.covers(b) && a.as_str() != b.as_str(); }

void push_unique_path(std::vector<RelativePath>& paths, const RelativePath& path) {
  if (std::none_of(paths.begin(), paths.end(), [&](const RelativePath& p) { return p.as_str() == path.as_str(); })) {
    paths.push_back(path);
  }
}

// Moves only paths strictly inside `from_dir`. From "lib" to "src/lib", "lib/a.c" becomes
// "src/lib/a.c"; "lib" is too short, and "library/a.c" has no slash at index 3, so both stay as
// they are.
void move_below(NodeChangeState& side, std::string_view from_dir, std::string_view to_dir) {
  const std::string_view path = side.path().as_str();
  if (path.size() <= from_dir.size() + 1 || !path.starts_with(from_dir) || path[from_dir.size()] != '/') return;
  side.mapping.path = RelativePath::from_str(std::string(to_dir) + std::string(path.substr(from_dir.size())));
}

// Gives the old path of a relocated change. An empty result means "not relocated" and covers
// deletes, additions, changes from the root and changes that kept their path.
std::string_view relocation_source(const NodeChange& change) {
  if (change.action == FileAction::Delete || !change.from.has_node() || change.from.path().is_root()) return {};
  if (change.from.path().as_str() == change.path().as_str()) return {};
  return change.from.path().as_str();
}

bool edits(const NodeChange& change) {
  return (change.to.flags & (NodeFlags::File | NodeFlags::Link)) != 0 && change.from.differs_from(change.to);
}

// When both sides arrive at the same result, the last test is false, so identical edits are not a
// clash.
bool edits_both(const NodeChange& a, const NodeChange& b) { return edits(a) && edits(b) && a.to.differs_from(b.to); }

// True when a file's context differs between the two sides. A from side with a zero context never
// counts.
bool replaces(const NodeChange& change) {
  return (change.from.flags & NodeFlags::File) != 0 && !change.from.address.context.is_zero() &&
         change.to.address.context != change.from.address.context;
}

NodeChangeState on_target(state::SharedContext repository, const NodeChangeState& side, RelativePath path) {
  NodeChangeState placed = side;
  placed.mapping.repository = std::move(repository);
  placed.mapping.path = std::move(path);
  return placed;
}

// Takes copies, so setting the flags leaves the callers' list entries alone. Earlier flags are
// overwritten, and the source is the first of the pair.
void push_conflict(ConflictList& conflicts, NodeChange source, NodeChange target) {
  source.flags = change::Flags::Conflict;
  target.flags = change::Flags::Conflict;
  conflicts.emplace_back(std::move(source), std::move(target));
}

state::StateResult<void> pair_moved_nodes(std::vector<NodeChange>& edits, std::vector<NodeChange>& unmatched,
                                          std::vector<NodeChange> target_moves, ConflictList& conflicts,
                                          bool include_matched) {
  // Either side's moves are reason enough to run. With neither, the call returns before anything
  // is sorted or changed.
  const bool relocated_edit =
      std::any_of(edits.begin(), edits.end(), [](const NodeChange& c) { return !relocation_source(c).empty(); });
  if (target_moves.empty() && !relocated_edit) co_return std::expected<void, state::StateErrors>();
  // The pairing is owned by this coroutine's frame, which keeps it alive until the awaited `run`
  // has finished using its members.
  auto pairing = std::make_unique<MovePairing>(edits, unmatched, std::move(target_moves), conflicts, include_matched);
  auto running = pairing->run();
  co_return co_await std::move(running);
}

}  // namespace vorn_revision::revision
