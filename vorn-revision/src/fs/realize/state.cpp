// A whole target State written into the working tree: the change list from
// the current State (or from a scan of the disk for a reset), narrowed to a
// dependency set when asked, checked against the disk and realized.
#include <algorithm>

#include <fmt/format.h>

#include "vorn-base/src/allocator.h"
#include "vorn-base/src/log.h"
#include "vorn-revision/src/dependency/dependency.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/diff.h"
#include "vorn-revision/src/state/os_diff.h"

namespace vorn_revision::fs::realize {

namespace {

using revision::sync::forwarded;
using revision::sync::passed_on;
using vorn_base::log::Level;

constexpr const char* kStateTarget = "vorn_revision::fs::realize";

// Large realizes are tuned from these lines; they cost a summary each, so
// they appear only when the memory report was asked for.
bool memory_stats() { return vorn_base::allocator::memory_stats_requested(); }

// Outside an execution context this is false, so callers must not assume a command's flags or
// event receiver exist.
bool in_command() { return runtime::try_execution_context() != nullptr; }

// Without an execution context the flag reads as false, so realize_state still runs its local
// check when no command is active.
bool command_flag_force() {
  auto context = runtime::try_execution_context();
  return context && context->global_args.force;
}

// Also false without an execution context, in which case realize_changes is asked for a real run.
bool command_flag_dry_run() {
  auto context = runtime::try_execution_context();
  return context && context->global_args.dry_run;
}

// The target nodes of the root files and what they depend on.
SyncResult<dependency::NodeSet> dependency_set(const SyncOptions& options, SharedContext context, SharedState target) {
  // Takes over context and target, but options is only a reference: the caller has to keep it
  // alive until this coroutine has finished.
  auto resolving = dependency::resolve_dependency_file_set(std::move(context), std::move(target), options.root_files,
                                                           options.dependency_tags, options.dependency_recursive,
                                                           options.dependency_depth_limit);
  auto included = co_await std::move(resolving);
  if (!included) co_return std::unexpected(forwarded(std::move(included).error(), "Failed to resolve dependency set"));
  // The event goes out only while a command is running. It carries the size of the whole resolved
  // set, not the number of changes that pass the filter: with 40 nodes resolved and 3 of them
  // changed, it still says 40.
  if (in_command()) {
    event::VornEvent::make<139>(event::VornEvent139Data{included->size()}).send();
  }
  co_return std::move(*included);
}

}  // namespace

// The steps depend on their order: build the change list, narrow it, check what is left against
// the disk, realize the survivors. A failure in an earlier step returns before realize_changes is
// reached.
SyncResult<void> realize_state(SyncOptions options, SharedContext current_context, SharedContext target_context,
                               SharedOperation operation, SharedState current, SharedState target) {
  // Refused before any diff starts, because everything below works from State objects that such an
  // operation does not hold.
  if (operation->holds_whole_revisions()) {
    SyncError error = SyncError::internal("Unable to hold a revision through an operation that holds no State");
    error.push_trace(vorn_error_set::location::Location::with_context("Holding the target revision"));
    co_return std::unexpected(std::move(error));
  }
  auto stats = std::make_shared<revision::sync::SyncRealizeStats>();

  ChangeList changes;
  // A reset measures the disk itself. Resetting to the revision already checked out shows why: a
  // diff of the two States would be empty, while the scan still finds a file edited by hand.
  if (options.reset) {
    VORN_LOG(Level::Info, kStateTarget, "Calculating deltas from filesystem -> {}", target->revision_number());
    state::SettleOptions settle;
    settle.kind = state::ScanKind::Realize;
    // The target is the first side and the empty relative path makes the scan cover the whole
    // tree, so the stream describes the way from the target to the disk.
    auto starting = state::diff_filesystem_subtree(state::NodeMapping::root(target_context, target),
                                                   state::NodeMapping::root(current_context, current), RelativePath(),
                                                   operation, {}, settle, options.diff_options);
    auto stream = co_await std::move(starting);
    if (!stream) co_return std::unexpected(passed_on(std::move(stream).error()));
    // Draining can fail even though the stream started well, so the collected list has its own
    // error path.
    auto collecting = state::ChangeStream<state::FilesystemDiffStats>::collect(std::move(*stream));
    auto collected = co_await std::move(collecting);
    if (!collected) {
      co_return std::unexpected(forwarded(std::move(collected).error(),
                                          "Failed to calculate delta changes between file system and target state"));
    }
    changes = std::move(*collected);
    // Turns target-to-disk into disk-to-target. A file present only on disk comes out of the scan
    // as an Add and leaves here as a Delete; unreversed, the list would lead away from the target.
    change::reverse(changes);
  } else {
    VORN_LOG(Level::Info, kStateTarget, "Calculating deltas {} -> {}", current->revision_number(),
             target->revision_number());
    // Compares the two States alone. Edits on disk are invisible here and are left to the
    // verification further down.
    auto diffing = state::diff_collect(current_context, current, target_context, target, nullptr, options.diff_options);
    auto diffed = co_await std::move(diffing);
    if (!diffed) {
      co_return std::unexpected(
          forwarded(std::move(diffed).error(), "Failed to calculate delta changes between states"));
    }
    changes = std::move(*diffed);
  }

  if (!options.root_files.empty()) {
    // Reads options by reference, so it has to finish before options is moved from below.
    auto resolving = dependency_set(options, target_context, target);
    auto included = co_await std::move(resolving);
    if (!included) co_return std::unexpected(std::move(included).error());
    const size_t before = changes.size();
    // A Delete is looked up by its from node, other actions by their to node. With the set {7, 9},
    // a Delete starting from node 7 stays and an Add of node 12 is erased.
    std::erase_if(changes, [&](const NodeChange& c) {
      const uint32_t id = c.action == change::FileAction::Delete ? c.from.mapping.node : c.to.mapping.node;
      return !included->contains(id);
    });
    VORN_LOG(Level::Info, kStateTarget, "Dependency filter: {} of {} changes in inclusion set", changes.size(), before);
  }
  if (memory_stats()) {
    VORN_LOG(Level::Detail, kStateTarget, "After the delta, {} changes: {}", changes.size(),
             vorn_base::allocator::memory_summary());
  }

  // From here options is moved from, so later reads such as reset go through shared_options. The
  // list becomes const too, since the verification tasks share it and work on copies of its
  // entries.
  auto shared_options = std::make_shared<const SyncOptions>(std::move(options));
  SharedChanges list = std::make_shared<const ChangeList>(std::move(changes));
  // With force or a reset the changes go on unchecked, so local edits do not stop them and the
  // flags the check would set, such as KEEP_LOCAL_MODE, are not added.
  if (!command_flag_force() && !list->empty() && !shared_options->reset) {
    VORN_LOG(Level::Info, kStateTarget, "Verifying {} changes with local file system", list->size());
    auto args = std::make_shared<const SyncVerifyArgs>(SyncVerifyArgs{
        list, current_context, operation, state::NodeMapping::root(current_context, current), shared_options});
    auto verifying = verify_filesystem_for_changes(std::move(args));
    auto verified = co_await std::move(verifying);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    // Only changes still to be written remain, possibly with new flags. The list may now be empty
    // and is passed on all the same.
    list = std::move(*verified);
  }
  if (memory_stats()) {
    VORN_LOG(Level::Detail, kStateTarget, "After verification, {} changes to realize: {}", list->size(),
             vorn_base::allocator::memory_summary());
  }
  // The dry-run choice is handed down and not acted on here, so a dry run goes through the same
  // diff, filter and check, and can be refused over local changes as well.
  auto realizing = realize_changes(nullptr, target_context, operation, list, stats, command_flag_dry_run(), false);
  auto realized = co_await std::move(realizing);
  if (!realized) co_return std::unexpected(std::move(realized).error());
  if (memory_stats())
    VORN_LOG(Level::Detail, kStateTarget, "After realizing: {}", vorn_base::allocator::memory_summary());
  co_return realized;
}

}  // namespace vorn_revision::fs::realize
