// What every routine that applies changes to a working tree on behalf of a
// sync shares: the error set, the options a realize reads, the counters of
// one realize run and its two events, the arguments of the filesystem
// verification, and three small helpers around realize and merge (scratch
// files outside the tree, removal of merge side files, verification).
//
//   auto stats = std::make_shared<SyncRealizeStats>();
//   send_file_event(change, node.size, node.is_file());        // event 179
//   send_progress_event(*stats);                                // event 180
//   co_await unlink_merge_artifacts(operation, path);           // "~mine", "~theirs", "~base"
//
// Counters are atomic additions from many tasks; a progress snapshot reads
// them without a lock, so values that move during the copy may be off by the
// updates in flight. Log lines use the target "vorn_revision::revision::sync".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::revision::sync {

namespace leaf = vorn_base::error;
using fs::filesystem_provider::FsError;
using fs::filesystem_provider::SharedOperation;
using state::SharedContext;
using util::path::RelativePath;

// The 44 shared kinds and Internal.
struct [[nodiscard]] SyncError : vorn_error_set::set::ErrorSetOf<SyncError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
};
static_assert(SyncError::kind_count == 44);

template <class T>
using SyncResult = boost::asio::awaitable<std::expected<T, SyncError>>;

// A filesystem failure keeps its kind when the set has it, else becomes Internal.
SyncError from_fs(FsError error, std::source_location at = std::source_location::current());
// Any other set of the revision layer, with the caller's context text.
template <vorn_error_set::set::ErrorSetType E>
SyncError forwarded(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return vorn_error_set::ext::forward_error_any<SyncError>(std::forward<E>(error), context, at);
}
// The same with no text of the caller's: only its location joins the trace.
template <vorn_error_set::set::ErrorSetType E>
SyncError passed_on(E&& error, std::source_location at = std::source_location::current()) {
  return vorn_error_set::ext::forward_error_at<SyncError>(std::forward<E>(error),
                                                          vorn_error_set::location::Location::caller(at));
}

// The options of a sync that realize and verification read.
struct SyncOptions {
  std::vector<std::string> root_files;       // empty: no dependency restriction
  std::vector<std::string> dependency_tags;  // empty: every entry
  bool dependency_recursive = false;
  uint32_t dependency_depth_limit = 0;  // 0: no limit
  bool reset = false;                   // compare with the disk, overwrite local changes
  bool forward_changes = false;         // local edits survive as local changes
  uint16_t diff_options = 2;            // handed to the diff routines unchanged
  // What the sync command alone reads.
  std::optional<std::string> revision;        // a revision specifier; absent: the branch latest
  std::optional<std::filesystem::path> view;  // an absolute path: this sync's view, kept once realized
};
using SharedOptions = std::shared_ptr<const SyncOptions>;

// The counters of one realize run, in the order the progress event carries them.
struct SyncRealizeStats {
  std::atomic<uint64_t> files_written{0};
  std::atomic<uint64_t> files_total{0};
  std::atomic<uint64_t> entries_removed{0};
  std::atomic<uint64_t> directories_removed{0};
  std::atomic<uint64_t> files_merged{0};
  std::atomic<uint64_t> files_conflicted{0};
  std::atomic<uint64_t> bytes_written{0};
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<bool> totals_final{false};
};
using SharedStats = std::shared_ptr<SyncRealizeStats>;

using SyncFileEvent = event::VornRevisionSyncFileEventData;
using SyncProgressEvent = event::VornRepositoryCloneCountData;

// The file event of a change: its live path, the action when 1 to 4 (else 0).
SyncFileEvent file_event(const change::NodeChange& change, uint64_t size, bool is_file);
SyncFileEvent file_event(const RelativePath& path, change::FileAction action, uint64_t size, bool is_file);
SyncProgressEvent progress_event(const SyncRealizeStats& stats);
// Sent to the running command; outside a command they go nowhere.
void send_file_event(const change::NodeChange& change, uint64_t size, bool is_file);
void send_file_event(const RelativePath& path, change::FileAction action, uint64_t size, bool is_file);
void send_progress_event(const SyncRealizeStats& stats);

// What the verification before a realize reads.
struct SyncVerifyArgs {
  std::shared_ptr<const std::vector<change::NodeChange>> changes;
  SharedContext context;  // the current state's
  SharedOperation operation;
  state::NodeMapping mapping;  // the root of the current context and state
  SharedOptions options;
};

// --- the sync command ----------------------------------------------------------------------

// Where a sync target came from: "local" or "remote".
using interface::VornBranchLocation;

// Moves the working copy of `repository` (opened for writing, holding
// `write_token`) to `options.revision`, or to its branch's latest revision
// chosen between the local stores and the remote. Sends the sync target
// event, the file and progress events of realize and, once the tree and the
// records are at the target, the sync revision event. Runs inside a command:
// force, dry run, the search location, limit and nearest come from its
// global arguments. A branch that has diverged from its remote and would
// need a merge fails with Divergent before anything is written.
SyncResult<void> sync(SharedContext repository, repository::write_token::RepositoryWriteToken write_token,
                      SyncOptions options);

// The content of `node` into a file outside the working tree.
SyncResult<void> realize_scratch_file(SharedContext context, std::filesystem::path path, SharedStats stats,
                                      node::Node node);
// "~mine", "~theirs" and "~base" beside the file, in that order; never fails.
boost::asio::awaitable<void> unlink_merge_artifacts(SharedOperation operation, RelativePath path);
// The verification of the change list (fs/realize.h), unchanged.
SyncResult<std::shared_ptr<const std::vector<change::NodeChange>>> sync_verify_filesystem(
    SharedContext context, std::shared_ptr<const SyncVerifyArgs> args);

}  // namespace vorn_revision::revision::sync
