/*
 * Walks base to source and base to target and joins the two change lists by path into edits and
 * conflict pairs. The source walk is collected whole, coalesced into moves and sorted first,
 * because the target walk is narrowed to its paths and each target change is then looked up in it
 * as it streams in. Joined keeps that shared state: its join runs once per target change, and its
 * finish runs after the last one to pick up what the target did not touch. Later steps pair moves,
 * drop conflicts that history shows as merged and collapse replaced mounts, in that order, on the
 * same two lists. Items are sent at the very end, so a failure in any earlier step reaches the
 * caller before the receiver has seen an item.
 */
#include "vorn-revision/src/revision/diff3.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"

namespace vorn_revision::revision {

namespace {

namespace pa = platform::async;
using change::FileAction;
using node::NodeFlags;
using state::ChangeStream;
using state::DiffWalkStats;
using state::SharedContext;
using state::SharedState;
using state::State;
using state::StateErrors;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_base::types::Context;
using vorn_base::types::Hash;

using Stream = ChangeStream<DiffWalkStats>;
using PairResult = std::expected<HistoryWalkOutcome, StateErrors>;

// A directory is recognised by the absence of both bits, so a side whose flags are zero also
// passes.
bool is_directory_pair_side(const NodeChangeState& side) noexcept {
  return (side.flags & (NodeFlags::File | NodeFlags::Link)) == 0;
}

std::string pair_debug(const NodeChange& source, const NodeChange& target) {
  return fmt::format("({} {}, {} {})", change::as_string_short(source.action), source.path().as_str(),
                     change::as_string_short(target.action), target.path().as_str());
}

Stream spawn_walk(SharedContext context, SharedState from, SharedState to, std::optional<RelativePath> scope,
                  state::SharedGraftOracle oracle) {
  // The lambda captures by copy, so the walk holds its own share of the context, states and oracle
  // and does not depend on this call's parameters, which may be gone while it still runs.
  return Stream::spawn([=](state::ChangeSender tx) {
    return state::diff(context, from, context, to, scope, oracle, std::move(tx), filter::FilterMode::View);
  });
}

// The target walk sees only what can meet a source change: everything is
// excluded, then each source path (and move origin) is included again.
SharedContext target_context(const SharedContext& context, const std::vector<NodeChange>& source) {
  // The cutoff is inclusive: 9,999 source changes still build a filter, while 10,000 hand back the
  // caller's context and let the target walk report everything in its view.
  if (source.size() >= kNarrowedTargetLimit) return context;
  auto narrowed = std::make_shared<filter::Filter>();
  auto excluding = narrowed->view.add_exclusion("**");
  if (!excluding) {
    VORN_LOG(Level::Warn, kRevisionLogTarget, "Failed to add target filter global exclusion: {}",
             excluding.error().to_string());
    // Starts again from an empty filter so that nothing of the failed rule remains. The inclusions
    // are skipped as well, since there is no exclusion for them to lift.
    narrowed = std::make_shared<filter::Filter>();
  } else {
    for (const NodeChange& c : source) {
      narrowed->view.add_path_inclusion(c.path());
      // The old path of a source Move matters too: the target may have deleted or edited the file
      // there, and without this inclusion the walk would not report it and join could not relate
      // it to the move.
      if (c.action == FileAction::Move && !c.from.path().is_root()) narrowed->view.add_path_inclusion(c.from.path());
    }
  }
  return std::make_shared<const repository::context::RepositoryContext>(
      context->to_filter_context(std::shared_ptr<const filter::Filter>(std::move(narrowed))));
}

// The join of the streaming target side with the sorted source side.
class Joined {
 public:
  // Expects `source` already sorted by path and keeps a reference to it along with indices into
  // it. The vector must therefore outlive this object and must not be sorted, grown or shrunk
  // after construction.
  Joined(const std::vector<NodeChange>& source, SharedState base, SharedState target, bool include_matched)
      : source_(source),
        base_(std::move(base)),
        target_(std::move(target)),
        include_matched_(include_matched),
        settled_(source.size(), false) {
    for (size_t i = 0; i < source_.size(); ++i) {
      if (!relocation_source(source_[i]).empty()) relocated_.push_back(i);
    }
    // Orders the indices by origin path so that is_origin can search them in halves. With source
    // change 0 moved from "z" and change 2 moved from "b", relocated_ becomes {2, 0}.
    std::sort(relocated_.begin(), relocated_.end(),
              [&](size_t a, size_t b) { return relocation_source(source_[a]) < relocation_source(source_[b]); });
  }

  std::vector<NodeChange> edits;
  ConflictList conflicts;
  // Target changes that met no source change at their path and were not relocated;
  // pair_moved_nodes sees them before they are added to the edits.
  std::vector<NodeChange> unmatched;
  // Target relocations that could not be joined at a single path, kept for pair_moved_nodes, which
  // can look at both ends.
  std::vector<NodeChange> moves;
  std::vector<RelativePath> source_link_replacements;
  std::vector<RelativePath> target_link_replacements;
  // Mounts replaced on one side and changed below on the other. join fills in those the source
  // replaced, finish those the target replaced.
  std::vector<RelativePath> mounts;

  // Must run before the first join, which tests every target change against this list; a
  // replacement noted later would miss the target changes already joined.
  void note_source_link_replacements() {
    for (const NodeChange& c : source_) {
      if (change::is_link_replacement(c)) push_unique_path(source_link_replacements, c.path());
    }
  }

  // Takes one target change and settles the source change at the same path, if there is one. The
  // outcome is a conflict, an edit, an entry for later pairing, or nothing when both sides agree
  // and matches are not wanted.
  state::StateResult<void> join(NodeChange target) {
    using Done = std::expected<void, StateErrors>;
    // A mount the target replaced is only noted here. Whether the source changed something below
    // it is answered in finish, from the sorted source list.
    if (change::is_link_replacement(target)) push_unique_path(target_link_replacements, target.path());
    for (const RelativePath& replaced : source_link_replacements) {
      if (is_below(replaced, target.path())) {
        push_unique_path(mounts, replaced);
        break;
      }
    }
    IndexAt at = index_at(source_, target.path().as_str());
    // The target deleted a file at the path the source moved it away from. The source list has its
    // change under the new path, so the lookup by path alone would miss this meeting.
    const bool origin_hit = target.action == FileAction::Delete && is_origin(target.path().as_str());
    if ((target.action == FileAction::Add && at.found) ||
        (target.action == FileAction::Delete && (at.found || origin_hit))) {
      // No coalescing pass runs over the target stream, so a target move can arrive as a bare Add
      // or Delete. It is turned back into a Move where it touches a source path or origin, so that
      // a relocation is not judged as a creation or a loss.
      auto upgrading = whole_move(target);
      auto upgraded = co_await std::move(upgrading);
      if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
      if (*upgraded) {
        if (target.action == FileAction::Add) {
          // The Move ends at the path the Add had, so the index found above still fits and the
          // join goes on with it.
          target = std::move(**upgraded);
        } else {
          // For a Delete of "a" that is really a move to "b", the Delete stays as it is when the
          // source has changes at both "a" and "b", since each path is then joined on its own.
          // Otherwise the move goes to later pairing, and a source change at "a" stays unsettled,
          // so finish still hands it on as an edit.
          const IndexAt moved_at = index_at(source_, (*upgraded)->path().as_str());
          if (!(at.found && moved_at.found)) {
            moves.push_back(std::move(**upgraded));
            co_return Done();
          }
        }
      }
    }
    if (!at.found) {
      if (!relocation_source(target).empty()) {
        moves.push_back(std::move(target));
      } else {
        unmatched.push_back(std::move(target));
      }
      co_return Done();
    }
    // Set before the outcome is known: a source change the target matches is thereby left out of
    // the result, even when nothing is pushed for it below.
    settled_[at.index] = true;
    const NodeChange& source = source_[at.index];
    const std::string_view source_origin = relocation_source(source);
    // Both sides moved the same file to the same place, so the relocation itself is agreed and
    // only the content can still differ.
    if (!source_origin.empty() && source_origin == relocation_source(target)) {
      if (edits_both(source, target)) {
        push_conflict(conflicts, source, target);
      } else if ((revision::edits(source) && source.to.differs_from(target.to)) || include_matched_) {
        NodeChange copy = source;
        // The edit is restated against the target. If the source moved "a" to "b" and edited it
        // while the target just moved it, the result leads from the target's "b" to the source's
        // "b".
        copy.from = on_target(source.from.mapping.repository, target.to, target.path());
        // Nothing is left to change here, so both sides are made the same and the matched item
        // carries no difference.
        if (!source.to.differs_from(target.to)) copy.to = copy.from;
        edits.push_back(std::move(copy));
      }
      co_return Done();
    }
    auto testing = change::is_conflict(source, target);
    auto conflicting = co_await std::move(testing);
    if (!conflicting) co_return std::unexpected(std::move(conflicting).error());
    if (*conflicting) {
      // Agreeing changes are dropped unless matches were asked for. The test on the last edit
      // keeps two target changes arriving in a row for one path, such as a Delete and an Add, from
      // listing the source change twice.
      push_conflict(conflicts, source, target);
    } else if (include_matched_ && (edits.empty() || edits.back().path() != source.path())) {
      edits.push_back(source);
    }
    co_return Done();
  }

  // After the target side ended.
  void finish() {
    // Whatever no target change settled was done by the source alone and becomes a plain edit.
    // Called before the target walk has ended, this would also emit changes that are still to be
    // joined.
    for (size_t i = 0; i < source_.size(); ++i) {
      if (!settled_[i]) edits.push_back(source_[i]);
    }
    for (const RelativePath& replaced : target_link_replacements) {
      // The source list is sorted, so everything below the mount lies in one half-open index
      // range; an empty range means the source left the mount's contents alone.
      const auto [begin, end] = indices_below(source_, replaced.as_str());
      if (begin < end) push_unique_path(mounts, replaced);
    }
  }

 private:
  bool is_origin(std::string_view path) const {
    // Finds the first origin not less than `path`; the caller's path is an origin exactly when
    // that entry equals it.
    auto it = std::partition_point(relocated_.begin(), relocated_.end(),
                                   [&](size_t i) { return relocation_source(source_[i]) < path; });
    return it != relocated_.end() && relocation_source(source_[*it]) == path;
  }

  // A target Add or Delete of a file the target only moved, as that Move.
  state::StateResult<std::optional<NodeChange>> whole_move(const NodeChange& target) {
    using Maybe = std::optional<NodeChange>;
    const bool add = target.action == FileAction::Add;
    // Looks the node number up in the opposite state: an Add asks the base where the file came
    // from, a Delete asks the target where it went. With node 7 at "a" in the base and at "b" in
    // the target, the Add of "b" and the Delete of "a" both yield the Move from "a" to "b".
    const SharedState& other = add ? base_ : target_;
    if (!state::changes_own_file(*other, target)) co_return Maybe();
    const NodeChangeState& own = target.live();
    const NodeChangeState& opposite = add ? target.from : target.to;
    const SharedContext& context = opposite.mapping.repository;
    const uint32_t id = own.mapping.node;
    auto reading = other->try_node(context, id);
    auto found = co_await std::move(reading);
    // A matching node number is not proof enough: the entry must be a live file with the same
    // address context. A node that cannot be read counts as no move, so the change stays an Add or
    // Delete, while a failure to read its path below ends the diff.
    if (!found || !found->is_file() || (found->flags & NodeFlags::Discarded) != 0 ||
        (found->flags & NodeFlags::StagedDelete) == NodeFlags::StagedDelete ||
        found->address.context != own.address.context) {
      co_return Maybe();
    }
    auto naming = other->node_path_below(context, id, 0);
    auto named = co_await std::move(naming);
    if (!named) co_return std::unexpected(std::move(named).error());
    if (!*named) co_return Maybe();
    NodeChangeState placed;
    placed.mapping = state::NodeMapping{.repository = context, .state = other, .path = **named, .node = id};
    placed.flags = found->flags;
    placed.address = found->address;
    placed.mode = found->mode;
    // Both branches build the move from base to target: for an Add the entry found is the origin,
    // for a Delete it is the destination.
    if (add) co_return Maybe(state::moved(std::move(placed), target.to));
    co_return Maybe(state::moved(target.from, std::move(placed)));
  }

  const std::vector<NodeChange>& source_;
  SharedState base_;
  SharedState target_;
  bool include_matched_;
  // One flag per source change, by index; finish reads those still false.
  std::vector<bool> settled_;
  std::vector<size_t> relocated_;  // relocated source changes by origin
};

// The branch each side's revision metadata records, zero where the metadata names none.
struct Branches {
  Context source;
  Context target;
};

state::StateResult<Branches> branches_of(SharedContext context, SharedState source, SharedState target) {
  // Both sides' metadata is needed, so a failure on either one is returned and no branch is
  // assumed in its place.
  auto reading_source = source->revision_metadata(context);
  auto source_metadata = co_await std::move(reading_source);
  if (!source_metadata) co_return std::unexpected(std::move(source_metadata).error());
  auto reading_target = target->revision_metadata(context);
  auto target_metadata = co_await std::move(reading_target);
  if (!target_metadata) co_return std::unexpected(std::move(target_metadata).error());
  Branches out;
  out.source = source_metadata->branch;
  out.target = target_metadata->branch;
  co_return out;
}

// Keeps the first failure; true when the task answered.
void take_answer(std::optional<pa::JoinSet<PairResult>::Result> joined, std::vector<HistoryWalkOutcome>& answers,
                 std::optional<StateErrors>& failure) {
  // The answer is wrapped three times: the optional is empty when no task was ready, the next
  // layer tells whether the task itself ran through, and the innermost holds the walk's own result
  // or error.
  if (!joined) return;
  if (!*joined) {
    if (!failure) failure = StateErrors::internal("history-walk task failed");
    return;
  }
  if (!**joined) {
    if (!failure) failure = std::move(**joined).error();
    return;
  }
  answers.push_back(***joined);
}

// Drops conflicts a merge already settled; a target change already merged
// into the source side leaves the source change, rebased on the target, as an edit.
state::StateResult<void> drop_merged_conflicts(ConflictList& conflicts, std::vector<NodeChange>& edits,
                                               SharedState base, Branches branches, size_t permits) {
  using Done = std::expected<void, StateErrors>;
  // Bounds how many history walks run at once. Each task is given its permit, so the loop waits at
  // acquire once all of them are handed out.
  pa::Semaphore semaphore(permits);
  pa::JoinSet<PairResult> tasks;
  std::vector<HistoryWalkOutcome> answers;
  std::optional<StateErrors> failure;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    auto acquiring = semaphore.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) {
      if (!failure) failure = StateErrors::internal("history-walk semaphore closed");
      break;
    }
    // Collects finished walks without waiting, so that a failure stops the loop before more walks
    // are started.
    for (;;) {
      auto ready = tasks.try_join_next();
      if (!ready) break;
      take_answer(std::move(ready), answers, failure);
    }
    if (failure) break;
    auto checking = check_conflict_pair(std::move(*permit), i, branches.source, branches.target, base,
                                        conflicts[i].first, conflicts[i].second);
    // An answer names its pair by index, so `conflicts` must keep its order and size until every
    // task has been joined.
    tasks.spawn(vorn_base::runtime::core_runtime(), std::move(checking), pa::Locals::current());
  }
  // Also runs after a failure: the walks already started are waited for, so none is still at work
  // when the conflicts and the semaphore go away.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    take_answer(std::move(joined), answers, failure);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // Answers come in the order the walks end; sorting by index makes the result independent of
  // timing.
  std::sort(answers.begin(), answers.end(), [](const HistoryWalkOutcome& a, const HistoryWalkOutcome& b) {
    return a.conflict_index < b.conflict_index;
  });
  ConflictList kept;
  for (const HistoryWalkOutcome& answer : answers) {
    auto& [source, target] = conflicts[answer.conflict_index];
    // The target side already holds the source change, so the pair goes without leaving an edit.
    // This is tested first and also decides when both flags are set.
    if (answer.source_merged) {
      VORN_LOG(Level::Detail, kRevisionLogTarget, "Conflict resolved, source change merged: {}",
               pair_debug(source, target));
    } else if (answer.target_merged) {
      VORN_LOG(Level::Detail, kRevisionLogTarget, "Conflict resolved: {}", pair_debug(source, target));
      // The target change is already part of the source side, so the source result applies on top
      // of what the target has now.
      NodeChange rebased = source;
      rebased.from = target.to;
      // When both sides added the file, it already exists on the target and the rebased change is
      // a Keep. After a target Delete there is nothing at the path, so it stays an Add.
      if (source.action == FileAction::Add && target.action != FileAction::Delete) rebased.action = FileAction::Keep;
      edits.push_back(std::move(rebased));
    } else {
      VORN_LOG(Level::Detail, kRevisionLogTarget, "Conflict remains: {}", pair_debug(source, target));
      kept.push_back(std::move(conflicts[answer.conflict_index]));
    }
  }
  conflicts = std::move(kept);
  co_return Done();
}

// A mount one side replaced while the other changed something below it is
// one conflict at the mount and nothing below.
boost::asio::awaitable<void> collapse_replaced_mounts(const std::vector<RelativePath>& mounts,
                                                      std::vector<NodeChange>& edits, ConflictList& conflicts,
                                                      SharedContext context, SharedState base, SharedState source,
                                                      SharedState target) {
  for (const RelativePath& mount : mounts) {
    VORN_LOG(Level::Detail, kRevisionLogTarget, "Mount {} was replaced and changed below, conflict at the mount",
             mount.as_str());
    // Erasing comes before the new pair is appended; the other way round, that pair could be
    // removed along with the rest. A conflict goes when either of its two changes lies under the
    // mount.
    std::erase_if(edits, [&](const NodeChange& c) { return mount.covers(c.path()); });
    std::erase_if(conflicts, [&](const std::pair<NodeChange, NodeChange>& p) {
      return mount.covers(p.first.path()) || mount.covers(p.second.path());
    });
    // A mount missing from a state gives a side with zero fields and no error, so a mount that one
    // side removed still yields a pair.
    auto reading_base = mount_node_change_state(context, base, mount);
    NodeChangeState at_base = co_await std::move(reading_base);
    auto reading_source = mount_node_change_state(context, source, mount);
    NodeChangeState at_source = co_await std::move(reading_source);
    auto reading_target = mount_node_change_state(context, target, mount);
    NodeChangeState at_target = co_await std::move(reading_target);
    // Both halves start at the same base side and differ in where they lead. The base is copied
    // into the first and moved into the second, so this order matters.
    NodeChange to_source;
    to_source.action = FileAction::Keep;
    to_source.flags = change::Flags::Conflict;
    to_source.from = at_base;
    to_source.to = std::move(at_source);
    NodeChange to_target;
    to_target.action = FileAction::Keep;
    to_target.flags = change::Flags::Conflict;
    to_target.from = std::move(at_base);
    to_target.to = std::move(at_target);
    conflicts.emplace_back(std::move(to_source), std::move(to_target));
  }
}

// Sends all edits before the first conflict. A failed send means nobody is receiving any more, and
// the remaining items are given up.
state::StateResult<void> send_all(Diff3Sender& sender, std::vector<NodeChange> edits, ConflictList conflicts) {
  using Done = std::expected<void, StateErrors>;
  for (NodeChange& c : edits) {
    auto sending = sender.send(Diff3Message(DiffItem::edit(std::move(c))));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(StateErrors::internal("3-way diff receiver dropped"));
  }
  for (auto& [source, target] : conflicts) {
    auto sending = sender.send(Diff3Message(DiffItem::conflict(std::move(source), std::move(target))));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(StateErrors::internal("3-way diff receiver dropped"));
  }
  co_return Done();
}

std::expected<SharedState, StateErrors> loaded_state(
    std::expected<std::expected<SharedState, StateErrors>, pa::JoinError> joined) {
  // Folds a failed task into the same error type as a failed load, so callers check once.
  if (!joined) return std::unexpected(StateErrors::internal("state load task failed"));
  return std::move(*joined);
}

}  // namespace

// The zero test keeps sides without a content hash out: two zero hashes are equal but say nothing
// about the content, so such a change is kept.
bool is_file_id_only_churn(const NodeChange& change) noexcept {
  return change.action != FileAction::Delete && relocation_source(change).empty() &&
         !change.from.address.hash.is_zero() && change.from.address.hash == change.to.address.hash;
}

boost::asio::awaitable<NodeChangeState> mount_node_change_state(SharedContext repository, SharedState state,
                                                                RelativePath path) {
  auto finding = state->find_node_link(repository, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  // A failed lookup, the NO_NODE marker and node 0 are treated alike, as nothing being mounted
  // there.
  if (!found || found->node == node::NO_NODE || found->node == 0) {
    co_return NodeChangeState::invalid(std::move(repository), std::move(state), std::move(path));
  }
  auto building = state::node_change_state(std::move(repository), std::move(state), std::move(path), found->node);
  co_return co_await std::move(building);
}

// Empties the items into the result, each list keeping the order of arrival. The three hashes are
// copied out of the summary and so can be read in both places.
DiffResult diff_result_from_summary_and_items(Diff3Summary summary, std::vector<DiffItem> items) {
  DiffResult result;
  result.summary = summary;
  result.base = summary.base;
  result.source = summary.source;
  result.target = summary.target;
  for (DiffItem& item : items) {
    if (item.is_edit()) {
      result.changes.push_back(std::move(item.change()));
    } else {
      result.conflicts.push_back(std::move(item).take_pair());
    }
  }
  return result;
}

state::StateResult<Diff3Summary> diff3_with_source_cap(Diff3Request request) {
  const SharedContext context = request.context;
  // The three reads overlap; the first failure in base, source, target order decides.
  const pa::Handle runtime = vorn_base::runtime::core_runtime();
  auto loading_base = runtime.spawn(State::deserialize(context, request.base), pa::Locals::current());
  auto loading_source = runtime.spawn(State::deserialize(context, request.source), pa::Locals::current());
  auto loading_target = runtime.spawn(State::deserialize(context, request.target), pa::Locals::current());
  // All three loads are joined before any result is checked, so no load is left running when an
  // error returns.
  auto joining_base = loading_base.join();
  auto joined_base = co_await std::move(joining_base);
  auto joining_source = loading_source.join();
  auto joined_source = co_await std::move(joining_source);
  auto joining_target = loading_target.join();
  auto joined_target = co_await std::move(joining_target);
  auto base = loaded_state(std::move(joined_base));
  if (!base) co_return std::unexpected(std::move(base).error());
  auto source = loaded_state(std::move(joined_source));
  if (!source) co_return std::unexpected(std::move(source).error());
  auto target = loaded_state(std::move(joined_target));
  if (!target) co_return std::unexpected(std::move(target).error());
  // Read ahead of the walks although only the conflict check uses it, so unreadable metadata ends
  // the diff before that work starts.
  auto reading_branches = branches_of(context, *source, *target);
  auto branches = co_await std::move(reading_branches);
  if (!branches) co_return std::unexpected(std::move(branches).error());
  VORN_LOG(Level::Detail, kRevisionLogTarget,
           "Calculating 3-way diff between\n  base {} -> {}\n  source {} -> {}\n  target {} -> {}",
           (*base)->revision_number(), (*base)->revision().to_string(), (*source)->revision_number(),
           (*source)->revision().to_string(), (*target)->revision_number(), (*target)->revision().to_string());
  VORN_LOG(Level::Detail, kRevisionLogTarget, "Diff source branch revisions (streaming)");

  // Stays empty without a graft view. It is built on the target state but handed to the source
  // walk alone; the target walk gets none.
  state::SharedGraftOracle oracle;
  if (request.graft_source) {
    auto made = std::make_shared<state::GraftOracle>();
    made->context = context;
    made->state = *target;
    made->filter = request.graft_source;
    oracle = std::move(made);
  }
  Stream source_stream = spawn_walk(context, *base, *source, request.scope, oracle);
  std::vector<NodeChange> source_changes;
  for (;;) {
    auto receiving = source_stream.next();
    auto received = co_await std::move(receiving);
    if (!received) break;
    // Churn is dropped before it is counted, so it uses up none of the cap and does not widen the
    // target walk.
    if (is_file_id_only_churn(*received)) continue;
    source_changes.push_back(std::move(*received));
    // With a cap of 100 the 101st kept change ends the diff. The count is taken while streaming,
    // which bounds the memory, and before moves are coalesced, so an Add and a Delete that would
    // become one Move count as two.
    if (request.source_cap && source_changes.size() > *request.source_cap) {
      auto abandoning = Stream::abandon(std::move(source_stream));
      co_await std::move(abandoning);
      co_return std::unexpected(StateErrors(vorn_base::error::Oversized{
          fmt::format("source-side diff change count exceeds configured limit of {}", *request.source_cap)}));
    }
  }
  // The end of the stream does not tell success from failure; finish returns the walk's error or
  // its statistics.
  auto finishing_source = Stream::finish(std::move(source_stream));
  auto source_walk = co_await std::move(finishing_source);
  if (!source_walk) co_return std::unexpected(std::move(source_walk).error());

  // Coalescing must come first, as it decides which changes exist and under which path, then
  // sorting, and only then may Joined take its indices.
  state::detect_and_coalesce_moves(source_changes);
  VORN_LOG(Level::Detail, kRevisionLogTarget, "Sorting {} source changes", source_changes.size());
  change::sort_by_path(source_changes);
  Joined joined(source_changes, *base, *target, request.include_matched);
  joined.note_source_link_replacements();

  // Built after coalescing, so the moves found there contribute their origins to the filter.
  const SharedContext narrowed = target_context(context, source_changes);
  VORN_LOG(Level::Detail, kRevisionLogTarget, "Diff target branch revisions (streaming)");
  Stream target_stream = spawn_walk(narrowed, *base, *target, request.scope, nullptr);
  for (;;) {
    auto receiving = target_stream.next();
    auto received = co_await std::move(receiving);
    if (!received) break;
    if (is_file_id_only_churn(*received)) continue;
    auto joining = joined.join(std::move(*received));
    auto done = co_await std::move(joining);
    if (!done) {
      // A failed join makes the rest of the walk useless, so the stream is abandoned and its own
      // outcome is not asked for.
      auto abandoning = Stream::abandon(std::move(target_stream));
      co_await std::move(abandoning);
      co_return std::unexpected(std::move(done).error());
    }
  }
  auto finishing_target = Stream::finish(std::move(target_stream));
  auto target_walk = co_await std::move(finishing_target);
  if (!target_walk) co_return std::unexpected(std::move(target_walk).error());
  // Placed after the check of the walk, since a target side cut short would make joined source
  // changes look like the source's alone.
  joined.finish();

  std::vector<NodeChange> edits = std::move(joined.edits);
  ConflictList conflicts = std::move(joined.conflicts);
  // Works on the lists from the join, and may only run after finish, when the edits hold the
  // unsettled source changes too.
  auto pairing = pair_moved_nodes(edits, joined.unmatched, std::move(joined.moves), conflicts, request.include_matched);
  auto paired = co_await std::move(pairing);
  if (!paired) co_return std::unexpected(std::move(paired).error());
  // What pairing leaves unmatched goes out as edits as well.
  for (NodeChange& c : joined.unmatched) edits.push_back(std::move(c));

  if (!conflicts.empty()) {
    // A directory delete is withheld when its path overlaps a conflict: applying a Delete of "a"
    // would take away "a/x" while that file is still in dispute.
    std::erase_if(edits, [&](const NodeChange& c) {
      if (c.action != FileAction::Delete || !is_directory_pair_side(c.from)) return false;
      return std::any_of(conflicts.begin(), conflicts.end(),
                         [&](const auto& p) { return c.from.path().overlaps(p.first.path()); });
    });
    VORN_LOG(Level::Detail, kRevisionLogTarget, "Identify resolved conflicts through merges");
    auto dropping = drop_merged_conflicts(conflicts, edits, *base, *branches,
                                          request.history_walk_permits.value_or(kDefaultHistoryWalkPermits));
    auto dropped = co_await std::move(dropping);
    if (!dropped) co_return std::unexpected(std::move(dropped).error());
  }
  // Runs last and also without conflicts, because a mount can be replaced on one side and changed
  // below on the other without any path meeting. Coming after the history check, it also clears
  // edits that check added under the mount, and its own conflicts are not put to that check.
  auto collapsing = collapse_replaced_mounts(joined.mounts, edits, conflicts, context, *base, *source, *target);
  co_await std::move(collapsing);
  if (!conflicts.empty()) VORN_LOG(Level::Detail, kRevisionLogTarget, "Final {} conflicts", conflicts.size());

  auto sending = send_all(request.sender, std::move(edits), std::move(conflicts));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  Diff3Summary summary;
  summary.source_walk = *source_walk;
  summary.target_walk = *target_walk;
  summary.base = request.base;
  summary.source = request.source;
  summary.target = request.target;
  co_return summary;
}

}  // namespace vorn_revision::revision
