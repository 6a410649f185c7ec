// Realize: making the working tree match a State. A sync works out the
// changes from what the tree is meant to hold to the target, checks them
// against the disk so no local work is lost, then applies them: deletes
// first (deepest first), then directories, moves, links and file contents
// in list order, with a file event (179) per path and a progress event
// (180) every 100 ms. A merge hands a staged State in which every applied
// change is recorded as well.
//
//   co_await realize_state(options, current_context, target_context, operation, current, target);
//   co_await realize_changes(staged, context, operation, changes, stats, dry_run, merging);
//
// Every path written goes through the operation, which places it below the
// root and refuses a change below a symbolic link; names a State holds that
// would leave the root ("..", absolute names, ".vorn") are refused with
// InvalidPath before anything is touched. Log lines use the target
// "vorn_revision::fs::realize".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/revision/sync.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::fs::realize {

using change::NodeChange;
using filesystem_provider::FileInfo;
using filesystem_provider::SharedOperation;
using revision::sync::SharedStats;
using revision::sync::SyncError;
using revision::sync::SyncOptions;
using revision::sync::SyncResult;
using revision::sync::SyncVerifyArgs;
using state::SharedContext;
using state::SharedState;
using util::path::RelativePath;

using ChangeList = std::vector<NodeChange>;
using SharedChanges = std::shared_ptr<const ChangeList>;

// The working tree's own executable bit stays (set by the verification).
inline constexpr uint16_t KEEP_LOCAL_MODE = change::Flags::LocalMode;
// The file held the change's start node when verified, by its recorded time
// or its content (set by the verification); its write keeps what it holds.
inline constexpr uint16_t HOLDS_START = 0x400;
inline constexpr size_t VERIFY_TASKS_IN_FLIGHT = 1000;
inline constexpr size_t WORK_QUEUE_CAPACITY = 200000;
inline constexpr size_t OUTSTANDING_WRITES = 10001;
inline constexpr std::chrono::milliseconds PROGRESS_PERIOD{100};

// InvalidPath unless every component of the path stays below the root.
std::expected<void, SyncError> check_path(const RelativePath& path,
                                          std::source_location at = std::source_location::current());

// What stands at the path; a path below a file (whose status the door reports
// as an error) is absent, as any path whose parent is missing.
SyncResult<FileInfo> probe_path(SharedOperation operation, RelativePath path);

// --- writing one file node ------------------------------------------------------------------

// The node's content at the path, its executable bit, the status of what
// now lies there; counts files_written and bytes_written. `known`: what the
// file at the path holds.
SyncResult<FileInfo> write_node_to_path(SharedContext repository, SharedOperation operation, RelativePath path,
                                        node::Node node, SharedStats stats,
                                        std::optional<vorn_storage::read::KnownContent> known = std::nullopt);
// The same, then the file's time recorded so the next scan trusts it.
// `start`: the side the verification found the file holding (HOLDS_START);
// while the file still shows the time recorded for it, only the content it
// does not hold is read from the store.
SyncResult<FileInfo> realize_file(SharedContext repository, SharedOperation operation, RelativePath path,
                                  node::Node node, SharedStats stats,
                                  std::optional<change::NodeChangeState> start = std::nullopt);
// A file of no State (merge side files): no time recorded.
SyncResult<FileInfo> realize_sidecar_file(SharedContext repository, SharedOperation operation, RelativePath path,
                                          node::Node node, SharedStats stats);

// --- moves --------------------------------------------------------------------------------------

// The incoming moves of a change list by their source path; the index is
// built on first use (concurrent first users wait) and only read after.
class IncomingMoves {
 public:
  explicit IncomingMoves(SharedChanges changes) : changes_(std::move(changes)) {}
  // The source path of a Move that has one, else empty.
  static std::string_view source(const NodeChange& change) noexcept;
  // The Move whose source is `path`; any one when several share it.
  const NodeChange* carrying(std::string_view path) const;

 private:
  SharedChanges changes_;
  mutable std::once_flag once_;
  mutable std::vector<size_t> index_;  // written once under once_
};

// The staged side of a move: the node keeps its id and subtree, moves under
// its new parent (as its first child), takes its new name and the marks
// StagedMove (and StagedMerge when merging). The new parent's id.
SyncResult<uint32_t> relink_moved_node(SharedState staged, SharedContext context, const NodeChange& change,
                                       RelativePath old_path, uint32_t node, bool merging);
// Sets the file's executable bit to bit 0 of `wanted` when it differs from `current`; nothing in a dry run.
SyncResult<void> carry_file_mode(SharedOperation operation, RelativePath path, uint16_t current_mode,
                                 uint16_t wanted_mode);

// --- directory clean-up -------------------------------------------------------------------------

// Files of the directory that hold exactly the deleted (or moved) content
// under another letter case are removed, then the directory once more.
// `changes` sorted by source path; `case_insensitive` when the operation's
// names fold case (on a case-sensitive tree a case variant is another file
// and stays). Whether the directory is gone.
boost::asio::awaitable<bool> remove_directory_of_case_variants(SharedOperation operation, RelativePath directory,
                                                               const std::vector<const NodeChange*>& changes,
                                                               bool case_insensitive);
// Deferred directory deletes that a move emptied are removed after the moves.
boost::asio::awaitable<void> remove_directories_moved_out_of(SharedOperation operation,
                                                             const std::vector<NodeChange>& deferred,
                                                             const ChangeList& changes);
// Empty directories the view excludes, left behind by deletes below `below`.
boost::asio::awaitable<void> remove_emptied_excluded_directories(const std::vector<const NodeChange*>& changes,
                                                                 SharedOperation operation, SharedContext repository,
                                                                 RelativePath below, SharedStats stats);

// --- the engine ----------------------------------------------------------------------------------

// A progress event at once and every 100 ms until dropped.
class ProgressTicker {
 public:
  explicit ProgressTicker(platform::async::JoinHandle<void> task) : task_(std::move(task)) {}
  ProgressTicker(ProgressTicker&&) noexcept = default;
  ProgressTicker& operator=(ProgressTicker&&) noexcept = default;
  ~ProgressTicker();

 private:
  platform::async::JoinHandle<void> task_;
};
ProgressTicker progress_ticker(SharedStats stats);

// Applies the changes to the working tree; `staged` (may be null) records them.
SyncResult<void> realize_changes(SharedState staged, SharedContext repository, SharedOperation operation,
                                 SharedChanges changes, SharedStats stats, bool dry_run, bool merging);

// --- verification ----------------------------------------------------------------------------------

// One change against the disk: true realizes it, false drops it; may set KEEP_LOCAL_MODE.
SyncResult<bool> verify_filesystem(NodeChange& change, SharedContext context, SharedOperation operation,
                                   state::NodeMapping mapping, std::shared_ptr<const IncomingMoves> moves,
                                   uint16_t diff_options, bool forward_changes);
// The whole list, one task per change; the list to realize, sorted by path.
SyncResult<SharedChanges> verify_filesystem_for_changes(std::shared_ptr<const SyncVerifyArgs> args);

// --- a whole State ------------------------------------------------------------------------------------

SyncResult<void> realize_state(SyncOptions options, SharedContext current_context, SharedContext target_context,
                               SharedOperation operation, SharedState current, SharedState target);

// --- links -----------------------------------------------------------------------------------------------

// Writes the tree a Link node pins below its (already created) directory.
SyncResult<void> clone_added_link(SharedContext repository, SharedOperation operation, node::Node node,
                                  RelativePath path);
// Adds or updates the staged State's registry entry of a staged Link node.
SyncResult<void> stage_link_registry_entry(node::Node node, uint32_t id, SharedContext repository, SharedState staged,
                                           const NodeChange& change);

}  // namespace vorn_revision::fs::realize
