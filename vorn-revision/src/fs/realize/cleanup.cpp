// Directory clean-up after realize: directories that only failed to go
// because of a case variant, a move that empties them later, or paths the
// view excludes. Nothing here fails and nothing is removed recursively.
#include <algorithm>

#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::fs::realize {

namespace {

// The trailing slash keeps a sibling out of the match: "src/" covers "src/a.txt" but not
// "srcs/a.txt".
std::string prefix_of(const RelativePath& directory) { return std::string(directory.as_str()) + "/"; }

std::string_view source_path(const NodeChange* change) { return change->from.path().as_str(); }

// The changes whose source path starts with `prefix` (sorted by source path).
std::vector<const NodeChange*> below_prefix(const std::vector<const NodeChange*>& changes, std::string_view prefix) {
  // Paths that share a prefix stand next to each other in string order, so one search and a short
  // walk find them. For "a/" in the list a.txt, a/b, a/c, ab the search lands on a/b and the walk
  // ends at ab. A list in another order would silently lose matches.
  auto it = std::lower_bound(changes.begin(), changes.end(), prefix,
                             [](const NodeChange* c, std::string_view p) { return source_path(c) < p; });
  std::vector<const NodeChange*> out;
  for (; it != changes.end() && source_path(*it).starts_with(prefix); ++it) out.push_back(*it);
  return out;
}

}  // namespace

boost::asio::awaitable<bool> remove_directory_of_case_variants(SharedOperation operation, RelativePath directory,
                                                               const std::vector<const NodeChange*>& changes,
                                                               bool case_insensitive) {
  const std::string prefix = prefix_of(directory);
  // `name` is a view into the change's source path, so the changes have to outlive this list.
  struct Kept {
    uint64_t key;
    std::string_view name;
    const NodeChange* change;
  };
  std::vector<Kept> kept;
  for (const NodeChange* c : below_prefix(changes, prefix)) {
    const std::string_view rest = source_path(c).substr(prefix.size());
    // Only files directly in the directory count. With the prefix "a/", "a/b/c.txt" leaves
    // "b/c.txt" and is skipped, since the listing below does not descend.
    if (rest.find('/') != std::string_view::npos) continue;
    if ((c->from.flags & node::NodeFlags::File) == 0) continue;
    kept.push_back({vorn_storage::hash::hash_string(rest), rest, c});
  }
  if (kept.empty()) co_return false;
  // Sorted by hash, because each directory entry is looked up by its name hash with a binary
  // search. Entries with equal hashes stand together and are tried in turn.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });

  auto opening = operation->read_directory(directory);
  auto listing = co_await std::move(opening);
  if (!listing) co_return false;
  // Candidates are collected first and removed only after the listing has ended, so the directory
  // does not change while it is being read.
  std::vector<std::pair<std::string, const NodeChange*>> candidates;
  for (;;) {
    auto reading = listing->next();
    auto entry = co_await std::move(reading);
    if (!entry) continue;
    if (!*entry) break;
    const auto& e = **entry;
    if (e.info.kind != FileInfo::Kind::File) continue;
    auto it = std::lower_bound(kept.begin(), kept.end(), e.name_hash,
                               [](const Kept& k, uint64_t key) { return k.key < key; });
    for (; it != kept.end() && it->key == e.name_hash; ++it) {
      // On a tree whose names keep their case, another spelling is another file.
      if (!case_insensitive && it->name != e.name) continue;
      candidates.emplace_back(e.name, it->change);
      break;
    }
  }

  bool removed_any = false;
  for (const auto& [name, change] : candidates) {
    RelativePath candidate = directory.join(name);
    // A file that was to be moved may hold the content of either end of the move, so both sides
    // are compared. For other changes only the source side counts.
    std::vector<const change::NodeChangeState*> sides{&change->from};
    if (change->action == change::FileAction::Move && !change->from.path().is_root()) sides.push_back(&change->to);
    for (const auto* side : sides) {
      auto loading = side->get_node();
      auto node = co_await std::move(loading);
      if (!node) continue;
      auto info_reading = operation->file_info(candidate);
      auto info = co_await std::move(info_reading);
      if (!info || info->kind != FileInfo::Kind::File) break;
      auto comparing =
          state::file_matches_node(info->size, *node, candidate, std::make_shared<vorn_storage::write::ContentHashes>(),
                                   operation, side->mapping.repository);
      auto compared = co_await std::move(comparing);
      // Only a file found to hold the node's content is removed. A failed comparison or any other
      // result goes on to the next side, and with no side left the file stays.
      if (!compared || *compared != filesystem_provider::NodeComparison::Holds) continue;
      auto removing = operation->remove(candidate);
      if (auto removed = co_await std::move(removing); removed) removed_any = true;
      break;
    }
  }
  // With nothing removed the directory is as full as before, so a second attempt is pointless.
  if (!removed_any) co_return false;
  auto removing = operation->remove(directory);
  co_return (co_await std::move(removing)).has_value();
}

boost::asio::awaitable<void> remove_directories_moved_out_of(SharedOperation operation,
                                                             const std::vector<NodeChange>& deferred,
                                                             const ChangeList& changes) {
  // Both lists are reference parameters of a coroutine, and `moves` points into `changes`, so the
  // caller has to keep them alive until this has finished.
  if (deferred.empty()) co_return;
  std::vector<const NodeChange*> moves;
  for (const auto& c : changes) {
    if (!IncomingMoves::source(c).empty()) moves.push_back(&c);
  }
  std::sort(moves.begin(), moves.end(),
            [](const NodeChange* a, const NodeChange* b) { return source_path(a) < source_path(b); });
  for (const auto& d : deferred) {
    const std::string prefix = prefix_of(d.path());
    // A deferred directory is tried again only if a move took something from below it. With the
    // move old/a.txt to new/a.txt, the directory "old" is tried and "lib" is left alone.
    if (below_prefix(moves, prefix).empty()) continue;
    auto removing = operation->remove(d.path());
    bool gone = (co_await std::move(removing)).has_value();
    if (!gone) {
      auto pending1 = remove_directory_of_case_variants(operation, d.path(), moves, false);
      gone = co_await std::move(pending1);
    }
    if (gone) revision::sync::send_file_event(d, 0, false);
  }
}

boost::asio::awaitable<void> remove_emptied_excluded_directories(const std::vector<const NodeChange*>& changes,
                                                                 SharedOperation operation, SharedContext repository,
                                                                 RelativePath below, SharedStats stats) {
  const auto& filter = repository->filter;
  if (!filter || !filter->view.reincludes()) co_return;
  if (repository->mount_kind == repository::context::MountKind::Link) co_return;
  std::vector<RelativePath> candidates;
  std::string last;
  auto strictly_below = [&](const RelativePath& dir) {
    return below.is_root() ? !dir.is_root() : (dir != below && below.covers(dir));
  };
  // True when the previous deleted path is this directory or lies below it; its walk upwards has
  // then dealt with this directory and those above. After a/b/x has added a/b and a, a/b/y stops
  // at once. The check for '/' keeps "a/b" from passing as a parent of "a/bc".
  auto is_last_or_ancestor = [&](const RelativePath& dir) {
    return dir.as_str() == last ||
           (last.starts_with(dir.as_str()) && last.size() > dir.as_str().size() && last[dir.as_str().size()] == '/');
  };
  for (const NodeChange* c : changes) {
    if (c->action != change::FileAction::Delete) continue;
    RelativePath dir = c->path();
    dir.pop();
    while (strictly_below(dir) && !is_last_or_ancestor(dir)) {
      candidates.push_back(dir);
      dir.pop();
    }
    last = c->path().to_string();
  }
  // In descending order a directory comes before its parent (a/b/c, a/b, a), so a parent can
  // become empty before its own turn. Sorting also puts duplicates side by side for the erase
  // below.
  std::sort(candidates.begin(), candidates.end(),
            [](const RelativePath& a, const RelativePath& b) { return a.as_str() > b.as_str(); });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  bool removed_any = false;
  for (const auto& dir : candidates) {
    if (!filter->excludes(dir, true)) continue;
    auto removing = operation->remove_empty_directory(dir);
    // A directory that cannot be removed, for instance because it still holds something, is passed
    // over without an error and without being counted.
    if (!(co_await std::move(removing))) continue;
    removed_any = true;
    stats->entries_removed.fetch_add(1);
    stats->directories_removed.fetch_add(1);
    revision::sync::send_file_event(dir, change::FileAction::Delete, 0, false);
  }
  if (removed_any) revision::sync::send_progress_event(*stats);
}

}  // namespace vorn_revision::fs::realize
