// The working-copy scan: entries, the per-directory walk, file comparison
// inside a scan, deletions of vanished nodes and the add reports.
#include "vorn-revision/src/state/os_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/stage/stage.h"
#include "vorn-revision/src/state/state_internal.h"
#include "vorn-revision/src/util/uuid.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::state {

namespace {

namespace pa = platform::async;
using change::FileAction;
using change::NodeChange;
using change::NodeChangeState;
using filter::FilterStates;
using fs::filesystem_provider::DirectoryEntry;
using fs::filesystem_provider::DirectoryListing;
using fs::filesystem_provider::FileInfo;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using repository::is_reserved_node_name;
using util::path::RelativePath;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

constexpr std::string_view kOsDiffTarget = "vorn_revision::state::os_diff";
// Lifts the filter for entries the target already tracks. The scan clears this bit from the mode
// it was given and sets it again for a single path after tracks_as has said yes, so a caller's own
// setting of it has no effect on entries found on disk.
constexpr uint16_t kTrackedBit = filter::FilterMode::Tracked;
constexpr uint16_t kView = filter::FilterMode::View;

using Done = std::expected<void, StateErrors>;
using StatsResult = std::expected<FilesystemDiffStats, StateErrors>;
using JoinSet = pa::JoinSet<StatsResult>;

using internal::all;
// Directories have no type bit of their own: a node is one when both File and Link are absent, so
// flags of 0 read as a directory.
bool is_dir_flags(uint16_t flags) { return (flags & (NodeFlags::File | NodeFlags::Link)) == 0; }
// True for a real node below the root. Id 0 is the root and NO_NODE stands for no node, and
// neither may be marked as added, changed or deleted by the scan.
bool names(uint32_t id) { return id != 0 && id != NO_NODE; }

// One set of permits for the whole process, created on the first call. Scans that run at the same
// time share it, so the limit holds for their tasks together and not for each scan.
pa::Semaphore& diff_filesystem_task_semaphore() {
  static pa::Semaphore permits(DIFF_FILESYSTEM_TASK_PERMITS);
  return permits;
}

using internal::filter_of;

// Without an execution context the answer is false, so code that runs outside a command behaves as
// if force was not given.
bool command_forces() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.force;
}

// --- file context -------------------------------------------------------------------------------

enum class FileCompareResult : uint8_t {
  Unchanged = 0,
  Modified = 1,
  New = 2,
  // Also chosen when the target node is a link: the test is that the disk holds a file and the
  // node is not one.
  FileReplacesDirectory = 3,
  DirectoryReplacesFile = 4,
};

// The values index the kStaged and kDirty tables in mark_settled, so a new action or a changed
// order has to be made in all three places.
enum class SettleAction : uint8_t { Add = 0, Modify = 1, Move = 2, Delete = 3 };

// Both sides of one path, the target's node and what was seen on disk, with the filter states and
// settle options that decide how a difference is marked and sent. It is built once per path. The
// node is a copy, so marks set later in the state do not show in it.
struct FileDiffContext {
  SharedContext repository;
  SharedState state;
  std::optional<std::pair<uint32_t, Node>> node;  // the target's node at the path
  FileInfo info;
  FilterStates states;
  SettleOptions settle;
  // When empty, add_new_node looks the parent up by path, which works only if the parent
  // directories already have nodes.
  std::optional<uint32_t> parent;  // the parent directory's node, when known
  // Set when staged_entry answered 1. Content that compares equal is then still marked and
  // reported as modified instead of being counted as unchanged.
  bool insist = false;

  uint32_t node_id() const { return node ? node->first : NO_NODE; }

  // The disk side of a file change: it has no node id, since the side describes what was observed
  // and not what the state holds. File is set by hand because no node is there to take the type
  // from.
  NodeChangeState new_file_change_state(const RelativePath& path) const {
    NodeChangeState side = NodeChangeState::invalid(repository, state, path);
    side.observed = info;
    side.flags = NodeFlags::File;
    return side;
  }
  // No flags are set, as a directory is recognised by the absence of type bits.
  NodeChangeState new_directory_change_state(const RelativePath& path) const {
    NodeChangeState side = NodeChangeState::invalid(repository, state, path);
    side.observed = info;
    return side;
  }
  // The old side of a change. The path is a parameter because a moved file is reported from its
  // stored path and not from the path where it was found. Without a node the side stays invalid,
  // which reads as absent.
  NodeChangeState create_from_change_state(const RelativePath& path) const {
    NodeChangeState side = NodeChangeState::invalid(repository, state, path);
    if (node) {
      side.mapping.node = node->first;
      side.flags = node->second.flags;
      side.address = node->second.address;
      side.mode = node->second.mode;
    }
    return side;
  }
};

// The same filling as create_from_change_state, for callers that hold an id and a node but no
// FileDiffContext.
NodeChangeState node_side(const SharedContext& context, const SharedState& state, RelativePath path, uint32_t id,
                          const Node& n) {
  NodeChangeState side = NodeChangeState::invalid(context, state, std::move(path));
  side.mapping.node = id;
  side.flags = n.flags;
  side.address = n.address;
  side.mode = n.mode;
  return side;
}

// A change whose sides are given whole: no node is read, no hierarchy added.
StateResult<void> send_direct(const ChangeSender& sender, NodeChangeState from, NodeChangeState to, uint16_t flags,
                              FileAction action) {
  return emit(sender, NodeChange{.action = action, .flags = flags, .from = std::move(from), .to = std::move(to)});
}

// Sets the marks for one action on one node. Claiming kinds set the staged bit together with the
// caller's stage flags and then the dirty bit; with StagedMerge among the stage flags the dirty
// bit is left out. Other kinds set the dirty bit alone. Action Modify has index 1, so a claiming
// scan sets StagedModify and then DirtyModify. Whether the kind may mark at all is not tested
// here, so the callers have to check is_settling_kind or is_claiming_kind first.
StateResult<void> mark_settled(SharedContext context, SharedState state, uint32_t id, SettleOptions settle,
                               SettleAction action) {
  static constexpr uint16_t kStaged[] = {NodeFlags::StagedAdd, NodeFlags::StagedModify, NodeFlags::StagedMove,
                                         NodeFlags::StagedDelete};
  static constexpr uint16_t kDirty[] = {NodeFlags::DirtyAdd, NodeFlags::DirtyModify, NodeFlags::DirtyMove,
                                        NodeFlags::DirtyDelete};
  const auto index = static_cast<size_t>(action);
  if (is_claiming_kind(settle.kind)) {
    auto marking = state->node_mark(context, id, static_cast<uint16_t>(kStaged[index] | settle.stage_flags), true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return marked;
    if (all(settle.stage_flags, NodeFlags::StagedMerge)) co_return Done{};
  }
  auto marking = state->node_mark_dirty(context, id, kDirty[index], true);
  co_return co_await std::move(marking);
}

// Needs a node in the file context, since the update goes to node_id(). Anything that is not a
// regular file is recorded with size 0.
StateResult<void> record_observed_size(const FileDiffContext& file) {
  const uint64_t size = file.info.kind == FileInfo::Kind::File ? file.info.size : 0;
  auto updating = file.state->node_update(file.repository, file.node_id(), [size](Node& n) { n.size = size; });
  co_return co_await std::move(updating);
}

// A node for a new entry: file nodes carry their mode, size and file id in
// the claiming kinds; the new id.
StateResult<uint32_t> add_new_node(const FileDiffContext& file, const RelativePath& path, bool is_directory) {
  // Precedence for the parent: the id given by the walk, then a lookup by path, then the root. For
  // a/b/f without a given parent the lookup asks for a/b, while for f the parent path is empty and
  // 0 stands. A missing parent is an internal error and not created here; the callers run
  // ensure_scan_dir_chain beforehand.
  uint32_t parent = 0;
  if (file.parent) {
    parent = *file.parent;
  } else if (auto up = path.parent(); up && !up->empty()) {
    auto finding = file.state->find_node_link(file.repository, std::string(*up));
    auto found = co_await std::move(finding);
    constexpr std::string_view kMissing = "scan add: parent directory node missing for nested add";
    if (!found) co_return std::unexpected(StateErrors::internal_with_context(std::move(found).error(), kMissing));
    if (found->node == NO_NODE) co_return std::unexpected(StateErrors::internal(kMissing));
    parent = found->node;
  }
  const std::string name(path.name());
  Node fresh;
  fresh.name_hash = vorn_storage::hash::hash_string(name);
  // DirtyAdd is part of the node from the moment it is added, so the state does not hold it
  // unmarked even for a short time. Directories get no type bit.
  fresh.flags = is_directory ? NodeFlags::DirtyAdd : static_cast<uint16_t>(NodeFlags::File | NodeFlags::DirtyAdd);
  if (!is_directory && is_claiming_kind(file.settle.kind)) {
    // The mode has a single meaningful bit here, 1 for executable. A platform or entry that gives
    // no answer counts as not executable.
    fresh.mode = file.info.executable.value_or(false) ? 1 : 0;
    fresh.size = file.info.size;
    // Only this kind takes the file id from the caller. Other claiming kinds give each new file a
    // fresh version 7 UUID, so two files added in one scan do not share an id.
    if (file.settle.kind == ScanKind::StageWithFileId) {
      fresh.address.context = file.settle.file_id;
    } else {
      fresh.address.context = vorn_base::types::Context::from_bytes(util::uuid::new_v7());
    }
  }
  auto adding = file.state->node_add(file.repository, name, fresh, parent);
  auto added = co_await std::move(adding);
  if (!added) co_return added;
  // Claiming kinds put the staged marks on top of DirtyAdd. The others just set Dirty, as nothing
  // is staged by them.
  if (is_claiming_kind(file.settle.kind)) {
    auto marking = mark_settled(file.repository, file.state, *added, file.settle, SettleAction::Add);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked).error());
  } else {
    auto marking = file.state->node_mark_dirty(file.repository, *added, NodeFlags::Dirty, false);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  co_return *added;
}

// Marks the node first and its children after it, and sends no change: the caller reports the
// deletion of the subtree itself. An error part way leaves the marks set so far in the state, and
// the scan then fails as a whole.
StateResult<void> mark_subtree_deleted(const SharedContext& context, const SharedState& state, uint32_t id,
                                       const SettleOptions& settle) {
  auto marking = mark_settled(context, state, id, settle, SettleAction::Delete);
  auto marked = co_await std::move(marking);
  if (!marked) co_return marked;
  auto listing = state->node_children(context, id);
  auto children = co_await std::move(listing);
  if (!children) co_return std::unexpected(std::move(children).error());
  for (uint32_t child : *children) {
    auto recursing = mark_subtree_deleted(context, state, child, settle);
    auto recursed = co_await std::move(recursing);
    if (!recursed) co_return recursed;
  }
  co_return Done{};
}

// The old node's Delete (with its subtree), then the Add of what is on disk;
// the id that now stands for the path.
StateResult<std::optional<uint32_t>> emit_type_replacement(const FileDiffContext& file, const RelativePath& path,
                                                           const ChangeSender& sender, uint16_t diff_options,
                                                           bool new_is_directory) {
  using Out = std::optional<uint32_t>;
  // The old subtree is marked deleted before the new node is added, because both carry the same
  // name under the same parent and the old one must already be on its way out.
  const bool claiming = is_claiming_kind(file.settle.kind);
  if (claiming && file.node) {
    auto marking = mark_subtree_deleted(file.repository, file.state, file.node_id(), file.settle);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked).error());
  }
  // Built from the node copied at pairing, so the Delete shows the flags the node had before
  // mark_subtree_deleted touched it.
  const NodeChangeState old_side = file.create_from_change_state(path);
  const NodeChangeState none = NodeChangeState::invalid(file.repository, file.state, path);
  auto deleting = add_change(old_side, none, sender, 0, diff_options, FileAction::Delete, file.states);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  Out added_id;
  // Only claiming kinds get a node for what is now on disk. For the others the result stays empty,
  // which tells paired that the path has no node to descend into.
  if (claiming) {
    auto adding = add_new_node(file, path, new_is_directory);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added).error());
    if (names(*added)) added_id = *added;
  }
  const NodeChangeState absent = NodeChangeState::invalid(file.repository, file.state, path);
  if (added_id) {
    // The node as the target State now holds it, its flags with its marks.
    auto building = node_change_state(file.repository, file.state, path, *added_id);
    NodeChangeState to = co_await std::move(building);
    auto adding_change = add_change(absent, std::move(to), sender, 0, diff_options, FileAction::Add, file.states);
    auto sent = co_await std::move(adding_change);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return added_id;
  }
  // Only the disk holds it: a side without a node has no flags and no
  // hierarchy to read.
  NodeChangeState to = new_is_directory ? file.new_directory_change_state(path) : file.new_file_change_state(path);
  auto sending = send_direct(sender, absent, std::move(to), 0, FileAction::Add);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return added_id;
}

StateResult<FileCompareResult> compare_single_file_against_state(std::optional<Node> target,
                                                                 std::optional<Node> reference, const FileInfo& info,
                                                                 const RelativePath& path, const SharedContext& context,
                                                                 const fs::filesystem_provider::SharedOperation& op,
                                                                 FilesystemDiffStats& stats) {
  // The tests run from cheap to expensive: presence, kind, executable bit, and last the comparison
  // that may read the file. The first three give an answer without touching the time or content
  // counters in stats.
  if (!target) co_return FileCompareResult::New;
  if (info.kind != FileInfo::Kind::File) {
    // A directory on disk against a directory or link node is unchanged at this level; its
    // contents are compared elsewhere, when the walk descends.
    co_return target->is_file() ? FileCompareResult::DirectoryReplacesFile : FileCompareResult::Unchanged;
  }
  if (!target->is_file()) co_return FileCompareResult::FileReplacesDirectory;
  // A changed executable bit is enough for Modified, so the content is not read and no time record
  // is refreshed.
  if (info.mode_differs_from((target->mode & 1) != 0)) co_return FileCompareResult::Modified;
  // A record is trusted (and refreshed) only while the target still holds
  // the content the record was taken for.
  const bool consult = reference && reference->address == target->address;
  // The hashes object is new for each comparison, so nothing computed for one file is carried over
  // to the next.
  auto comparing = file_modified_against_node(info.mtime, info.size, context, *target, path, op,
                                              std::make_shared<vorn_storage::write::ContentHashes>(), consult);
  auto answer = co_await std::move(comparing);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  stats.classify(*answer);
  co_return is_modified(*answer) ? FileCompareResult::Modified : FileCompareResult::Unchanged;
}

// Reports one compared path; the node id that stands for it afterwards (type changes).
StateResult<std::optional<uint32_t>> handle_single_file_compare_result(
    FileCompareResult result, bool is_directory, const FileDiffContext& file, const RelativePath& path,
    std::optional<RelativePath> moved_from, const ChangeSender& sender, FilesystemDiffStats& stats,
    uint16_t diff_options) {
  using Out = std::optional<uint32_t>;
  const uint8_t kind = file.settle.kind;
  // False for the root and for a path without a node, so mark_settled below is not called with an
  // id that has nothing to mark.
  const bool marking = is_settling_kind(kind) && names(file.node_id());
  const bool claiming = is_claiming_kind(kind);
  switch (result) {
    case FileCompareResult::Unchanged: {
      // Same content under another stored path is a move. Only claiming kinds mark it here. The
      // from side uses the old path, the to side the path on disk, and no Modify flag is set
      // because the content did not change.
      if (moved_from) {
        if (claiming && marking) {
          auto settling = mark_settled(file.repository, file.state, file.node_id(), file.settle, SettleAction::Move);
          auto settled = co_await std::move(settling);
          if (!settled) co_return std::unexpected(std::move(settled).error());
        }
        const NodeChangeState from = file.create_from_change_state(*moved_from);
        const NodeChangeState to = file.new_file_change_state(path);
        auto sending = add_change(from, to, sender, 0, diff_options, FileAction::Move, file.states);
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent).error());
        stats.changed.fetch_add(1);
        co_return Out();
      }
      // Reached with insist only from claiming scans, since staged_entry is asked in those alone.
      // The change is sent with fresh filter states in place of the entry's own, so the entry's
      // exclusions are not passed on with it.
      if (file.insist) {
        auto settling = mark_settled(file.repository, file.state, file.node_id(), file.settle, SettleAction::Modify);
        auto settled = co_await std::move(settling);
        if (!settled) co_return std::unexpected(std::move(settled).error());
        const NodeChangeState from = file.create_from_change_state(path);
        const NodeChangeState to = file.new_file_change_state(path);
        auto sending =
            add_change(from, to, sender, change::Flags::Modify, diff_options, FileAction::Keep, FilterStates{});
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent).error());
        stats.changed.fetch_add(1);
        co_return Out();
      }
      stats.unchanged.fetch_add(1);
      // The content is back to what the node holds, for instance after an edit was undone, so a
      // dirty mark from an earlier scan is taken off. Without this the file would go on being
      // shown as changed.
      if (marking && file.node && (file.node->second.flags & NodeFlags::Dirty) != 0) {
        auto clearing = file.state->node_clear_dirty(file.repository, file.node_id());
        auto cleared = co_await std::move(clearing);
        if (!cleared) co_return std::unexpected(std::move(cleared).error());
      }
      co_return Out();
    }
    case FileCompareResult::Modified: {
      if (marking) {
        // The size is written before the marks and only by claiming kinds. Others leave the node's
        // recorded size as it was, so that the next comparison still sees the difference.
        if (claiming) {
          auto recording = record_observed_size(file);
          auto recorded = co_await std::move(recording);
          if (!recorded) co_return std::unexpected(std::move(recorded).error());
        }
        // A file that was both moved and edited is marked as a move. The edit is not lost, as the
        // change below carries action Move together with the Modify flag.
        auto settling = mark_settled(file.repository, file.state, file.node_id(), file.settle,
                                     moved_from ? SettleAction::Move : SettleAction::Modify);
        auto settled = co_await std::move(settling);
        if (!settled) co_return std::unexpected(std::move(settled).error());
      }
      const NodeChangeState from = file.create_from_change_state(moved_from ? *moved_from : path);
      const NodeChangeState to = file.new_file_change_state(path);
      auto sending = add_change(from, to, sender, change::Flags::Modify, diff_options,
                                moved_from ? FileAction::Move : FileAction::Keep, file.states);
      auto sent = co_await std::move(sending);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      stats.changed.fetch_add(1);
      co_return Out();
    }
    case FileCompareResult::New: {
      const NodeChangeState from = NodeChangeState::invalid(file.repository, file.state, path);
      // Directories are only reported here. In scans that settle, new_entries adds the directory's
      // node itself and does not come this way.
      if (is_directory) {
        auto sending = send_direct(sender, from, file.new_directory_change_state(path), 0, FileAction::Add);
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent).error());
        stats.added.fetch_add(1);
        co_return Out();
      }
      if (is_settling_kind(kind)) {
        auto adding = add_new_node(file, path, false);
        auto added = co_await std::move(adding);
        if (!added) co_return std::unexpected(std::move(added).error());
        // The side is the node as it was added (File and DirtyAdd); the
        // change's flags are read from the node as the settling marks left it.
        NodeChangeState to = NodeChangeState::invalid(file.repository, file.state, path);
        to.mapping.node = *added;
        to.flags = static_cast<uint16_t>(NodeFlags::File | NodeFlags::DirtyAdd);
        auto sending = add_change(from, to, sender, 0, diff_options, FileAction::Add, file.states);
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent).error());
        stats.added.fetch_add(1);
        // The new id goes back to the caller, as it does after a type change. The other results
        // return nothing because the node at the path has not changed.
        co_return Out(*added);
      }
      auto sending = send_direct(sender, from, file.new_file_change_state(path), 0, FileAction::Add);
      auto sent = co_await std::move(sending);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      stats.added.fetch_add(1);
      co_return Out();
    }
    case FileCompareResult::FileReplacesDirectory: {
      auto replacing = emit_type_replacement(file, path, sender, diff_options, false);
      co_return co_await std::move(replacing);
    }
    case FileCompareResult::DirectoryReplacesFile: {
      auto replacing = emit_type_replacement(file, path, sender, diff_options, true);
      co_return co_await std::move(replacing);
    }
  }
  co_return Out();
}

// --- adds and deletes ---------------------------------------------------------------------------

StateResult<void> emit_add_node_single(const SharedContext& context, const SharedState& state, const RelativePath& path,
                                       uint32_t id, FilesystemDiffStats& stats, const ChangeSender& sender) {
  // The node is read here and not passed in, so marks set by the caller just before are part of
  // the reported flags. The change goes out through send_direct with no filter states involved,
  // and counts as one added entry.
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  auto sending =
      send_direct(sender, NodeChangeState::invalid(context, state, path), node_side(context, state, path, id, *record),
                  compute_change_flags(record->flags), FileAction::Add);
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent;
  stats.added.fetch_add(1);
  co_return Done{};
}

StateResult<void> emit_dirty_add_node_single(const SharedContext& context, const SharedState& state,
                                             const RelativePath& path, uint32_t id, const SettleOptions& settle,
                                             FilesystemDiffStats& stats, const ChangeSender& sender) {
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  // From Verify upwards in the numeric order of the kinds, a node that already has DirtyAdd is
  // reported without being marked again. Lower kinds mark it each time. The order of the ScanKind
  // values therefore matters here.
  if (!(settle.kind >= ScanKind::Verify && all(record->flags, NodeFlags::DirtyAdd))) {
    auto settling = mark_settled(context, state, id, settle, SettleAction::Add);
    auto settled = co_await std::move(settling);
    if (!settled) co_return settled;
  }
  auto emitting = emit_add_node_single(context, state, path, id, stats, sender);
  co_return co_await std::move(emitting);
}

StateResult<void> emit_unstaged_add(const FileDiffContext& file, const RelativePath& path, uint16_t filter_mode,
                                    FilesystemDiffStats& stats, const ChangeSender& sender) {
  // Handles a file that the target holds and the reference does not, so file.node must be set.
  // Content is not compared, because without a reference the whole file is an addition.
  const uint16_t flags = file.node->second.flags;
  // A node marked as moved is not a new file, so it is neither marked nor counted as an addition.
  if (all(flags, NodeFlags::DirtyMove)) co_return Done{};
  const bool claiming = is_claiming_kind(file.settle.kind);
  if (claiming) {
    auto recording = record_observed_size(file);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return recorded;
  }
  // Claiming kinds have staged marks to set even on a node that is already DirtyAdd. For the
  // others a second DirtyAdd would change nothing, so it is skipped.
  if (claiming || !all(flags, NodeFlags::DirtyAdd)) {
    auto settling = mark_settled(file.repository, file.state, file.node_id(), file.settle, SettleAction::Add);
    auto settled = co_await std::move(settling);
    if (!settled) co_return settled;
  }
  // Built after the marks are set, so that the reported side shows them.
  auto building = node_change_state(file.repository, file.state, path, file.node_id());
  NodeChangeState to = co_await std::move(building);
  const NodeChangeState from = NodeChangeState::invalid(file.repository, file.state, path);
  auto sending = add_change(from, to, sender, 0, filter_mode, FileAction::Add, file.states);
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent;
  stats.added.fetch_add(1);
  co_return Done{};
}

StateResult<void> emit_single_delete(const SharedContext& context, const SharedState& state, const RelativePath& path,
                                     uint32_t id, const ChangeSender& sender) {
  // Reads the node as the state holds it now. Callers that settle mark the node first, so that the
  // change flags are computed from the marked node. No counter is touched, deletions are not part
  // of the stats.
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  auto sending =
      send_direct(sender, node_side(context, state, path, id, *record), NodeChangeState::invalid(context, state, path),
                  compute_change_flags(record->flags), FileAction::Delete);
  co_return co_await std::move(sending);
}

using PendingDirs = std::vector<std::pair<uint32_t, RelativePath>>;

StateResult<void> flush_pending_dir_deletes(const SharedContext& context, const SharedState& state,
                                            PendingDirs& pending, const SettleOptions& settle,
                                            const ChangeSender& sender) {
  // The list is emptied before the first change goes out, so a directory is sent once even though
  // each later file in it flushes again. The order is outermost first: with a and a/b waiting, a
  // file a/b/f leads to a, a/b and then f.
  PendingDirs taken = std::exchange(pending, {});
  for (auto& [id, path] : taken) {
    if (is_settling_kind(settle.kind)) {
      auto settling = mark_settled(context, state, id, settle, SettleAction::Delete);
      auto settled = co_await std::move(settling);
      if (!settled) co_return settled;
    }
    auto emitting = emit_single_delete(context, state, path, id, sender);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return emitted;
  }
  co_return Done{};
}

// The values that stay the same through one deletion walk; the node, its path, its filter states
// and the waiting directories change with each level and are passed as arguments. Both walks below
// use it, the bottom-up one and the top-down one.
struct DeleteWalk {
  SharedContext context;
  SharedState state;
  uint16_t filter_mode = 0;
  SettleOptions settle;
  std::shared_ptr<const std::vector<LinkMountInfo>> link_mounts;
  ChangeSender sender;

  // Without a mount list the answer is no. Otherwise a directory that leads to a link mount must
  // not be deleted, as the mount would lose its parents.
  bool mounts_below(const RelativePath& path) const {
    return link_mounts && LinkMountInfo::any_under(*link_mounts, path);
  }
  // Each exclusion counts only when the scan's mode has its bit, so a mode of 0 excludes nothing.
  bool self_excluded(const FilterStates& states) const {
    return ((filter_mode & filter::FilterMode::Ignore) != 0 && states.ignore_excluded) ||
           ((filter_mode & kView) != 0 && states.view_excluded);
  }
};

// Claiming kinds, bottom-up: whether something at or below stays.
StateResult<bool> stage_absent_subtree(const DeleteWalk& walk, uint32_t id, uint16_t flags, const RelativePath& path,
                                       const FilterStates& states) {
  // A link stays, and the true travels upwards and keeps each directory above it. With d holding a
  // file f and a link l, f is deleted and d stays.
  if ((flags & NodeFlags::Link) != 0) co_return true;
  if ((flags & NodeFlags::File) != 0) {
    auto settling = mark_settled(walk.context, walk.state, id, walk.settle, SettleAction::Delete);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled).error());
    auto emitting = emit_single_delete(walk.context, walk.state, path, id, walk.sender);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return std::unexpected(std::move(emitted).error());
    co_return false;
  }
  bool kept = walk.mounts_below(path);
  bool any_child = false;
  const filter::Filter& filter = filter_of(walk.context);
  auto opening = StateNodeChildrenWithNameIterator::create(walk.state, walk.context, id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The children are copied out first, so the iterator is done before the recursion sets marks on
  // them.
  std::vector<std::tuple<uint32_t, uint16_t, RelativePath>> children;
  for (;;) {
    auto stepping = opened->next();
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(std::move(step).error());
    if (!*step) break;
    auto& [child, record, name] = **step;
    RelativePath child_path = path.join(name.text());
    { auto released = std::move(name); }
    children.emplace_back(child, record.flags, std::move(child_path));
  }
  for (auto& [child, child_flags, child_path] : children) {
    any_child = true;
    auto [child_states, excluded] = filter.child_excludes_tree(states, child_path, (child_flags & NodeFlags::File) == 0,
                                                               static_cast<uint8_t>(walk.filter_mode));
    // An excluded child is left alone together with what is below it, so its parents have to stay
    // too.
    if (excluded) {
      kept = true;
      continue;
    }
    auto recursing = stage_absent_subtree(walk, child, child_flags, child_path, child_states);
    auto recursed = co_await std::move(recursing);
    if (!recursed) co_return recursed;
    kept = kept || *recursed;
  }
  // The directory's own mark comes last, since only now is it known that nothing below remains.
  if (kept) co_return true;
  // An empty directory that is itself excluded gets no mark and no Delete, yet it does not hold
  // back its parents: the answer is false, the same as for a deleted one.
  if (!any_child && walk.self_excluded(states)) co_return false;
  auto settling = mark_settled(walk.context, walk.state, id, walk.settle, SettleAction::Delete);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  auto emitting = emit_single_delete(walk.context, walk.state, path, id, walk.sender);
  auto emitted = co_await std::move(emitting);
  if (!emitted) co_return std::unexpected(std::move(emitted).error());
  co_return false;
}

// Other kinds, top-down: a directory's Delete goes out just before the first
// Delete inside it. Whether anything was sent.
StateResult<bool> emit_filesystem_subtree_deletes(const DeleteWalk& walk, uint32_t id, uint16_t flags,
                                                  const RelativePath& path, const FilterStates& states,
                                                  PendingDirs& pending) {
  // The claiming walk answers whether something stays and this one the reverse, so its result is
  // turned round: true means that nothing at or below the node is kept.
  if (is_claiming_kind(walk.settle.kind)) {
    auto staging = stage_absent_subtree(walk, id, flags, path, states);
    auto kept = co_await std::move(staging);
    if (!kept) co_return kept;
    co_return !*kept;
  }
  if ((flags & NodeFlags::Link) != 0) co_return false;
  if ((flags & NodeFlags::File) != 0) {
    // The directories waiting above this file are sent before it, so a receiver sees the parent's
    // Delete ahead of the one inside it.
    auto flushing = flush_pending_dir_deletes(walk.context, walk.state, pending, walk.settle, walk.sender);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(std::move(flushed).error());
    if (is_settling_kind(walk.settle.kind)) {
      auto settling = mark_settled(walk.context, walk.state, id, walk.settle, SettleAction::Delete);
      auto settled = co_await std::move(settling);
      if (!settled) co_return std::unexpected(std::move(settled).error());
    }
    auto emitting = emit_single_delete(walk.context, walk.state, path, id, walk.sender);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return std::unexpected(std::move(emitted).error());
    co_return true;
  }
  const bool mounted = walk.mounts_below(path);
  // The place of this directory in the waiting list, kept so that its entry can be taken off again
  // if nothing in it is deleted. A directory with a link mount below is not put on the list,
  // because it stays.
  size_t position = pending.size();
  if (!mounted) pending.emplace_back(id, path);
  const filter::Filter& filter = filter_of(walk.context);
  auto opening = StateNodeChildrenWithNameIterator::create(walk.state, walk.context, id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::vector<std::tuple<uint32_t, uint16_t, RelativePath>> children;
  for (;;) {
    auto stepping = opened->next();
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(std::move(step).error());
    if (!*step) break;
    auto& [child, record, name] = **step;
    RelativePath child_path = path.join(name.text());
    { auto released = std::move(name); }
    children.emplace_back(child, record.flags, std::move(child_path));
  }
  bool emitted = false;
  for (auto& [child, child_flags, child_path] : children) {
    auto [child_states, excluded] = filter.child_excludes_tree(states, child_path, is_dir_flags(child_flags),
                                                               static_cast<uint8_t>(walk.filter_mode));
    if (excluded) continue;
    auto recursing = emit_filesystem_subtree_deletes(walk, child, child_flags, child_path, child_states, pending);
    auto recursed = co_await std::move(recursing);
    if (!recursed) co_return recursed;
    emitted = emitted || *recursed;
  }
  // A deletion below has already flushed the list, this directory included, so nothing is left to
  // send or to take back.
  if (emitted) co_return true;
  // The directory has children but none led to a Delete, or it is excluded itself, so it is not
  // reported. Cutting the list back to position removes its own entry and whatever came after it,
  // and keeps the parents waiting for a later child.
  if (!children.empty() || walk.self_excluded(states)) {
    if (!mounted && position < pending.size()) pending.resize(position);
    co_return false;
  }
  // A truly empty directory is a deletion of its own. The flush sends the waiting parents first
  // and then the directory.
  auto flushing = flush_pending_dir_deletes(walk.context, walk.state, pending, walk.settle, walk.sender);
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  co_return true;
}

StateResult<void> report_new_directory(const SharedContext& context, const SharedState& state, uint32_t id,
                                       const RelativePath& path, const SettleOptions& settle,
                                       FilesystemDiffStats& stats, const ChangeSender& sender) {
  // The change is sent before Dirty is set, so its side shows the node as the add marks left it.
  auto reporting = emit_dirty_add_node_single(context, state, path, id, settle, stats, sender);
  auto reported = co_await std::move(reporting);
  if (!reported) co_return reported;
  auto marking = state->node_mark_dirty(context, id, NodeFlags::Dirty, false);
  co_return co_await std::move(marking);
}

// --- the scan driver ----------------------------------------------------------------------------

StateResult<FilesystemDiffStats> diff_filesystem_subtree_impl(SharedDiffContext context);

// Two layers can fail: the task itself, which becomes an internal error, and the scan it ran,
// whose error is passed on as it is. Counters are added only when both went well.
std::expected<void, StateErrors> merge_task(std::expected<StatsResult, pa::JoinError>&& joined,
                                            FilesystemDiffStats& stats) {
  if (!joined) return std::unexpected(StateErrors::internal_with_context(std::move(joined).error(), "Task failure"));
  if (!*joined) return std::unexpected(std::move(*joined).error());
  stats.append(**joined);
  return {};
}

// Takes in the tasks that have finished without waiting for the rest. It goes on after an error so
// that the other finished results are collected too, and returns the first error met. Called after
// each dispatch, it lets a failure in a subtree stop the parent before the whole directory is
// done.
std::expected<void, StateErrors> reap_finished(JoinSet& tasks, FilesystemDiffStats& stats) {
  std::optional<StateErrors> first;
  while (auto done = tasks.try_join_next()) {
    auto merged = merge_task(std::move(*done), stats);
    if (!merged && !first) first.emplace(std::move(merged).error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// The permit belongs to this coroutine's frame and is given back when the scan is over. A scan
// drains its own tasks before it returns, so the permit covers the whole subtree.
StateResult<FilesystemDiffStats> run_with_permit(SharedDiffContext context, pa::Permit permit) {
  auto running = diff_filesystem_subtree_recurse(std::move(context));
  auto result = co_await std::move(running);
  (void)permit;
  co_return result;
}

StateResult<FilesystemDiffStats> new_excluded_directory(SharedDiffContext context, SharedContext repository,
                                                        SharedState state, uint32_t id) {
  // The scan comes before the report, the reverse of an ordinary new directory: only the number of
  // entries added below tells whether an excluded directory is worth keeping. Its node already
  // exists in the state, because the entries below need a parent.
  auto scanning = diff_filesystem_subtree_recurse(context);
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return scanned;
  // Without a queue for discards the directory could not be taken away again, so it is reported
  // even when nothing was added in it.
  if (!context->discards || scanned->added.load() != 0) {
    auto reporting =
        report_new_directory(repository, state, id, context->path, context->settle, *scanned, *context->sender);
    auto reported = co_await std::move(reporting);
    if (!reported) co_return std::unexpected(std::move(reported).error());
  } else {
    // Nothing below was added: an excluded, effectively empty directory does not stay.
    context->discards->queue(state, repository, {id});
  }
  co_return scanned;
}

StateResult<FilesystemDiffStats> run_new_excluded_with_permit(SharedDiffContext context, SharedContext repository,
                                                              SharedState state, uint32_t id, pa::Permit permit) {
  // Holds the permit until both the scan and the report or discard of the directory are done.
  auto running = new_excluded_directory(std::move(context), std::move(repository), std::move(state), id);
  auto result = co_await std::move(running);
  (void)permit;
  co_return result;
}

StateResult<void> dispatch(SharedDiffContext child, JoinSet& tasks, FilesystemDiffStats& stats) {
  // Nobody waits for a permit: without one the subtree is scanned right here. A parent keeps its
  // permit while it waits for its children, so waiting here could leave the tasks blocked on each
  // other; scanning in place always makes progress.
  if (auto permit = diff_filesystem_task_semaphore().try_acquire()) {
    // The current task locals go along with the task, so that code in it which looks up the
    // caller's context finds the same one.
    tasks.spawn(vorn_base::runtime::core_runtime(), run_with_permit(std::move(child), std::move(*permit)),
                pa::Locals::current());
  } else {
    auto scanning = diff_filesystem_subtree_recurse(std::move(child));
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(std::move(scanned).error());
    stats.append(*scanned);
  }
  co_return reap_finished(tasks, stats);
}

StateResult<void> dispatch_new_excluded(SharedDiffContext child, SharedContext repository, SharedState state,
                                        uint32_t id, JoinSet& tasks, FilesystemDiffStats& stats) {
  // The same choice as in dispatch. The repository, state and id are passed beside the child
  // context because they name the node to report or discard, which is the excluded directory
  // itself.
  if (auto permit = diff_filesystem_task_semaphore().try_acquire()) {
    tasks.spawn(
        vorn_base::runtime::core_runtime(),
        run_new_excluded_with_permit(std::move(child), std::move(repository), std::move(state), id, std::move(*permit)),
        pa::Locals::current());
  } else {
    auto scanning = new_excluded_directory(std::move(child), std::move(repository), std::move(state), id);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(std::move(scanned).error());
    stats.append(*scanned);
  }
  co_return reap_finished(tasks, stats);
}

StateResult<void> drain(JoinSet& tasks, FilesystemDiffStats& stats) {
  // Waits until the set is empty even after a failure, so no task of this scan is still sending
  // changes or setting marks when the scan returns. The first error is kept and later ones are
  // dropped.
  std::optional<StateErrors> first;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    auto merged = merge_task(std::move(*joined), stats);
    if (!merged && !first) first.emplace(std::move(merged).error());
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Done{};
}

// The scanned path is missing on disk (or holds an excluded entry of the other kind).
StateResult<FilesystemDiffStats> report_missing(const SharedDiffContext& context) {
  // No node means nothing is missing, and the root is not reported as deleted. A link node is left
  // alone too: its absence on disk is no deletion here.
  const uint32_t id = context->target.node;
  if (!names(id)) co_return FilesystemDiffStats{};
  auto reading = context->target.state->node(context->target.repository, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_link()) co_return FilesystemDiffStats{};
  // Only the view filter applies to a deletion. An ignore rule does not hide that a file held by
  // the target has gone.
  const auto view_only = static_cast<uint16_t>(context->filter_mode & kView);
  // With link mounts below, a single Delete for the path would take their parents along. The
  // delete walk goes through the nodes one by one and leaves out the directories that lead to a
  // mount.
  if (context->link_mounts && LinkMountInfo::any_under(*context->link_mounts, context->path)) {
    DeleteWalk walk{context->target.repository, context->target.state, view_only, context->settle,
                    context->link_mounts,       *context->sender};
    PendingDirs pending;
    auto deleting =
        emit_filesystem_subtree_deletes(walk, id, record->flags, context->path, context->emit_states, pending);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    co_return FilesystemDiffStats{};
  }
  // The plain case: one mark on the node itself and one Delete for the path. The stats stay at
  // zero because they have no counter for deletions.
  if (is_settling_kind(context->settle.kind)) {
    auto settling =
        mark_settled(context->target.repository, context->target.state, id, context->settle, SettleAction::Delete);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled).error());
  }
  const NodeChangeState from = node_side(context->target.repository, context->target.state, context->path, id, *record);
  const NodeChangeState to = NodeChangeState::invalid(context->target.repository, context->target.state, context->path);
  auto sending = add_change(from, to, *context->sender, 0, view_only, FileAction::Delete, context->emit_states);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return FilesystemDiffStats{};
}

// --- the directory walk ---------------------------------------------------------------------------

struct ListedEntry {
  DirectoryEntry entry;
  // Worked out once when the entry is filtered, and later handed down as the parent states for the
  // entries below it.
  FilterStates states;
};

// Left out by claiming scans alone, so a name such as a.txt~theirs can be reported by a status
// scan without being staged by accident. The test looks at the end of the name, is case-sensitive
// and covers directories as well.
bool skipped_in_claiming(std::string_view name) {
  return name.ends_with(".~vorntemp") || name.ends_with("~base") || name.ends_with("~theirs");
}

// The range of equal hashes in a sorted list.
std::pair<size_t, size_t> hash_range(const std::vector<StateNamedNode>& nodes, uint64_t hash) {
  // Binary search, so the list must be sorted by name_hash; the scan sorts both lists before it
  // builds the walk. The range is half-open and empty when the two indexes are equal. For hashes
  // 3, 5, 5, 9 a search for 5 gives 1 and 3, a search for 4 gives 1 and 1.
  auto lo = std::lower_bound(nodes.begin(), nodes.end(), hash,
                             [](const StateNamedNode& n, uint64_t h) { return n.name_hash < h; });
  auto hi =
      std::upper_bound(lo, nodes.end(), hash, [](uint64_t h, const StateNamedNode& n) { return h < n.name_hash; });
  return {static_cast<size_t>(lo - nodes.begin()), static_cast<size_t>(hi - nodes.begin())};
}

// Pairs one directory's entries on disk with the target's and the reference's nodes by name hash.
// Each object serves one run: entries with a node are handled at once, then the nodes that no
// entry claimed, then the entries that had no node. Subdirectories are handed to dispatch with a
// context of their own. The stats, tasks and drops belong to the caller and have to outlive the
// walk.
class DirectoryWalk {
 public:
  DirectoryWalk(SharedDiffContext context, std::vector<StateNamedNode> target, std::vector<StateNamedNode> reference,
                FilesystemDiffStats& stats, JoinSet& tasks, std::vector<uint32_t>& drops)
      : ctx_(std::move(context)),
        target_(std::move(target)),
        reference_(std::move(reference)),
        claimed_(target_.size(), false),
        stats_(stats),
        tasks_(tasks),
        drops_(drops),
        filter_(filter_of(ctx_->target.repository)),
        claiming_(is_claiming_kind(ctx_->settle.kind)),
        settling_(is_settling_kind(ctx_->settle.kind)),
        forced_(claiming_ && command_forces()) {}

  StateResult<void> run(DirectoryListing listing, std::filesystem::path absolute);

 private:
  const SharedContext& repo() const { return ctx_->target.repository; }
  const SharedState& state() const { return ctx_->target.state; }
  const ChangeSender& sender() const { return *ctx_->sender; }

  std::optional<size_t> claim(uint64_t hash);
  StateResult<void> paired(const ListedEntry& listed, size_t index);
  StateResult<void> matched_directory(const ListedEntry& listed, const RelativePath& path, uint32_t id,
                                      const NodeMatch& match, std::optional<std::pair<uint32_t, NodeMatch>> reference,
                                      uint8_t staged);
  StateResult<void> linked_directory(const ListedEntry& listed, const RelativePath& path, uint32_t id,
                                     std::optional<std::pair<uint32_t, NodeMatch>> reference, uint8_t staged);
  StateResult<void> missing_nodes();
  StateResult<void> new_entries();
  StateResult<std::optional<uint32_t>> tracked_child(const ListedEntry& listed);

  SharedDiffContext child_context(const RelativePath& path, uint32_t target_id, uint32_t reference_id,
                                  FilterStates emit_states, FilterStates tree_states) const;
  bool self_excluded(uint16_t node_flags, const FilterStates& states) const;

  // The order of the members matters: claimed_ takes its size from target_, filter_ and the kind
  // flags are read through ctx_, and forced_ uses claiming_. Moving a member would make the
  // constructor read one that is not set yet.
  SharedDiffContext ctx_;
  std::vector<StateNamedNode> target_;
  std::vector<StateNamedNode> reference_;
  // One flag per target node, at the same index as target_. What is still false after the listing
  // is missing on disk.
  std::vector<bool> claimed_;
  FilesystemDiffStats& stats_;
  JoinSet& tasks_;
  // Nodes to discard at the end. They are collected and not removed at once, so the ids in target_
  // stay valid while the walk runs.
  std::vector<uint32_t>& drops_;
  // Refers into the repository context, which ctx_ keeps alive.
  const filter::Filter& filter_;
  const bool claiming_;
  const bool settling_;
  const bool forced_;
  std::filesystem::path absolute_;
  std::vector<ListedEntry> new_entries_;
};

SharedDiffContext DirectoryWalk::child_context(const RelativePath& path, uint32_t target_id, uint32_t reference_id,
                                               FilterStates emit_states, FilterStates tree_states) const {
  // A copy, as the context is shared with tasks that may be running. Only the path, the node ids
  // and the filter states differ; sender, operation, mounts and discards are still shared with the
  // parent. The repository and state stay the parent's, so a caller that crosses into a link or
  // layer replaces them itself.
  auto child = std::make_shared<FilesystemDiffContext>(*ctx_);
  child->path = path;
  child->target.path = path;
  child->target.node = target_id;
  child->reference.path = path;
  child->reference.node = reference_id;
  child->emit_states = emit_states;
  child->tree_states = tree_states;
  return child;
}

bool DirectoryWalk::self_excluded(uint16_t node_flags, const FilterStates& states) const {
  // A staged node is not held to be excluded, as somebody has already chosen to keep it. New
  // entries pass flags of 0 and are judged by their states alone.
  if ((node_flags & NodeFlags::Staged) != 0) return false;
  return ((ctx_->filter_mode & filter::FilterMode::Ignore) != 0 && states.ignore_excluded) ||
         ((ctx_->filter_mode & kView) != 0 && states.view_excluded);
}

std::optional<size_t> DirectoryWalk::claim(uint64_t hash) {
  auto [lo, hi] = hash_range(target_, hash);
  if (lo == hi) return std::nullopt;
  // The search lands on the last node of the hash, which a scan that claims
  // nothing pairs with every entry of that hash.
  if (!claiming_) return hi - 1;
  // A claiming scan gives a node to at most one entry. Among several nodes of one hash, a staged
  // delete is taken only if no other is free: with node 7 staged for deletion and node 9 live, the
  // first entry gets 9 and a second one gets 7. A single node is taken whatever its marks. When
  // all are claimed the result is empty and the entry counts as new. The caller sets the claimed
  // flag.
  std::optional<size_t> fallback;
  for (size_t i = lo; i < hi; ++i) {
    if (claimed_[i]) continue;
    if (hi - lo == 1) return i;
    if (all(target_[i].flags, NodeFlags::StagedDelete)) {
      if (!fallback) fallback = i;
      continue;
    }
    return i;
  }
  return fallback;
}

StateResult<void> DirectoryWalk::run(DirectoryListing listing, std::filesystem::path absolute) {
  absolute_ = std::move(absolute);
  // Listings leave out symbolic links, so a tracked file replaced by a link
  // finds no entry and is reported deleted.
  //
  // The whole listing first: two entries that differ only by letter case
  // would pair with one node (or add two siblings of one name hash), so the
  // directory fails before anything of it is paired or added.
  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto reading = listing.next();
    auto read = co_await std::move(reading);
    if (!read) {
      // A name that is not text keeps its kind and the lossy name.
      co_return std::unexpected(forward_error_any<StateErrors>(std::move(read).error(), "Unusable directory entry"));
    }
    if (!*read) break;
    // Reserved names are dropped before the pairing, so they are neither added nor compared.
    if (is_reserved_node_name((*read)->name)) continue;
    if (claiming_ && skipped_in_claiming((*read)->name)) continue;
    entries.push_back(std::move(**read));
  }
  {
    // Sorts indexes and not the entries, so the loop below still runs in listing order. After
    // sorting, entries with equal hashes are neighbours, which saves comparing each pair.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return entries[a].name_hash < entries[b].name_hash; });
    for (size_t k = 1; k < order.size(); ++k) {
      const auto& a = entries[order[k - 1]];
      const auto& b = entries[order[k]];
      // The names are compared as well, since an equal hash alone does not prove that two names
      // are the same. Readme and README next to each other end the scan of this directory.
      if (a.name_hash == b.name_hash && util::path::to_lowercase(a.name) == util::path::to_lowercase(b.name)) {
        const RelativePath pa = ctx_->path.join(a.name);
        const RelativePath pb = ctx_->path.join(b.name);
        co_return std::unexpected(StateErrors(vorn_base::error::InvalidPath{
            fmt::format("{} and {} name entries that differ only by letter case", pa.as_str(), pb.as_str())}));
      }
    }
  }
  for (auto& entry : entries) {
    const RelativePath path = ctx_->path.join(entry.name);
    const bool is_dir = entry.info.kind == FileInfo::Kind::Directory;
    auto index = claim(entry.name_hash);
    // The tracked exemption: an excluded entry that the target tracks is still scanned.
    uint16_t mode = ctx_->filter_mode & static_cast<uint16_t>(~kTrackedBit);
    // The filter is asked first without the exemption, and the state only when the entry is
    // excluded and has a node. For the common entry that passes the filter this saves the lookup.
    if (filter_.child_excludes_tree(ctx_->emit_states, path, is_dir, static_cast<uint8_t>(mode)).second && index) {
      auto asking = state()->tracks_as(repo(), target_[*index].id, target_[*index].flags, is_dir);
      auto tracked = co_await std::move(asking);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      if (*tracked) mode |= kTrackedBit;
    }
    auto [states, excluded] = filter_.child_emit_excludes(ctx_->emit_states, path, is_dir, static_cast<uint8_t>(mode));
    // The entry's node is not claimed in this case. It turns up again in missing_nodes, where the
    // same filter is asked about the node itself before anything is called deleted.
    if (excluded) continue;
    ListedEntry listed{std::move(entry), states};
    if (!index) {
      new_entries_.push_back(std::move(listed));
      continue;
    }
    // Set before the pair is handled, so an entry that is skipped further on still keeps its node
    // from being reported as missing.
    claimed_[*index] = true;
    auto handling = paired(listed, *index);
    auto handled = co_await std::move(handling);
    if (!handled) co_return handled;
  }
  // Must come after the loop, because only then has each entry had its chance to claim a node. New
  // entries follow last, so the nodes they add cannot be mistaken for missing ones.
  auto missing = missing_nodes();
  auto missed = co_await std::move(missing);
  if (!missed) co_return missed;
  auto adding = new_entries();
  auto added = co_await std::move(adding);
  if (!added) co_return added;
  co_return Done{};
}

StateResult<void> DirectoryWalk::paired(const ListedEntry& listed, size_t index) {
  const DirectoryEntry& entry = listed.entry;
  const RelativePath path = ctx_->path.join(entry.name);
  const bool entry_dir = entry.info.kind == FileInfo::Kind::Directory;
  const uint32_t id = target_[index].id;
  std::optional<std::pair<uint32_t, NodeMatch>> reference;
  if (ctx_->reference.state) {
    // The reference is paired by hash too, taking the last node of the range. No entry claims a
    // reference node, so two entries could in principle meet the same one.
    auto [lo, hi] = hash_range(reference_, entry.name_hash);
    if (lo != hi) {
      auto matching = get_node_match(ctx_->reference.state, ctx_->reference.repository, entry.name, ctx_->path,
                                     reference_[hi - 1].id);
      auto matched = co_await std::move(matching);
      if (!matched) co_return std::unexpected(std::move(matched).error());
      reference.emplace(reference_[hi - 1].id, std::move(*matched));
    }
  }
  auto matching = get_node_match(state(), repo(), entry.name, ctx_->path, id);
  auto matched = co_await std::move(matching);
  if (!matched) co_return std::unexpected(std::move(matched).error());
  // Nothing is reported for a node whose name does not match usably. It is claimed already, so it
  // does not count as deleted either.
  if (matched->kind == NodeMatch::Kind::InvalidName) co_return Done{};
  const NodeMatch& match = *matched;
  const uint16_t flags = match.node.flags;
  const bool agree = types_agree(flags, entry_dir ? 0 : NodeFlags::File, entry_dir);
  // The answer of staged_entry: 0 compares as usual, 1 insists on a change even if the content is
  // equal, 2 is staged already and needs nothing, 3 means a staged delete was withdrawn and the
  // path is reported as added. Outside claiming scans it stays 0.
  uint8_t staged = 0;
  if (agree && claiming_) {
    auto asking = staged_entry(repo(), state(), flags, id, ctx_->settle, forced_);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    staged = *answer;
  }
  FileDiffContext file{.repository = repo(),
                       .state = state(),
                       .node = std::pair{id, match.node},
                       .info = entry.info,
                       .states = listed.states,
                       .settle = ctx_->settle,
                       .parent = names(ctx_->target.node) || ctx_->target.node == 0
                                     ? std::optional<uint32_t>(ctx_->target.node)
                                     : std::nullopt,
                       .insist = staged == 1};
  if (agree && match.node.is_file()) {
    if (staged == 2) co_return Done{};
    if (staged == 3) {
      auto emitting = emit_add_node_single(repo(), state(), path, id, stats_, sender());
      co_return co_await std::move(emitting);
    }
    // The target has the file and the reference does not, so it is an addition that has not been
    // reported as settled yet. This holds for each file when the scan has no reference at all.
    if (settling_ && !reference) {
      auto emitting = emit_unstaged_add(file, path, ctx_->filter_mode, stats_, sender());
      co_return co_await std::move(emitting);
    }
    std::optional<Node> reference_node;
    if (reference) reference_node = reference->second.node;
    auto comparing = compare_single_file_against_state(match.node, reference_node, entry.info, path, repo(),
                                                       ctx_->operation, stats_);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return std::unexpected(std::move(compared).error());
    // stored_path is set when the node is kept under another path than the one found on disk. It
    // is what turns an equal file into a move.
    auto handling = handle_single_file_compare_result(*compared, false, file, path, match.stored_path, sender(), stats_,
                                                      ctx_->filter_mode);
    auto handled = co_await std::move(handling);
    if (!handled) co_return std::unexpected(std::move(handled).error());
    co_return Done{};
  }
  if (agree && match.node.is_link()) {
    auto linking = linked_directory(listed, path, id, std::move(reference), staged);
    co_return co_await std::move(linking);
  }
  if (agree) {
    auto matching_dir = matched_directory(listed, path, id, match, std::move(reference), staged);
    co_return co_await std::move(matching_dir);
  }
  // The kinds disagree: the old node goes, what is on disk comes.
  auto handling = handle_single_file_compare_result(
      entry_dir ? FileCompareResult::DirectoryReplacesFile : FileCompareResult::FileReplacesDirectory, entry_dir, file,
      path, std::nullopt, sender(), stats_, ctx_->filter_mode);
  auto standing = co_await std::move(handling);
  if (!standing) co_return std::unexpected(std::move(standing).error());
  if (!entry_dir) co_return Done{};
  // No node stands for the new directory. A settling scan ends here. A reporting scan goes on into
  // it, unless it is the root of a repository of its own, whose content is not this one's.
  if (!*standing) {
    if (settling_) co_return Done{};
    auto asking = is_nested_repository_root(absolute_, entry.name);
    if (co_await std::move(asking)) co_return Done{};
  }
  // A reference that is a file has no children to compare with, so the descent gets none.
  const uint32_t reference_id = reference && !reference->second.node.is_file() ? reference->first : NO_NODE;
  const auto tree_states =
      filter_.child_excludes_tree(ctx_->tree_states, path, true, static_cast<uint8_t>(ctx_->filter_mode)).first;
  // With NO_NODE as the target, the target list of the child scan is empty and what it finds is
  // reported as new.
  auto dispatching = dispatch(
      child_context(path, standing->value_or(NO_NODE), reference_id, listed.states, tree_states), tasks_, stats_);
  co_return co_await std::move(dispatching);
}

StateResult<void> DirectoryWalk::matched_directory(const ListedEntry& listed, const RelativePath& path, uint32_t id,
                                                   const NodeMatch& match,
                                                   std::optional<std::pair<uint32_t, NodeMatch>> reference,
                                                   uint8_t staged) {
  bool excluded = false;
  // A directory with no counterpart in the reference is treated like a newly found one: a nested
  // repository is left out, and an excluded directory waits for what its scan finds. With a
  // reference the directory is already established and excluded stays false.
  if (settling_ && !reference) {
    auto asking = is_nested_repository_root(absolute_, listed.entry.name);
    if (co_await std::move(asking)) co_return Done{};
    excluded = self_excluded(match.node.flags, listed.states);
  }
  // The reports use the path as the node spells it, which may differ from the name on disk.
  const RelativePath node_path = match.path(listed.entry.name, ctx_->path);
  // Already staged, so nothing is sent for the directory itself. The descent below still takes
  // place, as its files may have changed since.
  if (staged == 2) {
  } else if (staged == 3) {
    auto emitting = emit_add_node_single(repo(), state(), node_path, id, stats_, sender());
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return emitted;
  } else if (settling_ && !reference) {
    // An excluded directory is not reported yet; new_excluded_directory does so after its scan, if
    // something in it was added.
    if (!excluded) {
      auto emitting = emit_dirty_add_node_single(repo(), state(), node_path, id, ctx_->settle, stats_, sender());
      auto emitted = co_await std::move(emitting);
      if (!emitted) co_return emitted;
    }
  } else if (match.stored_path) {
    // A moved directory carries the Modify flag only when its address or mode differs from the
    // reference. The test needs a reference; without one the move is sent plain.
    const bool differs = reference && (reference->second.node.address != match.node.address ||
                                       reference->second.node.mode != match.node.mode);
    const NodeChangeState from = node_side(repo(), state(), *match.stored_path, id, match.node);
    NodeChangeState to = NodeChangeState::invalid(repo(), state(), path);
    to.observed = listed.entry.info;
    auto sending = add_change(from, to, sender(), differs ? change::Flags::Modify : 0, ctx_->filter_mode,
                              FileAction::Move, listed.states);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  } else if (staged == 1) {
    // The directory is marked and reported although its own entry shows no difference, which is
    // what a forced or merging stage asks for.
    auto settling = mark_settled(repo(), state(), id, ctx_->settle, SettleAction::Modify);
    auto settled = co_await std::move(settling);
    if (!settled) co_return settled;
    const NodeChangeState from = node_side(repo(), state(), path, id, match.node);
    const NodeChangeState to = NodeChangeState::invalid(repo(), state(), path);
    auto sending =
        add_change(from, to, sender(), change::Flags::Modify, ctx_->filter_mode, FileAction::Keep, listed.states);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  const auto tree_states =
      filter_.child_excludes_tree(ctx_->tree_states, path, true, static_cast<uint8_t>(ctx_->filter_mode)).first;
  uint32_t reference_id = reference ? reference->first : NO_NODE;
  auto child = child_context(path, id, reference_id, listed.states, tree_states);
  if (reference && reference->second.node.is_link()) {
    // The reference side of the descent is the linked repository the reference link pins.
    auto finding = ctx_->reference.state->find_node_link(ctx_->reference.repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    auto resolving = node::NodeLink::resolve(*found, ctx_->reference.repository, ctx_->reference.state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    auto mutable_child = std::make_shared<FilesystemDiffContext>(*child);
    mutable_child->reference.repository = resolved->first;
    mutable_child->reference.state = resolved->second;
    mutable_child->reference.node = found->node;
    child = std::move(mutable_child);
  }
  // Scanned first and reported or discarded after it. The ordinary path has sent its report by now
  // and only descends.
  if (excluded) {
    auto dispatching = dispatch_new_excluded(std::move(child), repo(), state(), id, tasks_, stats_);
    co_return co_await std::move(dispatching);
  }
  auto dispatching = dispatch(std::move(child), tasks_, stats_);
  co_return co_await std::move(dispatching);
}

StateResult<void> DirectoryWalk::linked_directory(const ListedEntry& listed, const RelativePath& path, uint32_t id,
                                                  std::optional<std::pair<uint32_t, NodeMatch>> reference,
                                                  uint8_t staged) {
  if (staged == 3) {
    auto emitting = emit_add_node_single(repo(), state(), path, id, stats_, sender());
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return emitted;
  }
  // The descent goes on in the linked repository: the link is resolved to a repository, a state
  // and a node there, and the child scan works on those while the path on disk stays the same.
  auto finding = state()->find_node_link(repo(), std::string(path.as_str()));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto resolving = node::NodeLink::resolve(*found, repo(), state());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  auto child = std::make_shared<FilesystemDiffContext>(*ctx_);
  child->path = path;
  child->target =
      NodeMapping{.repository = resolved->first, .state = resolved->second, .path = path, .node = found->node};
  // The linked target doubles as its own reference, so without an older link to compare with, the
  // files on disk are held against what the link pins now. If the reference has a link at this
  // path too, the block below puts in what that one pinned.
  child->reference = child->target;
  if (reference && reference->second.node.is_link() && ctx_->reference.state) {
    auto ref_finding = ctx_->reference.state->find_node_link(ctx_->reference.repository, std::string(path.as_str()));
    auto ref_found = co_await std::move(ref_finding);
    if (!ref_found) co_return std::unexpected(std::move(ref_found).error());
    auto ref_resolving = node::NodeLink::resolve(*ref_found, ctx_->reference.repository, ctx_->reference.state);
    auto ref_resolved = co_await std::move(ref_resolving);
    if (!ref_resolved) co_return std::unexpected(std::move(ref_resolved).error());
    child->reference = NodeMapping{
        .repository = ref_resolved->first, .state = ref_resolved->second, .path = path, .node = ref_found->node};
  }
  child->emit_states = listed.states;
  child->tree_states =
      filter_.child_excludes_tree(ctx_->tree_states, path, true, static_cast<uint8_t>(ctx_->filter_mode)).first;
  std::vector<std::tuple<SharedState, SharedContext, uint32_t>> sides{
      {child->target.state, child->target.repository, child->target.node}};
  // With one shared state a second collection would give the same mounts twice.
  if (child->reference.state != child->target.state) {
    sides.emplace_back(child->reference.state, child->reference.repository, child->reference.node);
  }
  // The mounts are collected anew because the linked repository has links of its own; the parent's
  // list says nothing about them.
  auto collecting = collect_link_mounts(std::move(sides), path);
  auto mounts = co_await std::move(collecting);
  if (!mounts) co_return std::unexpected(std::move(mounts).error());
  child->link_mounts = std::make_shared<const std::vector<LinkMountInfo>>(std::move(*mounts));
  auto dispatching = dispatch(std::move(child), tasks_, stats_);
  co_return co_await std::move(dispatching);
}

StateResult<void> DirectoryWalk::missing_nodes() {
  for (size_t i = 0; i < target_.size(); ++i) {
    if (claimed_[i]) continue;
    const uint32_t id = target_[i].id;
    // Reads the name together with the node, since the path is built from the node's own name.
    // There is no entry on disk to take it from.
    auto reading = state()->node_and_name_or_skip(repo(), id);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read).error());
    if (!*read) continue;  // discarded or unnamed
    const Node record = (*read)->first;
    const RelativePath path = ctx_->path.join((*read)->second.text());
    { auto released = std::move(*read); }
    const bool dir = record.is_directory();
    // The tracked bit is taken out, so a vanished node gets no exemption: if its path is excluded,
    // its absence is not reported as a deletion.
    auto [states, excluded] = filter_.child_emit_excludes(ctx_->emit_states, path, dir,
                                                          static_cast<uint8_t>(ctx_->filter_mode & ~kTrackedBit));
    if (excluded) {
      // Concerns excluded nodes that a former scan added: of the bits selected by the mask,
      // DirtyAdd must be the only one set. Such a node can go if dropping it leaves nothing
      // behind.
      if (settling_ && (record.flags & 0x58) == NodeFlags::DirtyAdd) {
        auto base_reading = state()->revision();
        // The state's base revision is what the node is checked against. A zero revision has
        // nothing stored to load, so an empty state takes its place.
        SharedState committed = State::new_empty();
        if (!base_reading.is_zero()) {
          auto loading = State::deserialize(repo(), base_reading);
          auto loaded = co_await std::move(loading);
          if (!loaded)
            co_return std::unexpected(
                forward_error_any<StateErrors>(std::move(loaded).error(), "Failed to check a filtered node"));
          committed = std::move(*loaded);
        }
        auto asking = stage::drops_cleanly(committed, state(), repo(), record, id);
        auto drops = co_await std::move(asking);
        if (!drops)
          co_return std::unexpected(
              forward_error_any<StateErrors>(std::move(drops).error(), "Failed to check a filtered node"));
        if (*drops) drops_.push_back(id);
      }
      continue;
    }
    const bool in_reference = [&] {
      auto [lo, hi] = hash_range(reference_, target_[i].name_hash);
      return lo != hi;
    }();
    // Gone from disk and staged as deleted already, so the two agree and a claiming scan has
    // nothing to add.
    if (all(record.flags, NodeFlags::StagedDelete) && claiming_) continue;
    // A directory the reference does not know was added after it and has vanished again. It is
    // dropped without a Delete, because seen from the reference it was never there. Files get the
    // same treatment further down.
    if (settling_ && dir && !in_reference) {
      drops_.push_back(id);
      continue;
    }
    if (record.is_link()) continue;
    if (record.is_file()) {
      if (settling_ && !in_reference) {
        drops_.push_back(id);
        continue;
      }
      if (settling_) {
        auto settling = mark_settled(repo(), state(), id, ctx_->settle, SettleAction::Delete);
        auto settled = co_await std::move(settling);
        if (!settled) co_return settled;
      }
      const NodeChangeState from = node_side(repo(), state(), path, id, record);
      const NodeChangeState to = NodeChangeState::invalid(repo(), state(), path);
      // As in report_missing, the ignore rules have no say over a deletion; only the view bit is
      // passed on.
      auto sending = add_change(from, to, sender(), 0, static_cast<uint16_t>(ctx_->filter_mode & kView),
                                FileAction::Delete, states);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
      continue;
    }
    // Directories need the walk over their nodes, as excluded entries or link mounts inside may
    // keep them. The waiting list is new for each one, so nothing is carried over to the next
    // missing directory.
    DeleteWalk walk{repo(), state(), ctx_->filter_mode, ctx_->settle, ctx_->link_mounts, sender()};
    PendingDirs pending;
    auto deleting = emit_filesystem_subtree_deletes(walk, id, record.flags, path, states, pending);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
  }
  co_return Done{};
}

StateResult<std::optional<uint32_t>> DirectoryWalk::tracked_child(const ListedEntry& listed) {
  using Out = std::optional<uint32_t>;
  const uint64_t hash = listed.entry.name_hash;
  auto [lo, hi] = hash_range(reference_, hash);
  // No reference node of this hash means the entry is untracked.
  if (lo == hi) co_return Out();
  size_t same_hash_entries = 0;
  for (const auto& other : new_entries_) same_hash_entries += other.entry.name_hash == hash ? 1 : 0;
  std::optional<uint32_t> candidate;
  // One node and one entry of the hash: they belong together even if the spelling differs, and the
  // name need not be read.
  if (hi - lo == 1 && same_hash_entries == 1) {
    candidate = reference_[lo].id;
  } else {
    // Otherwise the exact name decides. With nodes README and Readme and an entry Readme, the
    // second node is taken. If no name fits, a lone entry falls back to the first node, while
    // several entries stay unmatched, as a choice between them would be arbitrary.
    for (size_t i = lo; i < hi && !candidate; ++i) {
      auto naming = ctx_->reference.state->node_name_clone_or_skip(ctx_->reference.repository, reference_[i].id);
      auto name = co_await std::move(naming);
      if (!name) co_return std::unexpected(std::move(name).error());
      if (*name && **name == listed.entry.name) candidate = reference_[i].id;
    }
    if (!candidate && same_hash_entries == 1) candidate = reference_[lo].id;
  }
  // When the reference itself is a file or link, collect_node_list returns that node as the only
  // item. It is not a child of the directory and must not be matched to one.
  if (!candidate || *candidate == ctx_->reference.node) co_return Out();
  auto reading = ctx_->reference.state->node(ctx_->reference.repository, *candidate);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  const bool entry_dir = listed.entry.info.kind == FileInfo::Kind::Directory;
  // A tracked file does not stand for a directory of the same name, nor the other way round.
  if (!types_agree(record->flags, entry_dir ? 0 : NodeFlags::File, entry_dir)) co_return Out();
  co_return candidate;
}

StateResult<void> DirectoryWalk::new_entries() {
  const uint8_t kind = ctx_->settle.kind;
  // Ordered by hash, so the outcome does not hang on the order in which the file system lists its
  // entries.
  if (kind == ScanKind::Realize && new_entries_.size() >= 2) {
    std::sort(new_entries_.begin(), new_entries_.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.entry.name_hash < b.entry.name_hash; });
  }
  for (const auto& listed : new_entries_) {
    uint32_t reference_id = NO_NODE;
    if (kind == ScanKind::Realize) {
      // This kind looks only at entries the reference tracks. Without a reference there are none,
      // and an untracked entry is passed over without a report.
      if (!ctx_->reference.state) continue;
      auto finding = tracked_child(listed);
      auto found = co_await std::move(finding);
      if (!found) co_return std::unexpected(std::move(found).error());
      if (!*found) continue;
      reference_id = **found;
    }
    const RelativePath path = ctx_->path.join(listed.entry.name);
    FileDiffContext file{
        .repository = repo(),
        .state = state(),
        .node = std::nullopt,
        .info = listed.entry.info,
        .states = listed.states,
        .settle = ctx_->settle,
        .parent = ctx_->target.node != NO_NODE ? std::optional<uint32_t>(ctx_->target.node) : std::nullopt,
        .insist = false};
    if (listed.entry.info.kind != FileInfo::Kind::Directory) {
      auto handling = handle_single_file_compare_result(FileCompareResult::New, false, file, path, std::nullopt,
                                                        sender(), stats_, ctx_->filter_mode);
      auto handled = co_await std::move(handling);
      if (!handled) co_return std::unexpected(std::move(handled).error());
      continue;
    }
    // The directory is the place of a link mount and not new content. Paths are compared in lower
    // case, so a different spelling on disk is still recognised.
    if (ctx_->link_mounts &&
        std::any_of(ctx_->link_mounts->begin(), ctx_->link_mounts->end(),
                    [&](const LinkMountInfo& m) { return m.path.as_lowercase_str() == path.as_lowercase_str(); })) {
      continue;
    }
    if (ctx_->layer_mounts) {
      const LayerMountInfo* layer = nullptr;
      // The search does not stop at the first hit, so of two layers with the same target path the
      // later one counts. The comparison is exact, unlike the one for link mounts.
      for (const auto& mount : *ctx_->layer_mounts) {
        if (mount.target_path == path.as_str()) layer = &mount;
      }
      if (layer) {
        // A layer's content belongs to another repository, so a claiming scan leaves it out and
        // does not stage it here.
        if (claiming_) continue;
        // The layer's source node serves as both target and reference, and the repository and
        // state are switched to the layer's below. Files in it are compared with the layer and not
        // reported as new.
        auto child = child_context(
            path, layer->source_node, layer->source_node, listed.states,
            filter_.child_excludes_tree(ctx_->tree_states, path, true, static_cast<uint8_t>(ctx_->filter_mode)).first);
        auto layered = std::make_shared<FilesystemDiffContext>(*child);
        layered->target.repository = layered->reference.repository = layer->context;
        layered->target.state = layered->reference.state = layer->state;
        auto dispatching = dispatch(std::move(layered), tasks_, stats_);
        auto dispatched = co_await std::move(dispatching);
        if (!dispatched) co_return dispatched;
        continue;
      }
    }
    // The root of another repository is not descended into and not reported.
    auto asking = is_nested_repository_root(absolute_, listed.entry.name);
    if (co_await std::move(asking)) continue;
    const auto tree_states =
        filter_.child_excludes_tree(ctx_->tree_states, path, true, static_cast<uint8_t>(ctx_->filter_mode)).first;
    if (settling_) {
      // The node is added before the descent, because the entries below need its id as their
      // parent.
      Node fresh;
      fresh.flags = NodeFlags::DirtyAdd;
      fresh.name_hash = listed.entry.name_hash;
      // Without a target node the directory goes below the root, which has id 0.
      const uint32_t parent = ctx_->target.node == NO_NODE ? 0 : ctx_->target.node;
      auto adding = state()->node_add(repo(), listed.entry.name, fresh, parent);
      auto added = co_await std::move(adding);
      if (!added)
        co_return std::unexpected(
            forward_error_any<StateErrors>(std::move(added).error(), "scan add: failed to add new directory node"));
      // The node was created a moment ago and has no staged bits, so flags of 0 are passed and the
      // states alone decide.
      const bool excluded = self_excluded(0, listed.states);
      auto child = child_context(path, *added, NO_NODE, listed.states, tree_states);
      if (excluded) {
        auto dispatching = dispatch_new_excluded(std::move(child), repo(), state(), *added, tasks_, stats_);
        auto dispatched = co_await std::move(dispatching);
        if (!dispatched) co_return dispatched;
        continue;
      }
      // The directory is reported before its content is scanned, so its Add is sent ahead of those
      // inside it.
      auto reporting = report_new_directory(repo(), state(), *added, path, ctx_->settle, stats_, sender());
      auto reported = co_await std::move(reporting);
      if (!reported) co_return reported;
      auto dispatching = dispatch(std::move(child), tasks_, stats_);
      auto dispatched = co_await std::move(dispatching);
      if (!dispatched) co_return dispatched;
      continue;
    }
    // Nothing is added to the state in a scan that does not settle, so the child has no target
    // node. The directory's own Add follows the dispatch; if the child runs as a task, their
    // changes may reach the stream in either order.
    auto dispatching = dispatch(child_context(path, NO_NODE, reference_id, listed.states, tree_states), tasks_, stats_);
    auto dispatched = co_await std::move(dispatching);
    if (!dispatched) co_return dispatched;
    auto handling = handle_single_file_compare_result(FileCompareResult::New, true, file, path, std::nullopt, sender(),
                                                      stats_, ctx_->filter_mode);
    auto handled = co_await std::move(handling);
    if (!handled) co_return std::unexpected(std::move(handled).error());
  }
  co_return Done{};
}

// --- one directory or the scan's root -------------------------------------------------------------

StateResult<FilesystemDiffStats> diff_filesystem_subtree_impl(SharedDiffContext context) {
  // Scans one path: it lists the path, applies the filter unless it is the root, and then walks a
  // directory, compares a single file or reports a missing node. The reference stays valid because
  // the coroutine holds the context by value.
  const SharedContext& repo = context->target.repository;
  auto root = repo->require_path();
  if (!root) co_return std::unexpected(StateErrors(vorn_base::error::InvalidArguments{root.error()}));
  auto placed = context->path.to_absolute_path(*root);
  if (!placed) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(placed).error(), "placing the walked directory below the root"));
  }
  auto listing = fs::os::list_path(*placed);
  auto listed = co_await std::move(listing);
  if (!listed)
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(listed).error(), "Failed to list the path"));
  const filter::Filter& filter = filter_of(repo);
  const bool settling = is_settling_kind(context->settle.kind);
  // If neither of the two holds, the path was not found as something that can be scanned and is
  // treated as missing.
  const bool is_directory = std::holds_alternative<vorn_io::dir::DirStream>(*listed);
  const bool is_file = std::holds_alternative<fs::os::FileListItem>(*listed);

  std::optional<Node> target_node;
  if (context->target.node != NO_NODE) {
    auto reading = context->target.state->try_node(repo, context->target.node);
    target_node = co_await std::move(reading);
  }
  FilterStates states = context->emit_states;
  if (!context->path.is_root()) {
    const uint16_t base_mode = context->filter_mode & static_cast<uint16_t>(~kTrackedBit);
    // The closure is a coroutine that captures by reference, so it has to stay a named local that
    // outlives each await on it. It gives the filter mode with the tracked bit set if the target
    // tracks the path as the kind asked for.
    auto tracked_mode = [&](bool as_dir) -> boost::asio::awaitable<std::expected<uint16_t, StateErrors>> {
      uint16_t mode = base_mode;
      if (target_node && names(context->target.node)) {
        auto asking = context->target.state->tracks_as(repo, context->target.node, target_node->flags, as_dir);
        auto tracked = co_await std::move(asking);
        if (!tracked) co_return std::unexpected(std::move(tracked).error());
        if (*tracked) mode |= kTrackedBit;
      }
      co_return mode;
    };
    const bool missing = !is_directory && !is_file;
    // A missing path has no kind on disk, so the node's kind is used for the filter. Without a
    // node it is taken for a directory.
    const bool as_dir = missing ? !(target_node && target_node->is_file()) : is_directory;
    auto moding = tracked_mode(as_dir);
    auto mode = co_await std::move(moding);
    if (!mode) co_return std::unexpected(std::move(mode).error());
    if (missing) {
      if (filter.child_emit_excludes(context->emit_states, context->path, as_dir, static_cast<uint8_t>(*mode)).second) {
        co_return FilesystemDiffStats{};
      }
      auto reporting = report_missing(context);
      co_return co_await std::move(reporting);
    }
    // Two steps: the plain filter first, and only for an excluded path the one that knows the
    // tracked exemption. The states kept are those of the test that decided.
    auto [tree_states, tree_excluded] =
        filter.child_excludes_tree(context->emit_states, context->path, as_dir, static_cast<uint8_t>(base_mode));
    bool excluded = tree_excluded;
    states = tree_states;
    if (excluded) {
      auto [emit_states, emit_excluded] =
          filter.child_emit_excludes(context->emit_states, context->path, as_dir, static_cast<uint8_t>(*mode));
      excluded = emit_excluded;
      states = emit_states;
    }
    if (excluded) {
      // The entry on disk is excluded, but the target may hold a node of the other kind that is
      // not. An ignored directory build in the place of a tracked file build means that the file
      // has gone, so the node is reported missing. With no node, or one of the same kind, there is
      // nothing to say.
      auto other_moding = tracked_mode(!as_dir);
      auto other_mode = co_await std::move(other_moding);
      if (!other_mode) co_return std::unexpected(std::move(other_mode).error());
      const bool other_excluded =
          filter.child_excludes_tree(context->emit_states, context->path, !as_dir, static_cast<uint8_t>(*other_mode))
              .second;
      if (other_excluded || !target_node || target_node->is_file() == is_file) co_return FilesystemDiffStats{};
      auto reporting = report_missing(context);
      co_return co_await std::move(reporting);
    }
  } else if (!is_directory) {
    // The scan's root is missing or not a directory. With target node 0 report_missing answers
    // with empty stats, so a lost root does not turn into the deletion of everything.
    auto reporting = report_missing(context);
    co_return co_await std::move(reporting);
  }

  FilesystemDiffStats stats;
  JoinSet tasks;
  std::vector<uint32_t> drops;
  // An error is kept here and not returned at once, because the tasks started by the walk have to
  // be drained first.
  std::optional<StateErrors> failure;
  if (is_directory) {
    uint32_t target_id = context->target.node;
    // A settling scan may start at a directory the state does not know yet. The chain of nodes
    // down to it is created first, so that what is found has a parent.
    if (settling && target_id == NO_NODE && !context->path.is_root()) {
      auto ensuring = ensure_scan_dir_chain(repo, context->target.state, 0, context->path.as_str());
      auto ensured = co_await std::move(ensuring);
      if (!ensured) co_return std::unexpected(std::move(ensured).error());
      target_id = *ensured;
    }
    auto scan_context = context;
    // The context may be shared, so the new id goes into a copy.
    if (target_id != context->target.node) {
      auto changed = std::make_shared<FilesystemDiffContext>(*context);
      changed->target.node = target_id;
      scan_context = std::move(changed);
    }
    // Claiming scans need the staged deletes in the list: an entry that exists again is paired
    // with its deleted node, and staged_entry then withdraws the deletion. The reference list is
    // read without them.
    auto target_collecting = collect_node_list(scan_context->target, is_claiming_kind(context->settle.kind));
    auto target_list = co_await std::move(target_collecting);
    if (!target_list) co_return std::unexpected(std::move(target_list).error());
    std::vector<StateNamedNode> reference_list;
    if (scan_context->reference.state) {
      auto reference_collecting = collect_node_list(scan_context->reference, false);
      auto collected = co_await std::move(reference_collecting);
      if (!collected) co_return std::unexpected(std::move(collected).error());
      reference_list = std::move(*collected);
    }
    // hash_range searches both lists by halves, so they must be sorted before the walk takes them.
    named_node_sort(*target_list);
    named_node_sort(reference_list);
    DirectoryWalk walk(scan_context, std::move(*target_list), std::move(reference_list), stats, tasks, drops);
    DirectoryListing dir_listing(std::get<vorn_io::dir::DirStream>(std::move(*listed)), *placed);
    auto walking = walk.run(std::move(dir_listing), *placed);
    auto walked = co_await std::move(walking);
    if (!walked) failure.emplace(std::move(walked).error());
  } else {
    const auto& item = std::get<fs::os::FileListItem>(*listed);
    const FileInfo info = FileInfo::from_stat(item.stat);
    const bool has_target = names(context->target.node);
    if (settling && !has_target) {
      // Only the parents are created; the file's node is added later by add_new_node, which gets
      // no parent id here and finds it by path.
      if (auto parent = context->path.parent(); parent && !parent->empty()) {
        auto ensuring = ensure_scan_dir_chain(repo, context->target.state, 0, *parent);
        auto ensured = co_await std::move(ensuring);
        if (!ensured) co_return std::unexpected(std::move(ensured).error());
      }
    }
    std::optional<Node> reference_node;
    if (context->reference.state && names(context->reference.node)) {
      auto reading = context->reference.state->node(context->reference.repository, context->reference.node);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read).error());
      reference_node = *read;
    }
    // The node is read with node(), which gives an error, where try_node above gives an empty
    // value. From here on the file is compared, so a node that cannot be read must not pass for a
    // new file.
    std::optional<Node> own;
    if (has_target) {
      auto reading = context->target.state->node(repo, context->target.node);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read).error());
      own = *read;
    }
    FileDiffContext file{.repository = repo,
                         .state = context->target.state,
                         .node = own ? std::optional(std::pair{context->target.node, *own}) : std::nullopt,
                         .info = info,
                         .states = states,
                         .settle = context->settle,
                         .parent = std::nullopt,
                         .insist = false};
    // The same codes and the same order of cases as in DirectoryWalk::paired, for a scan whose
    // starting path is one file.
    uint8_t staged = 0;
    if (own && is_claiming_kind(context->settle.kind) && types_agree(own->flags, NodeFlags::File, false)) {
      auto asking = staged_entry(repo, context->target.state, own->flags, context->target.node, context->settle,
                                 command_forces());
      auto answer = co_await std::move(asking);
      if (!answer) co_return std::unexpected(std::move(answer).error());
      staged = *answer;
      file.insist = staged == 1;
    }
    std::expected<void, StateErrors> handled;
    if (staged == 2) {
    } else if (staged == 3) {
      auto emitting = emit_add_node_single(repo, context->target.state, context->path, context->target.node, stats,
                                           *context->sender);
      handled = co_await std::move(emitting);
    } else if (own && own->is_file() && settling && !reference_node) {
      auto emitting = emit_unstaged_add(file, context->path, context->filter_mode, stats, *context->sender);
      handled = co_await std::move(emitting);
    } else {
      auto comparing =
          compare_single_file_against_state(own, reference_node, info, context->path, repo, context->operation, stats);
      auto compared = co_await std::move(comparing);
      if (!compared) co_return std::unexpected(std::move(compared).error());
      // No former path is passed, so a scan that starts at a file does not report moves.
      auto handling = handle_single_file_compare_result(*compared, false, file, context->path, std::nullopt,
                                                        *context->sender, stats, context->filter_mode);
      auto result = co_await std::move(handling);
      if (!result) handled = std::unexpected(std::move(result).error());
    }
    if (!handled) failure.emplace(std::move(handled).error());
  }
  // Runs after a failed walk as well, since tasks hold work that must end before the scan returns.
  // The walk's own error takes precedence over one from a task.
  auto draining = drain(tasks, stats);
  auto drained = co_await std::move(draining);
  if (!drained && !failure) failure.emplace(std::move(drained).error());
  if (failure) co_return std::unexpected(std::move(*failure));
  // Queued only after a scan without errors, and not applied here: other parts of the scan may
  // still use the same state. Without a queue the nodes stay.
  if (!drops.empty() && context->discards) context->discards->queue(context->target.state, repo, std::move(drops));
  co_return stats;
}

}  // namespace

// --- public --------------------------------------------------------------------------------------

FilesystemDiffStats& FilesystemDiffStats::operator=(const FilesystemDiffStats& other) noexcept {
  // The counters are atomic and so cannot be copied by default. Each is loaded on its own, so a
  // copy taken while tasks still count is not one consistent picture.
  if (this == &other) return *this;
  added = other.added.load();
  second = other.second.load();
  unchanged = other.unchanged.load();
  changed = other.changed.load();
  content_checks = other.content_checks.load();
  time_checks = other.time_checks.load();
  return *this;
}

// Atomic additions, so counts added by others at the same time are not lost. The source should be
// finished, as its counters are read one after another.
void FilesystemDiffStats::append(const FilesystemDiffStats& from) noexcept {
  added.fetch_add(from.added.load());
  second.fetch_add(from.second.load());
  unchanged.fetch_add(from.unchanged.load());
  changed.fetch_add(from.changed.load());
  content_checks.fetch_add(from.content_checks.load());
  time_checks.fetch_add(from.time_checks.load());
}

void FilesystemDiffStats::classify(FileModification answer) noexcept {
  // An answer found by size alone is in neither counter, so the two do not add up to the number of
  // files compared.
  switch (answered_by(answer)) {
    case ModificationAnswer::Content: content_checks.fetch_add(1); break;
    case ModificationAnswer::ModifiedTime: time_checks.fetch_add(1); break;
    case ModificationAnswer::Size: break;
  }
}

uint16_t walk_filter_mode(uint16_t filter_mode, uint8_t kind) {
  // A forced claim switches the filter off altogether: with a mode of 0 no exclusion bit is set.
  // Force has no such effect on the other kinds.
  if (is_claiming_kind(kind) && command_forces()) return 0;
  return filter_mode;
}

bool types_agree(uint16_t flags, uint16_t mask, bool is_dir) noexcept {
  // A file entry passes File as the mask and a directory entry passes 0. A file node meets a file
  // entry here; a directory node fits a directory; a link node fits a directory too, as linked
  // content lies in one. A file node against a directory entry, or a directory node against a file
  // entry, gives false.
  if ((flags & mask) != 0) return true;
  if (is_dir_flags(flags)) return is_dir;
  return is_dir && (flags & NodeFlags::Link) != 0;
}

StateResult<std::vector<StateNamedNode>> collect_node_list(const NodeMapping& side, bool include_staged_deletes) {
  using List = std::vector<StateNamedNode>;
  // A side without a node or a state has no children, which is no error: entries on disk then find
  // no partner.
  if (side.node == NO_NODE || !side.state) co_return List{};
  auto reading = side.state->node(side.repository, side.node);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  // A file or link has no children to list here, so the list holds the node itself. The caller
  // sorts; the result is in no set order.
  if ((record->flags & (NodeFlags::File | NodeFlags::Link)) != 0) {
    co_return List{StateNamedNode{record->name_hash, side.node, record->flags}};
  }
  auto collecting = side.state->collect_children_unsorted(side.repository, side.node, include_staged_deletes, false);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(std::move(collected).error());
  co_return std::move(collected->nodes);
}

StateResult<uint8_t> staged_entry(SharedContext context, SharedState state, uint16_t flags, uint32_t id,
                                  const SettleOptions& settle, bool forced) {
  // Reasons to stage an entry again although it is staged: force, a merge in progress, or a
  // conflict that has not been marked as resolved.
  const bool anyway = forced || all(settle.stage_flags, NodeFlags::StagedMerge) ||
                      (all(flags, NodeFlags::StagedMergeConflict) && !all(flags, NodeFlags::StagedMergeResolved));
  if (all(flags, NodeFlags::StagedDelete)) {
    // The path exists again: the staged delete is withdrawn.
    auto updating = state->node_update(context, id, [](Node& n) {
      // The mask is chosen from the flags the node has at the time of the update, not from the
      // flags passed in. A node with dirty bits keeps more of its flags than one without.
      n.flags = static_cast<uint16_t>(n.flags & ((n.flags & NodeFlags::Dirty) != 0 ? 0x83EF : 0x8007));
    });
    auto updated = co_await std::move(updating);
    if (!updated) co_return std::unexpected(std::move(updated).error());
    // Marked after the clearing, as the mask would otherwise take the new staged bits away again.
    // The entry counts as modified, since its content may differ from what was deleted.
    auto settling = mark_settled(context, state, id, settle, SettleAction::Modify);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled).error());
    co_return uint8_t{3};
  }
  // Staged before and no reason to do it again, so the caller leaves the entry as it is. This
  // comes after the staged delete, which has to be withdrawn even without force.
  if ((flags & NodeFlags::Staged) != 0 && !anyway) co_return uint8_t{2};
  co_return static_cast<uint8_t>(anyway ? 1 : 0);
}

StateResult<uint32_t> ensure_scan_dir_chain(SharedContext context, SharedState state, uint32_t start,
                                            std::string_view path) {
  // Follows the path name by name and returns the id of the last directory, creating what is
  // missing. For a/b the first round takes a and sets begin to 2, the second finds no slash, takes
  // b and stops. Empty parts as in a//b are skipped, and an empty path returns start.
  uint32_t current = start;
  size_t begin = 0;
  while (begin <= path.size()) {
    const size_t slash = path.find('/', begin);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) {
      if (slash == std::string_view::npos) break;
      continue;
    }
    // A reserved name is answered like a node that does not exist, so no node is created for it.
    if (is_reserved_node_name(name)) co_return std::unexpected(StateErrors(vorn_base::error::NodeNotFound{}));
    const uint64_t hash = vorn_storage::hash::hash_string(name);
    auto finding = state->find_subnode(context, current, hash);
    auto found = co_await std::move(finding);
    if (found) {
      // Looked up by name hash, so an existing directory is reused and repeated calls for one path
      // do not add twins.
      current = *found;
    } else if (found.error().is<vorn_base::error::NodeNotFound>()) {
      Node fresh;
      fresh.flags = NodeFlags::DirtyAdd;
      fresh.name_hash = hash;
      auto adding = state->node_add(context, std::string(name), fresh, current);
      auto added = co_await std::move(adding);
      if (!added) {
        co_return std::unexpected(forward_error_any<StateErrors>(std::move(added).error(),
                                                                 "scan add: failed to create entry directory node"));
      }
      current = *added;
    } else {
      co_return std::unexpected(std::move(found).error());
    }
    if (slash == std::string_view::npos) break;
  }
  co_return current;
}

StateResult<FilesystemDiffStats> diff_filesystem_subtree_recurse(SharedDiffContext context) {
  // The way in for callers and for the recursion. The walk calls this name and it starts the same
  // scan one level down.
  return diff_filesystem_subtree_impl(std::move(context));
}

StateResult<FilesystemDiffStats> changes_from_filesystem_to_state(std::shared_ptr<FilesystemDiffContext> context,
                                                                  ChangeSender sender) {
  // The sender is kept in the context, from where the tasks of the scan reach it, and is let go
  // once they have ended.
  context->sender = std::move(sender);
  if (!context->operation) {
    co_return std::unexpected(StateErrors::internal("The working-copy scan needs an open filesystem operation"));
  }
  std::shared_ptr<WalkDiscards> own;
  // A settling scan whose caller gave no queue gets one of its own, which is applied at the end of
  // this function. A queue from the caller is only filled, and applying it is left to the caller.
  if (!context->discards && is_settling_kind(context->settle.kind)) {
    own = std::make_shared<WalkDiscards>();
    context->discards = own;
  }
  auto scanning = diff_filesystem_subtree_recurse(context);
  auto scanned = co_await std::move(scanning);
  // The scan's tasks have ended; the stream closes with the last sender.
  context->sender.reset();
  if (!scanned) co_return scanned;
  // Reached only after a scan without errors. The nodes are removed once no task works on the
  // state any more, so no id is taken away while it is in use.
  if (own && !own->is_empty()) {
    auto applying = own->apply();
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(std::move(applied).error());
  }
  co_return scanned;
}

ChangeStream<FilesystemDiffStats> diff_with(std::shared_ptr<FilesystemDiffContext> context) {
  // The scan runs behind the stream and sends into it, so the caller reads changes while they are
  // found and gets the stats or the error as the result.
  return ChangeStream<FilesystemDiffStats>::spawn([context = std::move(context)](ChangeSender tx) mutable {
    return changes_from_filesystem_to_state(std::move(context), std::move(tx));
  });
}

namespace {

StateResult<std::shared_ptr<FilesystemDiffContext>> root_context(
    NodeMapping target, NodeMapping reference, RelativePath path, fs::filesystem_provider::SharedOperation operation,
    std::vector<LayerMountInfo> layer_mounts, SettleOptions settle, uint16_t filter_mode, FilterStates states) {
  // The link mounts are collected from the root of each side and not from the scanned path, so the
  // list covers the whole working copy. This has to come before target and reference are moved
  // into the context.
  std::vector<std::tuple<SharedState, SharedContext, uint32_t>> sides{{target.state, target.repository, 0}};
  // If both sides are the same state, one collection is enough.
  if (reference.state && reference.state != target.state) {
    sides.emplace_back(reference.state, reference.repository, 0);
  }
  auto collecting = collect_link_mounts(std::move(sides), RelativePath::make());
  auto mounts = co_await std::move(collecting);
  if (!mounts) co_return std::unexpected(std::move(mounts).error());
  auto context = std::make_shared<FilesystemDiffContext>();
  context->target = std::move(target);
  context->reference = std::move(reference);
  context->target.path = path;
  context->reference.path = path;
  context->path = std::move(path);
  context->operation = std::move(operation);
  context->layer_mounts = std::make_shared<const std::vector<LayerMountInfo>>(std::move(layer_mounts));
  context->link_mounts = std::make_shared<const std::vector<LinkMountInfo>>(std::move(*mounts));
  context->settle = settle;
  // Set once here, so the whole scan uses the mode in which force has already been taken into
  // account.
  context->filter_mode = walk_filter_mode(filter_mode, settle.kind);
  // Both sets of states start out equal. They part further down, where an entry the target tracks
  // is scanned although its tree is excluded.
  context->emit_states = states;
  context->tree_states = states;
  co_return context;
}

}  // namespace

StateResult<ChangeStream<FilesystemDiffStats>> diff_filesystem_subtree(
    NodeMapping target, NodeMapping reference, RelativePath path, fs::filesystem_provider::SharedOperation operation,
    std::vector<LayerMountInfo> layer_mounts, SettleOptions settle, uint16_t filter_mode) {
  // The walk evaluates the scanned path itself against its parent's states.
  const FilterStates states = filter_of(target.repository).parent_exclusion_states(path);
  // The states were read above through target.repository, which has to happen before target is
  // moved from here.
  auto building = root_context(std::move(target), std::move(reference), std::move(path), std::move(operation),
                               std::move(layer_mounts), settle, filter_mode, states);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built).error());
  co_return diff_with(std::move(*built));
}

StateResult<ChangeStream<FilesystemDiffStats>> diff_filesystem_queuing(
    NodeMapping target, NodeMapping reference, std::optional<RelativePath> path, std::shared_ptr<WalkDiscards> discards,
    fs::filesystem_provider::SharedOperation operation, std::vector<LayerMountInfo> layer_mounts, SettleOptions settle,
    uint16_t filter_mode) {
  // The early check below uses the same mode as the scan itself, so a forced claim is not turned
  // away by a filter the scan would ignore.
  const uint16_t mode = walk_filter_mode(filter_mode, settle.kind);
  const filter::Filter& filter = filter_of(target.repository);
  FilterStates states;
  RelativePath at = path.value_or(RelativePath::make());
  if (path) {
    states = filter.parent_exclusion_states(*path);
    // Settled before the context is built: if the path is excluded and the target does not track
    // it, an empty stream is returned and the disk is not touched. The kind on disk is still
    // unknown, so the filter is asked for any kind.
    if (filter.excludes_any_kind(states, *path, static_cast<uint8_t>(mode))) {
      auto asking = target.state->relative_path_tracked_as(target.repository, std::string(path->as_str()), 0);
      auto tracked = co_await std::move(asking);
      if (!tracked) co_return std::unexpected(std::move(tracked).error());
      const uint16_t emit_mode =
          tracked->has_value() ? static_cast<uint16_t>(mode | kTrackedBit) : static_cast<uint16_t>(mode & ~kTrackedBit);
      if (filter.emit_excludes_any_kind(states, *path, static_cast<uint8_t>(emit_mode))) {
        co_return ChangeStream<FilesystemDiffStats>::empty();
      }
    }
    // Each side is moved to the place the path really has: if it lies behind a link, the
    // repository, state and node become those of the linked repository. Target and reference are
    // resolved apart, as a link may pin different revisions in them.
    for (NodeMapping* side : {&target, &reference}) {
      if (!side->state) continue;
      auto finding = side->state->find_node_link(side->repository, std::string(path->as_str()));
      auto found = co_await std::move(finding);
      node::NodeLink link;
      if (found) {
        link = *found;
      } else {
        // The path does not exist on this side. NO_NODE says so, while the side's own repository
        // and revision are filled in so that the link can be resolved like the others.
        link.node = NO_NODE;
        link.repository = side->repository->repository_id;
        link.revision = side->state->revision();
      }
      auto resolving = node::NodeLink::resolve(link, side->repository, side->state);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return std::unexpected(std::move(resolved).error());
      side->repository = resolved->first;
      side->state = resolved->second;
      side->node = link.node;
    }
  }
  // The states passed on are those of the path's parent; the scan applies the path's own rules
  // itself.
  auto building = root_context(std::move(target), std::move(reference), std::move(at), std::move(operation),
                               std::move(layer_mounts), settle, filter_mode, states);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built).error());
  (*built)->discards = std::move(discards);
  // The discards now come from the caller, so the scan only fills them; the caller applies them
  // after reading the stream to its end.
  co_return diff_with(std::move(*built));
}

}  // namespace vorn_revision::state
