// Applying a three-way diff as a merge, cherry-pick or revert: verify,
// graft, write into the working tree, then stage the result.
#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/merge/support.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"

namespace vorn_revision::branch::merge {

namespace {

namespace pa = platform::async;
using change::FileAction;
using node::NodeFlags;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;
using ChangeList = std::vector<NodeChange>;

using support::load_state;
using support::to_merge_error;

// One task per change, at most about a thousand waiting; each writes the
// flags verification left on its change.
MergeResult<void> verify_all(ChangeList& changes, std::vector<NodeChange*> targets, SharedContext context,
                             SharedState target_state, fs::filesystem_provider::SharedOperation operation,
                             std::shared_ptr<const fs::realize::IncomingMoves> moves) {
  (void)changes;
  using Tasks = pa::JoinSet<std::expected<std::pair<size_t, uint16_t>, MergeError>>;
  // Tasks finish in no fixed order, so each result pairs the flags with the index into targets
  // that its task was given at spawn. That index is what ties an answer back to its change.
  Tasks tasks;
  // The first failure in completion order is the one reported, and later ones are dropped.
  // Spawning continues after a failure, so which error comes back can differ between runs when
  // several changes fail.
  std::optional<MergeError> failure;
  // A joined result has three layers. An empty optional means the set had nothing left to join, an
  // error in the next layer means the task itself did not complete, and an error in the innermost
  // layer is the verification's own answer. Task errors are wrapped as internal errors, while
  // verification errors pass through unchanged.
  const auto collect = [&](std::optional<typename Tasks::Result>& joined) {
    if (!joined) return;
    if (!*joined) {
      if (!failure) failure = MergeError::internal_with_context(std::move(*joined).error(), "task failure");
      return;
    }
    if (!**joined) {
      if (!failure) failure = std::move(**joined).error();
      return;
    }
    // The flags are replaced as a whole, not combined with the old ones. A change whose task
    // failed keeps the flags it had.
    targets[(**joined)->first]->flags = (**joined)->second;
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    tasks.spawn(vorn_base::runtime::core_runtime(),
                verify_changes_against_filesystem(*targets[i], i, context, target_state, operation, moves, 0),
                pa::Locals::current());
    // Joining here keeps the number of unfinished tasks at or below the limit. With a limit of 4,
    // the fourth spawn makes the size 4, which is above 3, so one task is joined before the fifth
    // is started.
    while (tasks.size() > kVerifyTasksInFlight - 1) {
      auto joining = tasks.join_next();
      auto joined = co_await std::move(joining);
      collect(joined);
    }
  }
  // The set is drained even when a failure is already known. The tasks were started on elements of
  // the caller's vectors, and the caller moves those vectors soon after this coroutine returns.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    collect(joined);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, MergeError>();
}

// What is left of the diff once it has been written: the changes and conflicts with their verified
// flags, frozen behind shared pointers to const. The writing steps and the later metadata step
// read the same lists without copying them.
struct Applied {
  std::shared_ptr<const ChangeList> changes;
  std::shared_ptr<const std::vector<ConflictPair>> conflicts;
};

// Everything that touches the working tree, inside the caller's operation.
MergeResult<Applied> apply_in_operation(ChangeList changes, std::vector<ConflictPair> conflicts,
                                        std::vector<NodeChange> grafts, SharedContext context, SharedState target_state,
                                        SharedState staged, SharedState base, SharedState source, SharedState target,
                                        fs::filesystem_provider::SharedOperation operation,
                                        fs::realize::SharedStats stats, uint8_t merge_kind, bool realization_flag) {
  // Moves count as incoming only where the merge deletes a directory.
  revision::DiffResult probe;
  // The probe holds copies because incoming_moves takes a whole diff, while both lists are still
  // needed here and are about to be changed by verification. The moves are therefore worked out
  // from the flags as the diff delivered them.
  probe.changes = changes;
  probe.conflicts = conflicts;
  auto moving = std::make_shared<const ChangeList>(incoming_moves(probe));
  std::shared_ptr<const fs::realize::IncomingMoves> shared_moves =
      std::make_shared<const fs::realize::IncomingMoves>(std::move(moving));

  std::vector<NodeChange*> targets;
  // These pointers reach into the vector, so it must not grow, be sorted or be moved until
  // verify_all has returned. The move into the shared list further down comes after that.
  for (NodeChange& c : changes) targets.push_back(&c);
  auto verifying = verify_all(changes, std::move(targets), context, target_state, operation, shared_moves);
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected(std::move(verified).error());
  std::vector<NodeChange*> conflict_targets;
  // Just the second change of each pair is verified and given new flags. The first change keeps
  // the flags the diff gave it.
  for (ConflictPair& pair : conflicts) conflict_targets.push_back(&pair.second);
  auto verifying_conflicts =
      verify_all(changes, std::move(conflict_targets), context, target_state, operation, shared_moves);
  auto conflicts_verified = co_await std::move(verifying_conflicts);
  if (!conflicts_verified) co_return std::unexpected(std::move(conflicts_verified).error());
  VORN_LOG(Level::Detail, kLogTarget, "File system verification complete");

  Applied out;
  // Sharing has to wait for both verification passes, because the flags can no longer be written
  // once the lists are const.
  out.changes = std::make_shared<const ChangeList>(std::move(changes));
  out.conflicts = std::make_shared<const std::vector<ConflictPair>>(std::move(conflicts));

  // Grafts enter the staged State before any file is realized, so realize_changes and
  // realize_conflicts below both receive a staged State that already holds them.
  if (!grafts.empty()) {
    auto grafting = apply_diff_grafts(context, staged, std::move(grafts));
    auto grafted = co_await std::move(grafting);
    if (!grafted) co_return std::unexpected(std::move(grafted).error());
  }
  // The overlap check stands ahead of both realize calls. A link that is refused here ends the
  // merge before either of them has run.
  auto checking = check_incoming_mount_overlaps(context, target_state, out.changes);
  auto checked = co_await std::move(checking);
  if (!checked)
    co_return std::unexpected(to_merge_error(std::move(checked).error(), "checking incoming link source paths"));

  // Plain changes are realized first and conflicts second, both against the same staged State,
  // operation and stats. An error here returns before the conflicts are tried, and apply_diff
  // still finalizes the operation.
  auto realizing = fs::realize::realize_changes(staged, context, operation, out.changes, stats, realization_flag, true);
  auto realized = co_await std::move(realizing);
  if (!realized)
    co_return std::unexpected(to_merge_error(std::move(realized).error(), "realizing non-conflict changes"));
  VORN_LOG(Level::Detail, kLogTarget, "Realized non-conflict changes");

  auto args = std::make_shared<fs::realize::ConflictRealize>();
  args->staged = staged;
  args->repository = context;
  args->operation = operation;
  args->base = base;
  args->source = source;
  args->target = target;
  args->conflicts = out.conflicts;
  args->stats = stats;
  // The cast checks nothing itself. It relies on apply_diff having refused numbers outside the
  // range from merge to revert, and on MergeKind numbering its kinds the same way as the
  // kMergeKind constants.
  args->merge_kind = static_cast<fs::realize::MergeKind>(merge_kind);
  // This is the same flag that realize_changes received, so plain changes and conflicts agree on
  // whether this is a dry run or a merge inside a link.
  args->outcome_only = realization_flag;
  auto writing = fs::realize::realize_conflicts(std::move(args));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(to_merge_error(std::move(written).error(), "realizing conflict changes"));
  VORN_LOG(Level::Detail, kLogTarget, "Realized conflict changes");
  // The paths the merge wrote keep no recorded times.
  if (operation->recorded_modified_times()) operation->recorded_modified_times()->discard();
  co_return out;
}

MergeResult<void> merge_file_metadata(SharedContext context, std::shared_ptr<const ChangeList> changes,
                                      SharedState source, SharedState staged) {
  // One task is spawned per change without the limit that verify_all uses. They all share the
  // staged State, and the set is drained before returning, so no task is still working on that
  // State when the revision metadata is set.
  pa::JoinSet<std::expected<void, MergeError>> tasks;
  for (const NodeChange& c : *changes) {
    // A deleted file has its path on the from side. Any other action uses the to side, so a file
    // moved from a/x to b/x is looked up as b/x.
    const RelativePath path = c.action == FileAction::Delete ? c.from.path() : c.to.path();
    tasks.spawn(vorn_base::runtime::core_runtime(), merge_metadata_task(source, context, path, staged),
                pa::Locals::current());
  }
  std::optional<MergeError> failure;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      if (!failure) failure = MergeError::internal_with_context(std::move(*joined).error(), "task failure");
    } else if (!**joined && !failure) {
      failure = std::move(**joined).error();
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, MergeError>();
}

// The staged State's metadata as a blob to add keys to.
MergeResult<metadata::Metadata> staged_metadata(const SharedContext& context, const SharedState& staged) {
  // A zero hash means that no metadata is attached, which is what merge_revision_metadata leaves
  // when nothing is inherited. There is no blob to load then, so the caller starts from an empty
  // one.
  if (staged->metadata_hash().is_zero()) co_return metadata::Metadata();
  auto loading = metadata::Metadata::deserialize(staged->metadata_hash(), context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(to_merge_error(std::move(loaded).error(), "deserializing metadata"));
  co_return std::move(*loaded);
}

MergeResult<void> write_metadata(const SharedContext& context, const SharedState& staged,
                                 const metadata::Metadata& metadata) {
  auto writing = metadata::Metadata::serialize(metadata, context);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(to_merge_error(std::move(written).error(), "serializing metadata"));
  // The State refers to metadata by hash alone, so adding keys to the loaded object has no effect
  // on the revision until the new blob's hash is set here.
  staged->set_metadata_hash(*written);
  staged->mark_dirty();
  co_return std::expected<void, MergeError>();
}

}  // namespace

bool dry_run() {
  // Code running without a command context counts as a real run, so writes are enabled by default.
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

MergeResult<void> stamp_merged_by(metadata::Metadata& metadata) {
  auto command = runtime::try_execution_context();
  // Neither a missing command context nor an empty user id is an error. In both cases the merge
  // goes on and the key is left out.
  if (!command) co_return std::expected<void, MergeError>();
  auto reading = command->user_id();
  std::string user = co_await std::move(reading);
  if (user.empty()) co_return std::expected<void, MergeError>();
  auto set = metadata.set_string("merged-by", user);
  if (!set) co_return std::unexpected(to_merge_error(std::move(set).error(), "setting merged-by metadata"));
  co_return std::expected<void, MergeError>();
}

MergeResult<void> merge_revision_metadata(SharedContext context, SharedState source, SharedState staged,
                                          std::optional<std::vector<std::string>> paths) {
  using Done = std::expected<void, MergeError>;
  // The staged State was loaded from the merge target and starts with that revision's metadata, so
  // the hash is cleared explicitly when nothing is inherited. An empty path list counts as
  // inheriting nothing, while an absent list goes on to retain_inherited as a merge without a path
  // limit.
  if ((paths && paths->empty()) || source->metadata_hash().is_zero()) {
    staged->set_metadata_hash(Hash::zero());
    staged->mark_dirty();
    co_return Done();
  }
  auto loading = metadata::Metadata::deserialize(source->metadata_hash(), context);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(to_merge_error(std::move(loaded).error(), "deserializing source revision metadata"));
  metadata::Metadata inherited = std::move(*loaded);
  const size_t removed = inherited.retain_inherited(paths);
  // If no key was dropped, the content equals the source's blob, and its hash can be reused
  // without serializing a second copy.
  if (removed == 0) {
    staged->set_metadata_hash(source->metadata_hash());
    staged->mark_dirty();
    co_return Done();
  }
  auto writing = metadata::Metadata::serialize(inherited, context);
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(to_merge_error(std::move(written).error(), "serializing inherited revision metadata"));
  staged->set_metadata_hash(*written);
  staged->mark_dirty();
  co_return Done();
}

MergeResult<void> check_incoming_mount_overlaps(SharedContext context, SharedState target_state,
                                                std::shared_ptr<const std::vector<NodeChange>> changes) {
  (void)target_state;
  // Holds the links accepted so far in this change list. Comparing each new link with the earlier
  // ones covers every pair once: with A, B and C, B is tested against A, then C against A and B.
  std::vector<std::pair<vorn_base::types::Partition, RelativePath>> seen;
  for (const NodeChange& c : *changes) {
    // Deletions bring no link in, and a change without a node on the to side has nothing to read.
    if (c.action == FileAction::Delete || !c.to.has_node()) continue;
    // The incoming node is read from the side that brings it: its index
    // belongs to that side's State.
    auto reading = c.to.get_node();
    auto incoming = co_await std::move(reading);
    if (!incoming) co_return std::unexpected(to_merge_error(std::move(incoming).error(), "loading incoming node"));
    if (!incoming->is_link()) continue;
    vorn_base::types::Partition linked;
    // The context part of a link node's address names the linked repository, which is needed both
    // to open it and to tell whether two links point into the same one.
    linked.bytes = incoming->address.context.bytes;
    auto deriving = context->to_link_context(linked);
    SharedContext linked_context = co_await std::move(deriving);
    auto sourcing = link::pinned_source_path(linked_context, *incoming);
    auto source_path = co_await std::move(sourcing);
    if (!source_path) co_return std::unexpected(to_merge_error(std::move(source_path).error(), "link source path"));
    // This covers links the target already has, and the loop below covers links arriving in the
    // same merge. The incoming link's own node is passed along with the request.
    auto checking =
        link::check_source_path_overlap(target_state, context, linked_context, *source_path, c.to.mapping.node);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(to_merge_error(std::move(checked).error(), "link source path overlap"));
    for (const auto& [partition, earlier] : seen) {
      // Nested source paths matter only inside one repository. Links exposing src and src/core
      // clash if both come from the same repository, but not if they come from two.
      if (partition != linked || !link::source_paths_nest(*source_path, earlier)) continue;
      co_return std::unexpected(MergeError(leaf::InvalidArguments{
          fmt::format("incoming source path {} overlaps incoming source path {} in the same repository",
                      source_path->as_str(), earlier.as_str())}));
    }
    seen.emplace_back(linked, *source_path);
  }
  co_return std::expected<void, MergeError>();
}

MergeResult<AppliedDiff> apply_diff(revision::DiffResult diff, SharedContext context, SharedState target_state,
                                    std::optional<std::vector<std::string>> paths, Context current_branch,
                                    bool same_branch, uint8_t merge_kind) {
  VORN_LOG(Level::Detail, kLogTarget, "Branch diff found {} changes and {} conflicts", diff.changes.size(),
           diff.conflicts.size());
  // A kind nobody handles is refused before anything is touched.
  if (merge_kind < kMergeKindMerge || merge_kind > kMergeKindRevert)
    co_return std::unexpected(MergeError::internal("Invalid merge type"));
  // Both lists are sorted before they are filtered and split, so verification is started and files
  // are handed on in path order.
  change::sort_by_path(diff.changes);
  change::sort_conflict_by_path(diff.conflicts);
  // True for a repository that is not itself opened through a link. The diff is then narrowed to
  // changes of that repository, since content inside its links is merged separately.
  const bool single_repository = context->mount_kind != repository::context::MountKind::Link;
  if (single_repository) keep_same_repository(diff, *context);
  std::vector<NodeChange> grafts = take_grafts(diff.changes);

  auto loading_source = load_state(context, diff.source, "deserializing diff source state");
  auto source = co_await std::move(loading_source);
  if (!source) co_return std::unexpected(std::move(source).error());
  auto loading_target = load_state(context, diff.target, "deserializing diff target state");
  auto target = co_await std::move(loading_target);
  if (!target) co_return std::unexpected(std::move(target).error());
  auto loading_base = load_state(context, diff.base, "deserializing diff base state");
  auto base = co_await std::move(loading_base);
  if (!base) co_return std::unexpected(std::move(base).error());
  // The target revision is loaded a second time. This State takes in the merge result and becomes
  // the new staged State, while the first load is passed to conflict writing as the target side.
  auto loading_staged = load_state(context, diff.target, "deserializing target state for staging");
  auto staged_loaded = co_await std::move(loading_staged);
  if (!staged_loaded) co_return std::unexpected(std::move(staged_loaded).error());
  const SharedState staged = *staged_loaded;

  const bool dry = dry_run();
  auto stats = std::make_shared<revision::sync::SyncRealizeStats>();
  // Set for dry runs and for merges inside a linked repository. For the latter, merge_start_all
  // gathers the conflicts and writes them later, under the link's path in the outer repository.
  const bool realization_flag = dry || !single_repository;

  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun)
    co_return std::unexpected(to_merge_error(std::move(begun).error(), "Failed to start filesystem operation"));
  auto applying =
      apply_in_operation(std::move(diff.changes), std::move(diff.conflicts), std::move(grafts), context, target_state,
                         staged, *base, *source, *target, *begun, stats, merge_kind, realization_flag);
  auto applied = co_await std::move(applying);
  // The operation is finalized before the apply result is looked at, so a failed merge closes it
  // too. If both fail, the apply error is the one returned.
  auto finalizing = (*begun)->finalize();
  auto finalized = co_await std::move(finalizing);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  if (!finalized)
    co_return std::unexpected(to_merge_error(std::move(finalized).error(), "Failed to finish filesystem operation"));
  revision::sync::send_progress_event(*stats);

  staged->set_revision_number(0);
  // For source S and target T, the new revision's own parent is T and the other is S. With
  // same_branch set they swap: S comes first and T second.
  const Hash first = same_branch ? diff.source : diff.target;
  const Hash second = same_branch ? diff.target : diff.source;
  staged->set_parent_self(first);
  // A merge is the one kind that records a second parent. Cherry-picks and reverts keep their
  // origin as a metadata key instead.
  staged->set_parent_other(merge_kind == kMergeKindMerge ? second : Hash::zero());
  auto merging = merge_file_metadata(context, applied->changes, *source, staged);
  auto merged = co_await std::move(merging);
  if (!merged) co_return std::unexpected(std::move(merged).error());
  // This replaces the staged metadata hash outright, so it must run before the branch, user and
  // origin keys are added. In the reverse order those keys would be lost.
  auto inheriting = merge_revision_metadata(context, *source, staged, paths);
  auto inherited = co_await std::move(inheriting);
  if (!inherited) co_return std::unexpected(std::move(inherited).error());
  auto reading = staged_metadata(context, staged);
  auto metadata = co_await std::move(reading);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  if (merge_kind == kMergeKindMerge) {
    auto set = metadata->set_branch(current_branch);
    if (!set) co_return std::unexpected(to_merge_error(std::move(set).error(), "setting metadata branch"));
    auto stamping = stamp_merged_by(*metadata);
    auto stamped = co_await std::move(stamping);
    if (!stamped) co_return std::unexpected(std::move(stamped).error());
  } else if (merge_kind == kMergeKindCherryPick) {
    // Here second is the revision on the other side from the new parent, the same value a merge
    // would record as its second parent.
    auto set = metadata->set_hash("cherry-picked-from", second);
    if (!set) co_return std::unexpected(to_merge_error(std::move(set).error(), "setting cherry-picked-from metadata"));
  } else {
    // For a revert the diff's base is recorded as the origin, not its source or target.
    auto set = metadata->set_hash("reverted-from", diff.base);
    if (!set) co_return std::unexpected(to_merge_error(std::move(set).error(), "setting reverted-from metadata"));
  }
  auto writing_metadata = write_metadata(context, staged, *metadata);
  auto metadata_written = co_await std::move(writing_metadata);
  if (!metadata_written) co_return std::unexpected(std::move(metadata_written).error());
  if (merge_kind == kMergeKindCherryPick) staged->set_cherry_pick();
  if (merge_kind == kMergeKindRevert) staged->set_revert();
  staged->mark_dirty();

  // Serializing comes after the last change to the State, because the address has to cover
  // parents, metadata and flags. It happens in a dry run too, so the caller gets an address, but
  // the staged anchor is left alone.
  auto serializing = staged->serialize(context);
  auto address = co_await std::move(serializing);
  if (!address) co_return std::unexpected(to_merge_error(std::move(address).error(), "serializing staged state"));
  if (!dry) {
    auto storing = instance::store_staged_anchor(context, *address);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(to_merge_error(std::move(stored).error(), "storing staged anchor"));
  }
  AppliedDiff out;
  out.address = *address;
  out.conflicts = applied->conflicts;
  out.staged = staged;
  out.stats = stats;
  co_return out;
}

}  // namespace vorn_revision::branch::merge
