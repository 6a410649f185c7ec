// The working-copy scan: one subtree of the working directory compared with
// a State (the target) and a second State (the reference), directory by
// directory, every difference streamed as a `NodeChange`.
//
//   auto stream = co_await diff_filesystem_subtree(target, reference, path, operation, {}, settle, mode);
//   auto changes = co_await ChangeStream<FilesystemDiffStats>::collect(std::move(*stream));
//
// Scan kinds: 0 and 1 claim (staged and dirty marks, kind 1 with a file id),
// 2 verifies and 3 realizes (no marks; 3 matches new entries against the
// reference), 4 and 5 mark dirty only. The settling kinds 0, 1, 4 and 5 also
// queue stale nodes for discarding. A file is compared cheapest first: size,
// the "file-mtime" record, content.
//
// Subdirectories are scanned in tasks while one of the 1,000 process-wide
// permits can be taken without waiting, otherwise in place; each task
// carries the caller's execution context. Letter case: two entries of one
// listing that differ only by case fail the scan of that directory with an
// error naming both; neither is paired or added.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/state/diff.h"
#include "vorn-revision/src/state/discard.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/state/stream.h"

namespace vorn_revision::state {

inline constexpr size_t DIFF_FILESYSTEM_TASK_PERMITS = 1000;

namespace ScanKind {
inline constexpr uint8_t Stage = 0;
inline constexpr uint8_t StageWithFileId = 1;
inline constexpr uint8_t Verify = 2;
inline constexpr uint8_t Realize = 3;
inline constexpr uint8_t Status = 4;
inline constexpr uint8_t MarkDirty = 5;
}  // namespace ScanKind

constexpr bool is_claiming_kind(uint8_t kind) noexcept { return kind <= 1; }
constexpr bool is_settling_kind(uint8_t kind) noexcept { return kind <= 1 || kind == 4 || kind == 5; }

struct SettleOptions {
  uint16_t stage_flags = 0;  // or-ed into staged marks
  uint8_t kind = ScanKind::Realize;
  vorn_base::types::Context file_id;  // kind 1 only
};

// Counters of one scan, shared by its tasks; every update is an atomic add.
struct FilesystemDiffStats {
  std::atomic<uint64_t> added{0};
  std::atomic<uint64_t> second{0};  // kept for the record layout; never advanced
  std::atomic<uint64_t> unchanged{0};
  std::atomic<uint64_t> changed{0};
  std::atomic<uint64_t> content_checks{0};
  std::atomic<uint64_t> time_checks{0};

  FilesystemDiffStats() = default;
  FilesystemDiffStats(const FilesystemDiffStats& other) noexcept { append(other); }
  FilesystemDiffStats& operator=(const FilesystemDiffStats& other) noexcept;
  void append(const FilesystemDiffStats& from) noexcept;
  // Content adds to content_checks, a record to time_checks, size nothing.
  void classify(FileModification answer) noexcept;
};

// One layer mounted into the working tree.
struct LayerMountInfo {
  std::string target_path;
  SharedContext context;
  SharedState state;
  uint32_t source_node = 0;
};

// What the scan of one directory reads; a child's context is a copy.
struct FilesystemDiffContext {
  NodeMapping target;  // node: the directory's id, node::NO_NODE without one
  NodeMapping reference;
  util::path::RelativePath path;
  fs::filesystem_provider::SharedOperation operation;
  std::shared_ptr<const std::vector<LayerMountInfo>> layer_mounts;
  std::shared_ptr<const std::vector<LinkMountInfo>> link_mounts;
  SettleOptions settle;
  uint16_t filter_mode = 0;
  filter::FilterStates emit_states;
  filter::FilterStates tree_states;
  std::shared_ptr<WalkDiscards> discards;
  std::optional<ChangeSender> sender;  // set by diff_with
};
using SharedDiffContext = std::shared_ptr<const FilesystemDiffContext>;

// The filter mode a scan kind uses: a claiming kind under force filters nothing.
uint16_t walk_filter_mode(uint16_t filter_mode, uint8_t kind);

// Realize's entry (kinds 2 and 3, and any other kind).
StateResult<ChangeStream<FilesystemDiffStats>> diff_filesystem_subtree(
    NodeMapping target, NodeMapping reference, util::path::RelativePath path,
    fs::filesystem_provider::SharedOperation operation, std::vector<LayerMountInfo> layer_mounts, SettleOptions settle,
    uint16_t filter_mode);
// The status scan's entry: an optional path, the caller's discard set. An
// excluded, untracked path gives an empty stream without a scan.
StateResult<ChangeStream<FilesystemDiffStats>> diff_filesystem_queuing(
    NodeMapping target, NodeMapping reference, std::optional<util::path::RelativePath> path,
    std::shared_ptr<WalkDiscards> discards, fs::filesystem_provider::SharedOperation operation,
    std::vector<LayerMountInfo> layer_mounts, SettleOptions settle, uint16_t filter_mode);

// The operating-system provider's producer: the scan, then (in a settling
// kind without a caller's discard set) the discards it queued.
StateResult<FilesystemDiffStats> changes_from_filesystem_to_state(std::shared_ptr<FilesystemDiffContext> context,
                                                                  ChangeSender sender);
StateResult<FilesystemDiffStats> diff_filesystem_subtree_recurse(SharedDiffContext context);

// The directory nodes of `path` below `start`, added with DirtyAdd where missing.
StateResult<uint32_t> ensure_scan_dir_chain(SharedContext context, SharedState state, uint32_t start,
                                            std::string_view path);

// --- node checks (exposed for tests) ---
bool types_agree(uint16_t node_flags, uint16_t entry_kind_mask, bool entry_is_directory) noexcept;
StateResult<std::vector<StateNamedNode>> collect_node_list(const NodeMapping& side, bool include_staged_deletes);
// 0 not staged, 1 settle anyway, 2 staged (left alone), 3 a staged delete withdrawn.
StateResult<uint8_t> staged_entry(SharedContext context, SharedState state, uint16_t node_flags, uint32_t id,
                                  const SettleOptions& settle, bool forced);

}  // namespace vorn_revision::state
