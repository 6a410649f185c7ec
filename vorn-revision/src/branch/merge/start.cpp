// Starting a merge: the refusals, the merge carry, the scope, and the
// commit that ends a clean merge.
#include <fmt/format.h>

#include <source_location>
#include <string>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/branch/merge/support.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/merge_carry.h"
#include "vorn-revision/src/state/dirty_walk.h"

namespace vorn_revision::branch::merge {

namespace {

using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

using support::load_state;
using support::to_merge_error;

// Refuses staged changes; the paths only marked dirty, in walk order.
MergeResult<std::vector<RelativePath>> capture_dirty_for_merge(SharedState staged, SharedContext context) {
  std::vector<RelativePath> dirty;
  // With no staged state there is nothing to refuse and nothing to carry, so the empty list is a
  // success.
  if (!staged) co_return dirty;
  // The check starts at node 0 and comes before the walk, so a merge that will be refused does not
  // pay for collecting paths.
  auto checking = staged->node_has_staged_children(context, 0);
  auto has_staged = co_await std::move(checking);
  if (!has_staged) co_return std::unexpected(to_merge_error(std::move(has_staged).error(), "checking staged nodes"));
  if (*has_staged) co_return std::unexpected(MergeError::internal("Cannot merge with staged state"));
  util::path::RelativePathBuf root;
  // Staged nodes were refused above; the walk reports them too, as the carry
  // is of everything that changed.
  auto collecting =
      state::collect_dirty_paths_inner(staged, context, root, dirty, 0, state::DirtyWalkOptions::from_context(false));
  auto collected = co_await std::move(collecting);
  if (!collected)
    co_return std::unexpected(to_merge_error(std::move(collected).error(), "collecting dirty paths from staged state"));
  co_return dirty;
}

// No dirty paths: nothing is written.
MergeResult<void> store_carry(SharedContext context, std::vector<RelativePath> dirty, Hash current, Hash latest) {
  // An existing carry is also left as it is: with no dirty paths this returns before the store is
  // touched.
  if (dirty.empty()) co_return std::expected<void, MergeError>();
  // The paths are stored together with the current revision and the latest of the branch being
  // merged, which tie the carry to this one merge.
  auto storing = merge_carry::store(std::move(context), std::move(dirty), current, latest);
  auto stored = co_await std::move(storing);
  if (!stored)
    co_return std::unexpected(to_merge_error(std::move(stored).error(), "storing merge dirty-tracking carry"));
  co_return std::expected<void, MergeError>();
}

// The refusals and the carry: the branch's local latest, staged changes,
// a merge in progress, then the dirty paths stored.
MergeResult<void> prepare_merge(SharedContext context, Context branch, SharedState current, SharedState staged) {
  auto loading_latest = branch::load_latest(context, branch);
  auto latest_loaded = co_await std::move(loading_latest);
  // A failed load does not refuse the merge here; the zero hash stands in. `merge_revision` reads
  // the latest again later, also asks the remote, and is the one to report a missing branch.
  const Hash latest = latest_loaded ? *latest_loaded : Hash::zero();
  // The paths are only held in memory at this point. Staged changes are therefore refused before a
  // merge in progress is looked for, and nothing is written until both checks have passed.
  auto capturing = capture_dirty_for_merge(staged, context);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(std::move(captured).error());
  auto validating = validate_merge_in_progress(context);
  auto validated = co_await std::move(validating);
  if (!validated) co_return std::unexpected(std::move(validated).error());
  // Only now: a refused merge must not replace the carry of the merge in
  // progress. A dry run leaves the carry alone too.
  if (dry_run()) co_return std::expected<void, MergeError>();
  auto storing = store_carry(context, std::move(*captured), current->revision(), latest);
  co_return co_await std::move(storing);
}

// The repository alone: merge, then commit when nothing stands in the way.
MergeResult<Hash> merge_repository_only(MergeStartOptions options, SharedContext context,
                                        RepositoryWriteToken write_token, Context branch, SharedState current,
                                        SharedState staged, Context current_branch) {
  // Must come before `merge_repository`: the dirty paths have to be read from the staged state as
  // it was before the merge.
  auto preparing = prepare_merge(context, branch, current, staged);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  // The merge is applied to the current state, not to the staged one. `options.paths` is copied,
  // because `options` is still needed whole for the commit below.
  auto merging = merge_repository(current->revision(), branch, current_branch, context, current, options.paths);
  auto merged = co_await std::move(merging);
  if (!merged) co_return std::unexpected(std::move(merged).error());
  auto loading_base = load_state(context, merged->base, "deserializing diff base state");
  auto base = co_await std::move(loading_base);
  if (!base) co_return std::unexpected(std::move(base).error());
  auto loading_source = load_state(context, merged->source, "deserializing diff source state");
  auto source = co_await std::move(loading_source);
  if (!source) co_return std::unexpected(std::move(source).error());
  // The plan is not kept: only a pin the two sides cannot agree on stops the merge.
  auto classifying = link::classify_link_pins(context, merged->state, *source, std::vector<uint32_t>(), *base);
  auto classified = co_await std::move(classifying);
  if (!classified) co_return std::unexpected(to_merge_error(std::move(classified).error(), "comparing link pins"));

  // All three must hold for a commit: no conflicts, not a dry run, and the caller did not ask to
  // skip it. The write token is handed on only here, and the hash returned is then that of the
  // commit.
  if (!merged->conflicts && !dry_run() && !options.no_commit) {
    auto committing = auto_commit_merge(std::move(options), context, std::move(write_token));
    co_return co_await std::move(committing);
  }
  // Reached by a conflicted merge, a dry run or a merge told not to commit; the hash is then the
  // address of the merged state, not of a commit.
  co_return merged->address;
}

}  // namespace

MergeResult<Hash> auto_commit_merge(MergeStartOptions options, SharedContext context,
                                    RepositoryWriteToken write_token) {
  // Only the message and the per-link messages are taken over; the other commit options keep their
  // defaults, and the rest of the merge options has no effect on the commit.
  commit::CommitOptions commit_options;
  commit_options.message = options.message;
  commit_options.link_messages = options.link_messages;
  auto committing = commit::commit_boxed(context, std::move(write_token), std::move(commit_options));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(to_merge_error(std::move(committed).error(), "auto-committing merge"));
  co_return *committed;
}

MergeResult<void> check_and_capture_dirty_for_merge(Hash current, Hash latest, SharedState staged,
                                                    SharedContext context) {
  // Does the same capture and store as `prepare_merge`, with `latest` given by the caller. It
  // looks neither for a merge in progress nor for a dry run, so a caller that needs those checks
  // has to make them first, before an earlier carry is replaced.
  auto capturing = capture_dirty_for_merge(std::move(staged), context);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(std::move(captured).error());
  auto storing = store_carry(std::move(context), std::move(*captured), current, latest);
  co_return co_await std::move(storing);
}

MergeResult<void> validate_merge_in_progress(SharedContext context) {
  using Done = std::expected<void, MergeError>;
  auto reading = instance::load_staged_revision(context);
  auto anchor = co_await std::move(reading);
  // No staged revision, or a zero one, means nothing can be in progress.
  if (!anchor || !*anchor || (*anchor)->is_zero()) co_return Done();
  auto loading = state::State::deserialize(context, **anchor);
  auto staged = co_await std::move(loading);
  if (!staged) co_return Done();
  // Only a staged revision that loads and is marked as a merge, cherry-pick or revert refuses;
  // ordinary staged changes are left to `capture_dirty_for_merge`.
  if ((*staged)->is_merge_or_cherry_pick_or_revert())
    co_return std::unexpected(MergeError::internal("A merge is already in progress"));
  co_return Done();
}

MergeResult<Hash> merge_start(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token,
                              Context branch) {
  auto loading = state::State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(to_merge_error(std::move(loaded).error(), "deserializing current and staged state"));
  // `staged` may be null when nothing is staged, so it is tested before each use below and in the
  // helpers.
  auto [current, staged, current_branch] = std::move(*loaded);
  const CascadeScope::Kind scope = options.cascade.kind;
  // Checked before any merging, so that a wrong link path is reported while nothing has changed
  // yet. A merge of the repository alone has no links to give the messages to and refuses them
  // outright.
  if (!options.link_messages.empty()) {
    if (scope == CascadeScope::Kind::RepositoryOnly)
      co_return std::unexpected(
          MergeError(leaf::InvalidArguments{"Per-link messages need a merge that includes linked repositories"}));
    auto validating = link::validate_link_message_paths(context, current, options.link_messages);
    auto validated = co_await std::move(validating);
    if (!validated)
      co_return std::unexpected(to_merge_error(std::move(validated).error(), "validating link message paths"));
  }
  if (scope == CascadeScope::Kind::RepositoryOnly) {
    auto merging = merge_repository_only(std::move(options), context, std::move(write_token), branch, current, staged,
                                         current_branch);
    co_return co_await std::move(merging);
  }
  // A merge of a single link goes straight to `merge_link`, which gets both states;
  // `prepare_merge` is not called on this way.
  if (scope == CascadeScope::Kind::Link) {
    auto merging =
        merge_link(std::move(options), context, std::move(write_token), current, staged, branch, current_branch);
    co_return co_await std::move(merging);
  }
  // Every link: an interrupted cascade resumes from its checkpoint.
  if (staged && staged->is_merge_or_cherry_pick_or_revert()) {
    auto reading = staged->deserialize_link_merge_state(context);
    auto entries = co_await std::move(reading);
    if (!entries)
      co_return std::unexpected(to_merge_error(std::move(entries).error(), "deserializing link merge state"));
    // The staged merge has no link entries, so there is no cascade to resume; it may be a
    // conflicted merge of the repository alone, which must be finished first.
    if (entries->empty()) co_return std::unexpected(MergeError::internal("Cannot merge with staged state"));
    auto resuming =
        merge_start_all(std::move(options), context, std::move(write_token), current, branch, current_branch, staged);
    co_return co_await std::move(resuming);
  }
  auto preparing = prepare_merge(context, branch, current, staged);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  // The null last argument marks a fresh start; the resuming call above passes the staged state in
  // its place.
  auto merging =
      merge_start_all(std::move(options), context, std::move(write_token), current, branch, current_branch, nullptr);
  co_return co_await std::move(merging);
}

}  // namespace vorn_revision::branch::merge
