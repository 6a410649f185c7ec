// One staged State becomes a stored revision (`commit_staged_revision`) and
// is then published (`finalize_commit`): branch head by compare-and-swap,
// current anchor, last-sync record, staged anchor, revision event.
#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/remote_head.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/commit/commit_internal.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"

namespace vorn_revision::commit {

namespace {

using vorn_base::log::Level;

// Takes a pointer to the flag's member, so one helper serves both force and dry_run. Without an
// execution context the flag reads as false.
bool command_flag(bool interface::VornGlobalArgs::*flag) {
  auto command = runtime::try_execution_context();
  return command && command->global_args.*flag;
}

// Steps 5 to 12 of a staged revision commit; the uploads are awaited by the caller.
CommitResult<Hash> store_revision(StagedRevision& in,
                                  const std::shared_ptr<vorn_storage::write_tracker::WriteTracker>& tracker,
                                  const std::shared_ptr<state::RecordedModifiedTimes>& recorded, bool force,
                                  const Hash& current) {
  // The handles are copied, not moved, because the steps after the file phase still use in. The
  // phase works on the same staged state that is compared and serialized below.
  FilePhase phase;
  phase.operation = in.operation;
  phase.repository = in.repository;
  phase.state = in.staged;
  phase.metadata = in.metadata;
  phase.link_messages = in.link_messages;
  phase.branch = in.branch;
  phase.tracker = tracker;
  phase.recorded = recorded;
  phase.stats = in.reporting.stats;
  phase.root_path = in.root_path;
  phase.root_node = in.root_node;
  phase.event_interval = in.reporting.event_interval;
  auto committing = commit_files_and_rehash(std::move(phase));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed).error());

  // The metadata is written once the file phase has succeeded, and its hash must be in the state
  // before serialize, since the stored revision refers to its metadata by that hash.
  auto writing = metadata::Metadata::serialize_with_tracker(*in.metadata, in.repository, tracker);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(fwd(std::move(written).error(), "Failed to write commit metadata"));
  in.staged->set_metadata_hash(*written);

  auto staged_reading = in.staged->tree(in.repository);
  auto staged_tree = co_await std::move(staged_reading);
  if (!staged_tree) co_return std::unexpected(fwd(std::move(staged_tree).error(), "Failed to read revision tree data"));
  auto current_reading = in.current->tree(in.repository);
  auto current_tree = co_await std::move(current_reading);
  // A current tree the store lost is no tree the staged one can equal: the
  // stage staged the working files whole over it.
  if (!current_tree && !lost_record(current_tree.error()))
    co_return std::unexpected(fwd(std::move(current_tree).error(), "Failed to read revision tree data"));
  // Equal root hashes mean that no content changed. Merges, cherry-picks and reverts are exempt,
  // because they are worth recording even when the tree comes out the same. Both trees must be
  // read after the rehash in the file phase, or the staged hash would be out of date.
  if (current_tree && !in.staged->is_merge_or_cherry_pick_or_revert() &&
      staged_tree->root_hash == current_tree->root_hash) {
    if (!force) {
      VORN_LOG(Level::Detail, kLogTarget,
               "Staged tree {} in revision {} is identical to current tree {} in revision {}",
               staged_tree->root_hash.to_string(), in.staged->revision().to_string(),
               current_tree->root_hash.to_string(), current.to_string());
      co_return std::unexpected(CommitError(leaf::NothingStaged{}));
    }
    VORN_LOG(Level::Detail, kLogTarget, "Force commit of identical merkle tree");
  }

  // True when the merge was built on the other side's revision: with current C and staged parents
  // (R, C), the first parent is R. Weaving then looks up R's nodes by content context or path
  // instead of taking their ids as valid in the staged state.
  const bool other_is_current = in.staged->is_merge() && !current.is_zero() && in.staged->parent_other() == current;
  auto weaving = weave_history(in.repository, in.staged, other_is_current);
  auto woven = co_await std::move(weaving);
  if (!woven) co_return std::unexpected(std::move(woven).error());

  // Conflict flags and link merge state belong to the merge in progress. They are cleared before
  // serialize so that the stored revision does not carry them.
  in.staged->reset_merge_conflict_flags();
  in.staged->clear_link_merge_state();
  auto serializing = in.staged->serialize(in.repository);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return std::unexpected(fwd(std::move(serialized).error(), "Failed to serialize revision state"));
  // The hash of the serialized state is the new revision's identity.
  co_return *serialized;
}

}  // namespace

CommitResult<CommittedRevision> commit_staged_revision(StagedRevision in) {
  const bool force = command_flag(&interface::VornGlobalArgs::force);
  const Hash current = in.current->revision();
  // The staged state must build on the current revision. The exceptions are tried in order: a
  // merge that reconciles diverged history, then force, then a cherry-pick. If staging began on A
  // and current is now B, an ordinary commit fails here, before the staged tree is touched.
  if (in.staged->parent_self() != current) {
    if (in.staged->reconciles_divergent_history(current)) {
      VORN_LOG(Level::Detail, kLogTarget, "Merge of divergent branch history, other parent is current revision");
    } else if (force) {
      // Force turns the staged state into a plain child of the current revision: the other parent
      // is dropped, so a merge is no longer recorded as one. The old metadata hash is cleared too,
      // and store_revision sets the new one.
      in.staged->set_parent_self(current);
      in.staged->set_parent_other(Hash::zero());
      in.staged->set_metadata_hash(Hash::zero());
    } else if (in.staged->is_cherry_pick()) {
      VORN_LOG(Level::Detail, kLogTarget, "Cherry-pick, other parent is empty");
    } else {
      co_return std::unexpected(CommitError::internal("Staged state has stale parent"));
    }
  }
  // Must come before the file phase and its rehash, because rehash_directory refuses a child that
  // is still dirty.
  auto pruning = prune_dirty_for_commit(in.staged, in.repository);
  auto pruned = co_await std::move(pruning);
  if (!pruned) co_return std::unexpected(std::move(pruned).error());

  auto tracker = immutable::commit_write_tracker(in.reporting.fragment_events);
  auto flooring = in.operation->clock_floor(in.repository);
  const uint64_t floor = co_await std::move(flooring);
  // One shared object for the whole commit: the file phase receives it, and the caller gets it
  // back together with the revision hash.
  auto recorded = std::make_shared<state::RecordedModifiedTimes>(floor);

  auto storing = store_revision(in, tracker, recorded, force, current);
  auto stored = co_await std::move(storing);
  // Every upload of this commit ends before the answer, failed or not.
  auto awaiting = vorn_storage::write_tracker::WriteTracker::await_all(std::move(tracker));
  auto uploaded = co_await std::move(awaiting);
  // Looked at only after the uploads have ended. If both storing and uploading failed, the storing
  // error is the one returned.
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!uploaded) {
    co_return std::unexpected(fwd(std::move(uploaded).error(), "Background fragment upload task failed during commit"));
  }
  co_return CommittedRevision{*stored, std::move(recorded)};
}

// The plain case, in which the remote head is expected to equal the local one; nullopt selects
// in.expected_head for both.
CommitResult<void> finalize_commit(Finalize in) {
  auto finalizing = finalize_commit_over(std::move(in), std::nullopt);
  co_return co_await std::move(finalizing);
}

CommitResult<void> finalize_commit_over(Finalize in, std::optional<Hash> remote_expected_head) {
  // Read up front because reparent_onto below changes the parents of in.committed, while the
  // last-sync record and the event need those of the new revision.
  const uint64_t number = in.committed->revision_number();
  const Hash parent_self = in.committed->parent_self();
  const Hash parent_other = in.committed->parent_other();
  if (!command_flag(&interface::VornGlobalArgs::dry_run)) {
    // The head moves first, as this is the step another commit can win. If it fails, neither
    // anchor has been touched and there is nothing to undo.
    auto moving = branch::store_latest_over(in.repository, in.branch, in.expected_head,
                                            remote_expected_head.value_or(in.expected_head), in.revision,
                                            /*synced=*/false);
    auto moved = co_await std::move(moving);
    if (!moved) co_return std::unexpected(fwd(std::move(moved).error(), "Failed to store current branch latest"));
    auto anchoring = instance::store_current_anchor(in.repository, in.revision);
    auto anchored = co_await std::move(anchoring);
    // Gathers the failure of either anchor write, so that both lead to the same rollback of the
    // branch head below.
    std::optional<CommitError> unanchored;
    if (!anchored) {
      unanchored = fwd(std::move(anchored).error(), "Failed to serialize current revision anchor");
    } else {
      auto branching = instance::store_current_anchor_branch(in.repository, in.branch);
      auto branched = co_await std::move(branching);
      if (!branched) unanchored = fwd(std::move(branched).error(), "Failed to serialize current revision anchor");
    }
    if (unanchored) {
      // A commit that fails must leave the branch as it was: with the head
      // moved and the working copy not, the history would list a revision
      // the command reported as not committed.
      auto restoring =
          branch::mutable_try_store(in.repository, "branch-head", in.branch, in.revision, in.expected_head);
      // The move back also names the value it expects to replace, in.revision. It counts as done
      // only when the call answers with that value. Otherwise a warning is logged, and the caller
      // still gets the anchor error.
      auto restored = co_await std::move(restoring);
      if (!restored || *restored != in.revision)
        VORN_LOG(Level::Warn, kLogTarget, "Failed to move branch {} back to {} after a failed commit",
                 in.branch.to_string(), in.expected_head.to_string());
      co_return std::unexpected(std::move(*unanchored));
    }

    if (in.operation && in.operation->holds_whole_revisions()) {
      // No provider of this build holds whole revisions; the flush is what
      // such a provider would be handed the revision after.
      auto flushing = in.repository->flush(false);
      auto flushed = co_await std::move(flushing);
      if (!flushed) {
        // Just a warning: head and anchors are already stored, so the commit stands.
        VORN_LOG(Level::Warn, kLogTarget, "The filesystem provider did not take revision {} as committed: {}",
                 in.revision.to_string(), flushed.error().to_string());
      }
    }
    // Applies when the former current revision became the merge's other parent. With current C and
    // parents (R, C), R is recorded as the branch's last synced revision.
    const Hash current = in.current->revision();
    if (!current.is_zero() && parent_other == current) {
      auto syncing = branch::store_last_sync(in.repository, in.branch, parent_self);
      co_await std::move(syncing);
    }
    // Node 0 is the root, so this asks about the whole tree. Unstaged work left in it decides
    // whether a staged anchor is kept.
    auto asking = in.committed->node_has_dirty_children(in.repository, 0);
    auto dirty = co_await std::move(asking);
    if (!dirty) co_return std::unexpected(fwd(std::move(dirty).error(), "Failed deserializing state node block"));
    if (*dirty) {
      VORN_LOG(Level::Detail, kLogTarget, "Dirty nodes remain after commit, preserving in new staged anchor");
      // Turns the committed state into a new staged state on top of the revision just made. Its
      // parent is then the new current revision, which is what the parent check in
      // commit_staged_revision wants next time. After this, in.committed no longer describes the
      // committed revision.
      in.committed->reparent_onto(in.revision);
      in.committed->mark_dirty();
      auto serializing = in.committed->serialize(in.repository);
      auto serialized = co_await std::move(serializing);
      if (!serialized) {
        co_return std::unexpected(fwd(std::move(serialized).error(), "Failed to serialize staged revision state"));
      }
      auto staging = instance::store_staged_anchor(in.repository, *serialized);
      auto staged = co_await std::move(staging);
      if (!staged) co_return std::unexpected(fwd(std::move(staged).error(), "Failed to serialize staged anchor"));
    } else {
      // Nothing is left to stage, so the anchor goes. The outcome is discarded on purpose: the
      // revision is already published, and a leftover anchor does not fail the commit.
      auto deleting = instance::delete_staged_anchor(in.repository);
      (void)co_await std::move(deleting);
    }
  }
  // Stands outside the dry-run check, so a dry run also announces the revision it would have
  // published.
  send_revision_event(
      revision_data(in.repository->repository_id, in.branch, in.revision, number, parent_self, parent_other));
  co_return std::expected<void, CommitError>{};
}

}  // namespace vorn_revision::commit
