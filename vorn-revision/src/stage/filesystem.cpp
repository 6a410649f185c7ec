/*
 * Brings a revision's State in line with the working tree by adding, marking, renaming and
 * deleting nodes. A path is descended one component at a time, each staged like any directory
 * entry, and a directory at its end is walked recursively: disk entries claim staged children by
 * name hash, and children left unclaimed are treated as gone from disk. Subdirectories run as
 * tasks while permits last and otherwise inline. Filter states travel down with the walk, and a
 * linked repository is staged in the one State the link tracker holds for it. Nodes to be dropped
 * are only queued during a walk; DiscardQueue::apply removes them afterwards.
 */
#include "vorn-revision/src/stage/filesystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "platform/async/task_local.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/discard.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/util/fs.h"
#include "vorn-revision/src/util/uuid.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::stage {

namespace {

namespace pa = platform::async;
using change::FileAction;
namespace FilterMode = filter::FilterMode;
using filter::FilterStates;
using fs::filesystem_provider::DirectoryEntry;
using fs::filesystem_provider::DirectoryListing;
using fs::filesystem_provider::FsError;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using state::FileModification;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;
using vorn_error_set::ext::forward_error_any;
using Kind = FileInfo::Kind;

constexpr std::string_view kTarget = "vorn_revision::stage";
// The first question put to the filter for an entry when the command is not forced. The mask with
// the tracked mode, below, is for entries found to be tracked, for which the answer can differ. A
// forced command asks with the view rules alone.
constexpr uint8_t kIgnoreAndView = FilterMode::Ignore | FilterMode::View;
constexpr uint8_t kTrackedView = FilterMode::Ignore | FilterMode::View | FilterMode::Tracked;

using Kept = std::expected<bool, StageError>;
using JoinSet = pa::JoinSet<Kept>;

// True only when each bit of the mask is set. It is not the same as testing a mask for non-zero:
// flags 0b01 against mask 0b11 fail here but pass that test. The code uses the non-zero form where
// any bit of a group is enough, as with Staged and Dirty.
bool all(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }
// Zero and NO_NODE both mean that there is no child node to act on. The walks use this to turn a
// staged link into "something was kept here" or not.
bool names(uint32_t id) { return id != 0 && id != NO_NODE; }

// Outside a command there is no context to ask, and the answer is false, so the filter rules apply
// in full.
bool command_forces() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.force;
}

// The reference points into the context or to an empty filter that lives until the process exits.
// In the first case the caller must keep the context alive for as long as it uses the filter.
const filter::Filter& filter_of(const SharedContext& context) {
  static auto& kNone = *platform::lifetime::keep_until_exit<const filter::Filter>();
  return context->filter ? *context->filter : kNone;
}

// Passes a value through and converts only the error, adding the context text. The source location
// is a default argument so that it records the caller's line and not this function's.
template <class T, class E>
std::expected<T, StageError> forwarded(std::expected<T, E>&& result, std::string_view context,
                                       std::source_location at = std::source_location::current()) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(forward_error_any<StageError>(std::move(result).error(), context, at));
}

node::NodeLink link_to(uint32_t id, const SharedContext& context, const SharedState& state) {
  return node::NodeLink{.node = id, .repository = context->repository_id, .revision = state->revision()};
}
// The answer for an entry that is left out, by the filter or by its name. The one below, with node
// 0, says that the path was dealt with but leaves no node to point to.
node::NodeLink skipped() { return node::NodeLink{}; }
node::NodeLink nothing_staged() {
  node::NodeLink link;
  link.node = 0;
  return link;
}

// A decision of the filter at this level: some rule excluded the entry.
bool holds_decision(const FilterStates& states) { return states.ignore_excluded || states.view_excluded; }

bool is_side_file_name(std::string_view name) {
  return name.ends_with(".~vorntemp") || name.ends_with("~base") || name.ends_with("~theirs");
}

// The test looks at the name alone, so a directory with such a name is left out together with
// everything below it.
bool is_skipped_name(std::string_view name) {
  return repository::is_reserved_node_name(name) || is_side_file_name(name);
}

// Does nothing outside a command. The previous path is empty except for a move, where it holds the
// old spelling, and the action goes out as the enum's numeric value.
void send_stage_event(std::string_view previous, std::string_view path, FileAction action) {
  if (!runtime::try_execution_context()) return;
  event::VornEvent::make<107>(event::VornEvent107Data{
                                  .f0 = interface::VornString::from_bytes(previous),
                                  .f1 = interface::VornString::from_bytes(path),
                                  .f2 = event::VornEnum<5>{static_cast<uint32_t>(action)},
                              })
      .send();
}

void report_change(const SharedTracker& tracker, const SharedContext& context) {
  if (tracker) tracker->on_node_changed(*context);
}

// A link node keeps the linked repository's partition in the leading bytes of its address context,
// while the address hash names the revision the link is pinned to.
vorn_base::types::Partition linked_partition(const Node& link) {
  vorn_base::types::Partition partition;
  std::memcpy(partition.bytes.data(), link.address.context.bytes.data(), partition.bytes.size());
  return partition;
}

// The State the command's tracker holds for a linked repository, after
// registering the link with `fresh` when it holds none. Reading it back
// after the registration lets two tasks that entered one repository at
// once agree on the State registered first.
SharedState tracked_state(link::LinkTracker& tracker, const vorn_base::types::Partition& partition,
                          const vorn_base::types::Partition& parent, uint32_t node, SharedState fresh) {
  // A State the tracker already holds replaces the caller's. The link is still added in that case,
  // so that this node and its parent repository are passed on to the tracker as well.
  if (auto held = tracker.find_link_context(partition)) fresh = held->state;
  link::LinkContext entry;
  entry.state = fresh;
  entry.partition = partition;
  entry.parent_partition = parent;
  entry.node = node;
  tracker.add_link(std::move(entry));
  if (auto held = tracker.find_link_context(partition)) return held->state;
  return fresh;
}

// A linked repository as staging enters it through a link node: its
// context, the State its paths are staged in, and the node the link exposes.
struct EnteredLink {
  // The linked repository's own context and State. Node ids read from this State mean nothing in
  // the holder's State, so the pair and the root below must be used together.
  SharedContext context;
  SharedState state;
  uint32_t root = 0;
};

// What staged into a linked repository is kept only by re-pinning its link,
// which the tracker's drain does: a walk without one (a layer's) refuses
// rather than stage into a State nothing writes.
StageError untracked_link(std::string_view path) {
  return StageError::internal(
      fmt::format("Failed to stage path {}, no link tracker re-pins the linked repository", path));
}

// Every walk of the command shares the State the tracker holds.
StageResult<EnteredLink> enter_link(SharedContext holder, uint32_t link_id, Node link, SharedTracker tracker,
                                    std::string load_context, std::string path) {
  if (!tracker) co_return std::unexpected(untracked_link(path));
  const vorn_base::types::Partition partition = linked_partition(link);
  auto deriving = holder->to_link_context(partition);
  SharedContext linked = co_await std::move(deriving);
  SharedState state;
  // A State already held carries what earlier walks staged into it. Loading the pinned revision
  // again would start from a tree without those changes.
  if (auto held = tracker->find_link_context(partition)) state = held->state;
  if (!state) {
    auto loading = state::State::deserialize(linked, link.address.hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(forward_error<StageError>(std::move(loaded).error(), load_context));
    state = *loaded;
  }
  // Another task may have registered a State while this one was loading. The registered one is
  // taken, and the State loaded here is then dropped unused.
  state = tracked_state(*tracker, partition, holder->repository_id, link_id, state);
  EnteredLink out;
  out.context = std::move(linked);
  out.state = std::move(state);
  out.root = link.child;
  co_return out;
}

// A root parent adds no slash: the root and "x" give "x", while "a/b" and "x" give "a/b/x".
std::string path_text(const RelativePath& parent, std::string_view name) {
  if (parent.is_root()) return std::string(name);
  return fmt::format("{}/{}", parent.as_str(), name);
}

// The stored name of a node, copied out of its block.
StageResult<std::string> stored_name(const SharedContext& context, const SharedState& state, uint32_t id,
                                     std::string_view what) {
  auto reading = state->node_name_ref(context, id);
  auto name = co_await std::move(reading);
  if (!name) co_return std::unexpected(forward_error<StageError>(std::move(name).error(), what));
  // The text is copied before the name reference goes, because the reference points into the node
  // block. Releasing it in its own scope lets go of the block before the coroutine returns.
  std::string text = name->to_string();
  { auto released = std::move(*name); }
  co_return text;
}

// The stored name of a node whose block the caller holds, its name area
// loaded: the same checks as stored_name, without looking the block up again
// (a walk asks this once per entry, from every runtime thread at once).
std::expected<std::string, StageError> loaded_stored_name(const state::BlockHandle& block, uint32_t id,
                                                          std::string_view what) {
  auto name = block->node_name_ref(state::node_slot(id));
  if (!name) {
    return std::unexpected(
        forward_error<StageError>(forward_error_any<state::StateErrors>(std::move(name).error(), "Node name"), what));
  }
  return name->to_string();
}

// Renames a working-tree entry without ever replacing what the target holds.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The check for an existing target and the rename are a single kernel operation, so a file that
  // appears under the target name in between cannot be overwritten. An existing target makes the
  // call fail, and the system's message is returned.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace

// ---------------------------------------------------------------------------
// The discard queue

void DiscardQueue::push(uint32_t id) {
  std::lock_guard lock(mu_);
  nodes_.push_back(id);
}

// Hands over the whole queue and leaves an empty one, both under the lock, so an id pushed by
// another task lands either in this batch or in the next and is never lost or returned twice.
std::vector<uint32_t> DiscardQueue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(nodes_, {});
}

// An empty queue returns before the State is touched. The ids are only meaningful in the State
// they were read from, so the State given here must be the one the walks staged into.
StageResult<void> DiscardQueue::apply(SharedState staged) {
  auto nodes = take();
  if (nodes.empty()) co_return std::expected<void, StageError>{};
  auto applying = state::apply_pending_discards(std::move(staged), context_, std::move(nodes));
  auto applied = co_await std::move(applying);
  co_return forwarded(std::move(applied), "Failed to discard unkept nodes");
}

// ---------------------------------------------------------------------------
// Node staging

StageResult<bool> is_uncommitted_child(std::optional<uint32_t> id, SharedContext context, SharedState state) {
  // No node at all counts as uncommitted too. The callers look for a nested repository only when
  // this is true, so a directory that is already part of a committed revision is never refused for
  // that reason.
  if (!id || *id == NO_NODE) co_return true;
  auto reading = state->node(context, *id);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(forward_error<StageError>(std::move(record).error(), "Failed to resolve the child node"));
  co_return all(record->flags, NodeFlags::DirtyAdd);
}

// Answers true whenever absence is not certain. An error other than "not found", such as a denied
// permission, counts as present, because the caller drops a node on the answer false.
boost::asio::awaitable<bool> is_on_disk(SharedOperation operation, RelativePath path) {
  // In any letter case, as the staging of the path would find it.
  if (operation->os_operation() && !path.is_root()) {
    auto resolving = util::fs::filesystem_path_and_info(*operation->os_operation(), std::string(), path, nullptr);
    auto resolved = co_await std::move(resolving);
    co_return resolved || resolved.error().kind() != vorn_base::io_error::ErrorKind::NotFound;
  }
  auto asking = operation->file_info(std::move(path));
  auto info = co_await std::move(asking);
  if (!info) co_return true;
  co_return info->kind != Kind::NotExist;
}

// Deals with a node whose name now belongs to an excluded entry of the other kind. Take a file
// node "out" where the disk holds an excluded directory "out": not_directory is false, the node is
// a file, the two differ, and the node's deletion is staged. With equal kinds the node is left
// alone.
StageResult<void> stage_replaced_node(ChildClaim claim, SharedContext context, SharedState state,
                                      RelativePath entry_path, uint32_t parent, bool not_directory, FilterStates states,
                                      uint16_t node_flags, StageStats& stats, link::LinkTracker* tracker) {
  using Done = std::expected<void, StageError>;
  if (claim.kind == ChildClaim::Kind::Absent) co_return Done{};
  uint32_t id = claim.id;
  // The caller could not tell whether there is a child, so the name is looked up again by its
  // hash. Finding none is fine; any other failure is returned, since a deletion might otherwise be
  // missed.
  if (claim.kind == ChildClaim::Kind::Unknown) {
    auto looking = state->find_subnode(context, parent, vorn_storage::hash::hash_string(entry_path.name()));
    auto found = co_await std::move(looking);
    if (!found) {
      if (found.error().is<leaf::NodeNotFound>()) co_return Done{};
      co_return std::unexpected(
          forward_error<StageError>(std::move(found).error(), "Failed to resolve the child node"));
    }
    id = *found;
  }
  if (!names(id)) co_return Done{};
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(
        forward_error<StageError>(std::move(record).error(), "Failed to resolve the replaced node"));
  if (record->is_file() == not_directory) co_return Done{};
  auto deleting = stage_absent_delete(context, state, entry_path, id, record->flags, node_flags, stats, states,
                                      command_forces(), tracker);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_return Done{};
}

namespace {

// A working file that still holds its node's content leaves that content to
// the store, which may have lost part of it since (a damaged index or pack):
// every later revision would then name content no read gives back, though
// the file holds all of it. So the store is asked for the whole content,
// and what it lost is stored again from the file. False when the file's
// bytes stored under another address, which then is a change to stage.
StageResult<bool> node_content_kept(const NodeStageArgs& a, const Node& record, const RelativePath& entry_path) {
  auto asking = immutable::is_stored_whole(a.context, record.address);
  if (co_await std::move(asking)) co_return true;
  // Without a path to a file there is nothing to store again, so the answer is false and the
  // caller stages the entry as a change.
  auto naming = a.operation->content_source(entry_path);
  auto named = co_await std::move(naming);
  if (!named || named->path() == nullptr) co_return false;
  VORN_LOG(Level::Warn, kTarget, "The store lost part of the content of {}; storing it again from the file",
           entry_path.as_str());
  // The file is written under the node's own context, because the context is part of the address.
  // With another one the comparison below could not match even for equal bytes.
  auto writing = immutable::write_from_file_with_tracker(a.context, *named->path(), record.address.context,
                                                         immutable::write_options_from_repository(*a.context), nullptr);
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(forward_error<StageError>(std::move(written).error(), "Failed to store a file again"));
  co_return written->address == record.address;
}

// The existing node of the entry's name, same kind, as read from `block`
// (the node's, held by the caller).
StageResult<StagedEntry> stage_existing(const NodeStageArgs& a, uint32_t id, const state::BlockHandle& block,
                                        const Node& as_loaded, const FilterStates& child_states,
                                        const RelativePath& entry_path, bool force) {
  const bool is_dir = a.info.kind == Kind::Directory;
  const uint16_t extra = a.options.node_flags;
  // The copy follows the changes made below, while as_loaded keeps the flags the node came in
  // with. Whether the node was already staged, newly added or in conflict is judged on the old
  // flags.
  Node record = as_loaded;
  std::optional<FileAction> action;
  std::string previous;
  std::string name = a.name;

  // Sets the staged flags before the dirty ones and then tells the tracker that this repository
  // changed. It is a coroutine that captures by reference, so each use has to be awaited to its
  // end before this function goes on.
  auto mark = [&](uint16_t staged, uint16_t dirty) -> StageResult<void> {
    auto marking = a.state->node_mark(a.context, id, static_cast<uint16_t>(extra | staged), false);
    auto marked = co_await std::move(marking);
    if (!marked)
      co_return std::unexpected(forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged"));
    if (dirty != 0) {
      auto dirtying = mark_staged_node_dirty(a.context, a.state, id, dirty, extra);
      auto dirtied = co_await std::move(dirtying);
      if (!dirtied) co_return std::unexpected(std::move(dirtied).error());
    }
    report_change(a.tracker, a.context);
    co_return std::expected<void, StageError>{};
  };

  // A staged delete whose entry is back on disk.
  if (all(as_loaded.flags, NodeFlags::StagedDelete)) {
    // Which flags survive depends on whether the node was dirty. The same mask is applied to the
    // local copy further down, so that the copy and the stored node agree on what is left.
    const uint16_t keep = (as_loaded.flags & NodeFlags::Dirty) != 0 ? 0x83ef : 0x8007;
    auto updating = a.state->node_update(a.context, id, [keep](Node& n) { n.flags &= keep; });
    auto updated = co_await std::move(updating);
    if (!updated)
      co_return std::unexpected(
          forward_error<StageError>(std::move(updated).error(), "Failed deserializing state node block"));
    auto marking = mark(NodeFlags::StagedModify, NodeFlags::DirtyModify);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    // For the report the entry counts as added, because the staged tree had it as deleted. Later
    // steps fill in an action only when none is set, so this one stands.
    action = FileAction::Add;
    record.flags = static_cast<uint16_t>((record.flags & keep) | NodeFlags::StagedModify);
  }

  // Letter case: the stored spelling against the one on disk.
  // The name area is read once per block; a loaded one needs no coroutine.
  if (!block->names_loaded()) {
    auto loading = block->deserialize_nametable(a.context);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(
          forward_error<StageError>(std::move(loaded).error(), "Failed deserializing state node block"));
  }
  auto stored = loaded_stored_name(block, id, "Failed deserializing state node block");
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // Nodes are found by a hash that ignores ASCII letter case, so "README" on disk finds the node
  // "readme" and goes on to the case policy. Names that still differ when folded are unrelated
  // names with one hash, and going on would stage one file into the other's node.
  if (*stored != name && util::path::to_lowercase(*stored) != util::path::to_lowercase(name)) {
    // Two different names whose hashes collide: never one node for both.
    co_return std::unexpected(StageError::internal(
        fmt::format("Names {:?} and {:?} in {:?} share one name hash", *stored, name, a.parent_path.as_str())));
  }
  if (*stored != name) {
    // Error refuses the entry, Keep changes the disk to the stored spelling, and Rename changes
    // the node to the spelling on disk. In each case the node itself, with its id and content
    // address, remains the same one.
    switch (a.options.case_change) {
      case StageCaseChange::Error:
        VORN_LOG(Level::Error, kTarget,
                 "Node name {} does not match file system name {} in path {:?} - use case rename if you want to "
                 "rename the repository to match the file system, or case keep if you want to update the file "
                 "system to match the repository",
                 *stored, name, a.parent_path.as_str());
        co_return std::unexpected(StageError::internal("A name case mismatch was detected"));
      case StageCaseChange::Keep: {
        VORN_LOG(Level::Detail, kTarget, "Case mismatch handling, keep node and update file system to match {}",
                 *stored);
        auto root = a.context->require_path();
        if (!root) co_return std::unexpected(StageError::internal("repository context has no working-tree path"));
        const std::string from_text = path_text(a.parent_path, name);
        const std::string to_text = path_text(a.parent_path, *stored);
        // A dry run leaves the file's name as it is but carries on as if it had been renamed, so
        // the rest of the staging reports the stored spelling.
        if (!a.operation->dry_run()) {
          auto renamed = rename_no_replace(*root / from_text, *root / to_text);
          if (!renamed) {
            co_return std::unexpected(StageError::internal(fmt::format(
                "Unable to rename file system path {:?} to {:?}: {}", from_text, to_text, renamed.error())));
          }
        }
        name = *stored;
        break;
      }
      case StageCaseChange::Rename: {
        VORN_LOG(Level::Detail, kTarget, "Case mismatch handling, staging a move of node from {} to {}", *stored, name);
        // The old spelling is saved before the node's name is overwritten, since the event sent at
        // the end names both paths.
        previous = path_text(a.parent_path, *stored);
        auto loading = a.state->block_with_nametable(state::node_block_index(id), a.context);
        auto block = co_await std::move(loading);
        if (!block)
          co_return std::unexpected(
              forward_error<StageError>(std::move(block).error(), "Failed deserializing state node block"));
        bool first_change = false;
        {
          auto writer = (*block)->writer();
          Node& n = writer.node(state::node_slot(id));
          auto placed = writer.node_name_store(name, n.name_offset, n.name_length);
          if (!placed) {
            co_return std::unexpected(StageError::internal_with_context(
                StageError::internal(placed.error().to_string()), "storing node name on stage move"));
          }
          n.name_offset = placed->first;
          n.name_length = placed->second;
          n.name_hash = vorn_storage::hash::hash_string(name);
          // The question has to come before mark_modified, which changes the answer. The State is
          // told about the block only on its first change, and after the writer's scope has ended.
          first_change = !writer.modified();
          writer.mark_modified();
        }
        if (first_change) a.state->block_modified(*block, state::node_block_index(id));
        a.state->mark_dirty();
        // A change of spelling is staged as a move only. The dirty argument is 0, so the move
        // alone does not mark the content as modified; the comparison below decides that.
        auto marking = mark(NodeFlags::StagedMove, 0);
        auto marked = co_await std::move(marking);
        if (!marked) co_return std::unexpected(std::move(marked).error());
        action = FileAction::Move;
        break;
      }
    }
  }

  const bool merging = all(extra, NodeFlags::StagedMerge);
  const bool conflict =
      all(as_loaded.flags, NodeFlags::StagedMergeConflict) && !all(as_loaded.flags, NodeFlags::StagedMergeResolved);
  // Only a node that is already staged, with no force, no merge and no open conflict, skips the
  // comparison. A file staged earlier is thus merely counted, while the same file under force is
  // compared and marked again.
  bool compare = !((as_loaded.flags & NodeFlags::Staged) != 0 && !force && !merging && !conflict);
  if (compare) {
    const bool dirty_added = all(as_loaded.flags, NodeFlags::DirtyAdd);
    bool changed = false;
    std::optional<Node> rewritten;
    if (is_dir) {
      // A node that still carries the file flag or a mode is rewritten as a plain directory. A
      // directory that needs no rewrite has nothing to compare, so it is marked only if it was
      // never committed.
      if (record.is_file() || record.mode != 0) {
        Node n = record;
        n.flags = static_cast<uint16_t>(n.flags & ~NodeFlags::File);
        n.mode = 0;
        rewritten = n;
        changed = true;
      } else {
        changed = dirty_added;
      }
    } else {
      // The lowest bit of the stored mode is the executable bit. When it differs from the disk the
      // entry has changed already, and the content is not read to find that out.
      if (a.info.mode_differs_from((record.mode & 1) != 0)) {
        changed = true;
      } else {
        const bool is_file_kind = a.info.kind == Kind::File;
        auto comparing = state::file_modified_against_node(
            is_file_kind ? a.info.mtime : 0, is_file_kind ? a.info.size : 0, a.context, record, entry_path, a.operation,
            std::make_shared<vorn_storage::write::ContentHashes>(), (as_loaded.flags & NodeFlags::Staged) == 0);
        auto answer = co_await std::move(comparing);
        if (!answer)
          co_return std::unexpected(
              forward_error<StageError>(std::move(answer).error(), "Failed to determine if file is modified"));
        // Only a different size or different content is a change. Any other answer leaves the node
        // unmarked, unless it is a new addition, a forced command, a merge or a conflict.
        changed = *answer == FileModification::SizeChanged || *answer == FileModification::ContentChanged;
        // An unchanged file would otherwise leave its content entirely to the store, so the store
        // is asked to confirm it. A dry run skips this because the check may write.
        if (!changed && is_file_kind && record.is_file() && !a.operation->dry_run()) {
          auto keeping = node_content_kept(a, record, entry_path);
          auto kept = co_await std::move(keeping);
          if (!kept) co_return std::unexpected(std::move(kept).error());
          changed = !*kept;
        }
      }
      if (changed) {
        Node n = record;
        n.flags = static_cast<uint16_t>(n.flags | NodeFlags::File);
        n.child = 0;
        n.size = a.info.kind == Kind::File ? a.info.size : 0;
        rewritten = n;
      }
    }
    if (changed || dirty_added || force || merging || conflict) {
      if (rewritten) {
        const Node n = *rewritten;
        // Only these fields are written, and of the flags only the file bit. The node in the block
        // may have received staged flags since the copy was taken, and assigning the whole record
        // would wipe them out. The new values are captured by copy.
        auto updating = a.state->node_update(a.context, id, [n](Node& slot) {
          slot.flags = static_cast<uint16_t>((slot.flags & ~NodeFlags::File) | (n.flags & NodeFlags::File));
          slot.mode = n.mode;
          slot.child = n.child;
          slot.size = n.size;
        });
        auto updated = co_await std::move(updating);
        if (!updated)
          co_return std::unexpected(
              forward_error<StageError>(std::move(updated).error(), "Failed deserializing state node block"));
      }
      // An entry never committed stays an addition however often it is staged again, while a
      // committed one becomes a modification. So a new file that is edited and staged twice is
      // still reported as added.
      auto marking = mark(dirty_added ? NodeFlags::StagedAdd : NodeFlags::StagedModify,
                          dirty_added ? NodeFlags::DirtyAdd : NodeFlags::DirtyModify);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::unexpected(std::move(marked).error());
      // A move or a restored delete has set its action already and keeps it, even when the content
      // changed as well.
      if (!action) action = dirty_added ? FileAction::Add : FileAction::Keep;
    }
  }

  // Counting.
  StagedEntry out{.link = link_to(id, a.context, a.state), .states = child_states};
  const bool node_is_dir = record.is_directory();
  a.stats->add(node_is_dir ? StageStats::DirectoryNodes : StageStats::FileNodes);
  if (action) {
    // A new directory is not counted here. The caller counts it once it knows whether anything
    // below was kept, since it may be discarded again.
    if (*action == FileAction::Add && node_is_dir && all(as_loaded.flags, NodeFlags::DirtyAdd)) {
      out.added_directory = true;
    } else {
      a.stats->record_action(*action, node_is_dir);
      // Directories are counted but announced by no event. For a move the previous path is filled
      // in; for other actions it is empty.
      if (!node_is_dir) send_stage_event(previous, path_text(a.parent_path, name), *action);
    }
  }
  co_return out;
}

}  // namespace

// Stages one entry below its parent node. The child is resolved first, then the filter decides,
// and then a node of the same kind goes to stage_existing while one of the other kind is deleted
// and a new node added. The result carries the filter states for the entry's own children, which a
// walk must pass down, and says whether a directory was added.
StageResult<StagedEntry> stage_node_from_metadata(const NodeStageArgs& a) {
  const bool is_dir = a.info.kind == Kind::Directory;
  // The root has no entry of its own to stage, so the parent node and its filter states are
  // answered unchanged.
  if (a.parent_path.is_root() && (a.name.empty() || a.name == ".")) {
    co_return StagedEntry{.link = link_to(a.parent, a.context, a.state), .states = a.parent_states};
  }
  if (is_skipped_name(a.name)) co_return StagedEntry{.link = skipped()};

  const uint64_t hash = vorn_storage::hash::hash_string(a.name);
  // A failed lookup is kept back until the filter has let the entry through, so that an excluded
  // entry does not fail for it. The claim stays unknown meanwhile, and stage_replaced_node looks
  // again if it needs the node.
  std::optional<StageError> lookup_error;
  ChildClaim claim = a.claim;
  if (claim.kind == ChildClaim::Kind::Unknown) {
    auto looking = a.state->find_subnode(a.context, a.parent, hash);
    auto found = co_await std::move(looking);
    if (found) {
      claim = ChildClaim::of(*found);
    } else if (found.error().is<leaf::NodeNotFound>()) {
      claim = ChildClaim::absent();
    } else {
      lookup_error.emplace(StageError::internal_with_context(std::move(found).error(), "Failed to find subnode"));
    }
  }
  const bool force = command_forces();
  const RelativePath entry_path = a.parent_path.join(a.name);
  const filter::Filter& filter = filter_of(a.context);
  const bool has_node = claim.kind == ChildClaim::Kind::Node && names(claim.id);

  FilterStates child_states;
  bool excluded = false;
  if (force) {
    // Under force the ignore rules are not asked, and the entry is never excluded here. The view
    // rules are stepped only so that their state is right for the entry's children.
    child_states = filter.child_excludes_tree(a.parent_states, entry_path, is_dir, FilterMode::View).first;
  } else {
    // One step of the rules answers both whether the ignore rules let the
    // entry be and, for an untracked entry, what is reported. Tracking only
    // changes the answer for a directory's descent or an entry the rules
    // excluded, so only those are stepped again.
    FilterStates states;
    uint8_t reason = filter::ExcludeReason::NotExcluded;
    std::tie(states, reason) = filter.child_exclude_reason(a.parent_states, entry_path, is_dir, kIgnoreAndView);
    bool tracked = false;
    if (has_node) {
      tracked = reason == filter::ExcludeReason::NotExcluded;
      if (!tracked) {
        auto reading = a.state->try_node(a.context, claim.id);
        auto record = co_await std::move(reading);
        if (record) {
          // Tracking is asked for the kind now on disk. A tracked file replaced by a directory of
          // the same name is therefore not automatically a tracked directory.
          auto asking = a.state->tracks_as(a.context, claim.id, record->flags, is_dir);
          auto answer = co_await std::move(asking);
          if (!answer)
            co_return std::unexpected(forward_error<StageError>(
                std::move(answer).error(), "Failed to read the revision the staged tree was built on"));
          tracked = *answer;
        }
      }
    }
    // Take a tracked file that an ignore rule matches: the first step excludes it, tracks_as
    // answers true, and the rules are stepped again with the tracked mode. A plain tracked file
    // that nothing excludes skips the second step, because its result could not change.
    if (tracked && (is_dir || reason != filter::ExcludeReason::NotExcluded)) {
      std::tie(states, reason) = filter.child_exclude_reason(a.parent_states, entry_path, is_dir, kTrackedView);
    }
    child_states = states;
    excluded = filter::Filter::emit(entry_path.as_str(), reason);
  }
  if (excluded) {
    // The entry itself is left out, but its name may belong to a node of the other kind. If the
    // rules leave out that kind as well, the node is not touched. If a rule covers directories
    // only, a file node replaced by such a directory has its deletion staged.
    if (claim.kind == ChildClaim::Kind::Absent ||
        filter.child_excludes_tree(a.parent_states, entry_path, !is_dir, kIgnoreAndView).second) {
      co_return StagedEntry{.link = skipped()};
    }
    auto replacing = stage_replaced_node(claim, a.context, a.state, entry_path, a.parent, !is_dir, child_states,
                                         a.options.node_flags, *a.stats, a.tracker.get());
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(std::move(replaced).error());
    co_return StagedEntry{.link = skipped()};
  }
  // The entry is wanted, so the lookup error kept back above now counts: adding a node without
  // knowing whether one exists could give the parent two children of one name.
  if (lookup_error) co_return std::unexpected(std::move(*lookup_error));

  if (has_node) {
    Node record;
    {
      // One block lookup serves the node's record and, for an entry of the
      // same kind, its stored name.
      auto reading = a.state->block(state::node_block_index(claim.id), a.context);
      auto block = co_await std::move(reading);
      if (!block)
        co_return std::unexpected(
            forward_error<StageError>(std::move(block).error(), "Failed deserializing state node block"));
      record = (*block)->node(state::node_slot(claim.id));
      // A link matches a directory on disk, unless its deletion is staged. Any other node matches
      // when both sides are files or neither is. For example, a directory over a link staged for
      // deletion does not match, so a new directory node is made.
      const bool same_kind =
          record.is_link() ? (is_dir && !all(record.flags, NodeFlags::StagedDelete)) : (record.is_file() == !is_dir);
      if (same_kind) {
        auto staging = stage_existing(a, claim.id, *block, record, child_states, entry_path, force);
        co_return co_await std::move(staging);
      }
    }
    VORN_LOG(Level::Detail, kTarget, "Node kind differs, stage delete of node {} and recreate new node", claim.id);
    if (record.is_link()) {
      // A file where a link was mounted: the link goes with its registry entry.
      auto removing = a.state->link_remove_if_present(a.context, linked_partition(record), claim.id);
      auto removed = co_await std::move(removing);
      if (!removed)
        co_return std::unexpected(forward_error<StageError>(std::move(removed).error(), "Failed to remove link"));
    }
    // The old node's deletion is staged before the new one is added, and the new node gets an id
    // of its own. The two kinds never share one record, as the fields mean different things in
    // each.
    auto deleting =
        stage_delete(a.context, a.state, entry_path, claim.id, *a.stats, a.options.node_flags, a.tracker.get());
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
  }

  // A new node.
  Node fresh;
  fresh.name_hash = hash;
  if (!is_dir) {
    fresh.flags = NodeFlags::File;
    // Whether a file is executable may be unknown, and that counts as not executable. Entries that
    // are neither regular files nor directories get mode 0 and size 0.
    fresh.mode = (a.info.kind == Kind::File && a.info.executable.value_or(false)) ? 1 : 0;
    fresh.size = a.info.kind == Kind::File ? a.info.size : 0;
    // The address receives a context but no content hash here, as no content is read in this
    // function. The context comes from the options when given and is otherwise a new UUID, so that
    // each new file has one of its own.
    fresh.address.context = a.options.file_id ? *a.options.file_id : vorn_base::types::Context(util::uuid::new_v7());
  }
  // The order is fixed: the node must exist before it can be marked, and the staged flag is set
  // before the dirty flag. A failure in between returns the error and leaves the added node in the
  // State.
  auto adding = a.state->node_add(a.context, a.name, fresh, a.parent);
  auto added = co_await std::move(adding);
  if (!added)
    co_return std::unexpected(
        forward_error<StageError>(std::move(added).error(), "Failed to add a node to revision tree"));
  auto marking =
      a.state->node_mark(a.context, *added, static_cast<uint16_t>(a.options.node_flags | NodeFlags::StagedAdd), false);
  auto marked = co_await std::move(marking);
  if (!marked)
    co_return std::unexpected(forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged"));
  auto dirtying = mark_staged_node_dirty(a.context, a.state, *added, NodeFlags::DirtyAdd, a.options.node_flags);
  auto dirtied = co_await std::move(dirtying);
  if (!dirtied) co_return std::unexpected(std::move(dirtied).error());
  report_change(a.tracker, a.context);
  StagedEntry out{.link = link_to(*added, a.context, a.state), .states = child_states};
  if (is_dir) {
    a.stats->add(StageStats::DirectoryNodes);
    // Only the flag is set for a directory; DirectoriesAdded is raised by the caller after the
    // contents were walked or, on the way to a named path, at once.
    out.added_directory = true;
  } else {
    a.stats->add(StageStats::FileNodes);
    a.stats->add(StageStats::FilesAdded);
    send_stage_event("", entry_path.as_str(), FileAction::Add);
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Directory staging

DirectoryChildren DirectoryChildren::from(std::vector<std::pair<uint32_t, uint64_t>> children) {
  DirectoryChildren out;
  out.by_hash_.reserve(children.size());
  out.slots_.reserve(children.size());
  for (uint32_t i = 0; i < children.size(); ++i) {
    // Each child is held by hash for searching and by listing position for claiming. Hashes 7, 5,
    // 7 at positions 0, 1, 2 sort to 5 at 1, 7 at 0, 7 at 2, so among equal hashes the earlier
    // position comes first.
    out.by_hash_.push_back({children[i].second, i, children[i].first});
    out.slots_.push_back(children[i].first);
  }
  out.original_ = out.slots_;
  if (!children.empty()) out.first_ = children.front().first;
  std::sort(out.by_hash_.begin(), out.by_hash_.end(), [](const Entry& x, const Entry& y) {
    return std::tie(x.hash, x.position, x.id) < std::tie(y.hash, y.position, y.id);
  });
  for (size_t i = 1; i < out.by_hash_.size(); ++i) {
    const uint64_t hash = out.by_hash_[i].hash;
    // Records each hash that more than one child has, once, however many share it. The list comes
    // out ascending because by_hash_ is sorted, which the binary search in claim relies on.
    if (hash == out.by_hash_[i - 1].hash && (out.shared_hashes_.empty() || out.shared_hashes_.back() != hash)) {
      out.shared_hashes_.push_back(hash);
    }
  }
  // The first guesses are both ends of the listing, 0 and 2 for three children. With no children
  // the second wraps round to the largest 32-bit value, which the range check in claim rejects.
  out.next_ = {0, static_cast<uint32_t>(children.size()) - 1};
  out.listed_ = std::move(children);
  return out;
}

// Gives each listed child out once, marking its slot so that the later pass over the slots sees
// what was not claimed. Positions next to the last claim are tried first: after position 4 these
// are 5 and 3, so a disk order that follows the listing forwards or backwards needs no search.
std::optional<uint32_t> DirectoryChildren::claim(uint64_t hash) {
  // Only a hash no other child has: the search would answer the same child,
  // as the first unclaimed one of its hash.
  for (const uint32_t at : next_) {
    if (at < listed_.size() && listed_[at].second == hash && slots_[at] != kClaimedSlot &&
        !std::binary_search(shared_hashes_.begin(), shared_hashes_.end(), hash)) {
      const uint32_t id = slots_[at];
      slots_[at] = kClaimedSlot;
      // At position 0 the second value wraps round to a number beyond the listing, which the range
      // check above turns away on the next call.
      next_ = {at + 1, at - 1};
      return id;
    }
  }
  auto it =
      std::lower_bound(by_hash_.begin(), by_hash_.end(), hash, [](const Entry& e, uint64_t h) { return e.hash < h; });
  // Among children of one hash the first unclaimed one in listing order is taken. Once all of them
  // are claimed the loop runs out and the answer is none.
  for (; it != by_hash_.end() && it->hash == hash; ++it) {
    if (slots_[it->position] != kClaimedSlot) {
      slots_[it->position] = kClaimedSlot;
      next_ = {it->position + 1, it->position - 1};
      return it->id;
    }
  }
  return std::nullopt;
}

// Finds a child that another entry of this listing already took. A second disk name with the same
// hash thus meets the same node, and stage_existing compares the spellings and refuses the
// collision instead of adding a second node.
std::optional<uint32_t> DirectoryChildren::claimed_before(uint64_t hash) const {
  auto it =
      std::lower_bound(by_hash_.begin(), by_hash_.end(), hash, [](const Entry& e, uint64_t h) { return e.hash < h; });
  for (; it != by_hash_.end() && it->hash == hash; ++it) {
    if (slots_[it->position] == kClaimedSlot) return it->id;
  }
  return std::nullopt;
}

// The node at which a walk from the head of the child chain can stop, because everything behind it
// is known: the head of the last walk or else the first listed child. For a directory that was
// listed empty it is NO_NODE, which bounds nothing.
uint32_t DirectoryChildren::walk_stop() const noexcept {
  if (walked_head_) return *walked_head_;
  return first_.value_or(NO_NODE);
}

void DirectoryChildren::walked(uint32_t head, const std::vector<std::pair<uint64_t, uint32_t>>& newest_first) {
  // Oldest first, so that the newest child of a hash is the one kept, as a
  // walk from the head would meet it first.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) added_.insert_or_assign(it->first, it->second);
  walked_head_ = head;
}

// Looks only among children that earlier walks of the chain met. It neither claims the child nor
// changes anything.
std::optional<uint32_t> DirectoryChildren::added(uint64_t hash) const {
  auto it = added_.find(hash);
  if (it == added_.end()) return std::nullopt;
  return it->second;
}

size_t directory_task_permits() {
  // Asked once: every directory's walk sizes its listings ahead by it, and
  // each answer costs a system call.
  static const size_t permits = std::max<size_t>(vorn_base::runtime::budget::available_parallelism().value_or(1), 1);
  return permits;
}

namespace {

// One set of permits for the whole process, shared by all directory walks, so nested directories
// do not multiply the number of tasks. It is kept until exit because tasks may still hold permits
// late.
pa::Semaphore& directory_task_semaphore() {
  static auto& permits = *platform::lifetime::keep_until_exit<pa::Semaphore>(directory_task_permits());
  return permits;
}

}  // namespace

// Finds the node for a disk entry in four steps: an unclaimed listed child, a child added since
// the listing, one met by an earlier walk, and last one that another entry already claimed. No
// value in the end means that the entry has no node yet.
StageResult<std::optional<uint32_t>> claim_child(SharedContext context, SharedState state, DirectoryChildren& children,
                                                 uint64_t hash, uint32_t parent) {
  using Out = std::optional<uint32_t>;
  if (auto id = children.claim(hash)) co_return Out(*id);
  // Children added since the listing sit at the head of the chain.
  auto reading = state->node(context, parent);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(
        forward_error<StageError>(std::move(record).error(), "Failed to search the directory node children"));
  if (record->is_directory() && names(record->child)) {
    // Only the part of the chain no earlier search of this listing walked:
    // walking it all each time made a directory of new files quadratic.
    std::optional<uint32_t> found;
    std::vector<std::pair<uint64_t, uint32_t>> walked_now;
    // Named: the walk starts lazily and must not hold a temporary.
    const state::State::ChildMap visit = [&found, &walked_now, hash](uint32_t id, const Node& n) {
      if (!found && n.name_hash == hash) found = id;
      walked_now.emplace_back(n.name_hash, id);
    };
    // Suppose the listing began at node 10 and nodes 11 and 12 were added since. This walk visits
    // 12 and 11 and stops at 10. If 13 and 14 follow, the next walk visits those two and stops at
    // 12.
    auto walking = state->walk_children(context, parent, record->child, children.walk_stop(), visit);
    auto walked = co_await std::move(walking);
    if (!walked)
      co_return std::unexpected(
          forward_error<StageError>(std::move(walked).error(), "Failed to search the directory node children"));
    // The walked part is recorded even when the child was found, because the next walk stops at
    // this head and would not see these children again.
    children.walked(record->child, walked_now);
    if (found) co_return Out(*found);
    if (auto id = children.added(hash)) co_return Out(*id);
  }
  co_return children.claimed_before(hash);
}

// Combines the results of a directory's entries: the first error stays and hides whatever follows,
// and otherwise the result is true once any child was kept. For example false, true, error A,
// error B gives error A.
void fold_child(Kept& into, Kept child) {
  if (!into) return;
  if (!child) {
    into = std::move(child);
    return;
  }
  into = *into || *child;
}

namespace {

StageResult<bool> stage_directory_recurse(DirectoryStageArgs args);

// What the walk of one child directory needs, held by value because it may run as a task of its
// own while the parent's loop moves on. The fields come from the StagedEntry of the directory's
// node.
struct ChildDirectory {
  DirectoryStageArgs parent;
  node::NodeLink link;
  bool added = false;
  FilterStates states;
  std::shared_ptr<ListedDirectory> listed;
};

// Walks one child directory and answers whether it is kept. The child's paths are built from the
// stored name and not from the disk entry, as the case policy may have renamed either side by now.
StageResult<bool> stage_child_directory(ChildDirectory c) {
  const uint32_t id = c.link.node;
  // The filter or the name rules left the directory out, so it is not entered and does not count
  // as kept.
  if (!names(id)) co_return false;
  auto reading = c.parent.state->node(c.parent.context, id);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(
        forward_error<StageError>(std::move(record).error(), "Failed to resolve node path in state"));
  auto naming = stored_name(c.parent.context, c.parent.state, id, "Failed to resolve node path in state");
  auto name = co_await std::move(naming);
  if (!name) co_return std::unexpected(std::move(name).error());
  DirectoryStageArgs child = c.parent;
  child.absolute_path = c.parent.absolute_path / *name;
  child.relative_path = c.parent.relative_path.join(*name);
  child.node = id;
  child.states = c.states;
  child.listed = std::move(c.listed);
  if (record->is_link()) {
    child.listed = nullptr;
    // The linked tree, in the linked repository's own State; what it leaves
    // unkept is never discarded from here.
    auto entering =
        enter_link(c.parent.context, id, *record, c.parent.tracker, std::string("Failed to deserialize linked state"),
                   std::string(child.relative_path.as_str()));
    auto entered = co_await std::move(entering);
    if (!entered) co_return std::unexpected(std::move(entered).error());
    child.context = entered->context;
    child.state = entered->state;
    child.node = entered->root;
    // The exclusion states gathered so far belong to the holder's rules. Below the link the linked
    // repository's own filter applies, so its states are computed afresh for the path.
    child.states = filter_of(child.context).exclusion_states(child.relative_path);
    child.discards = nullptr;
    c.parent.stats->add(StageStats::DirectoriesInProgress);
    auto linked_staging = stage_directory_recurse(std::move(child));
    auto linked_kept = co_await std::move(linked_staging);
    // Lowered before the result is looked at, so that the count of directories in progress also
    // returns to its old value when the walk fails.
    c.parent.stats->sub(StageStats::DirectoriesInProgress);
    if (!linked_kept) co_return linked_kept;
    // A link counts as kept even if nothing below it was staged; otherwise a new parent directory
    // holding only the link could be discarded.
    co_return true;
  }
  c.parent.stats->add(StageStats::DirectoriesInProgress);
  auto staging = stage_directory_recurse(std::move(child));
  auto kept = co_await std::move(staging);
  c.parent.stats->sub(StageStats::DirectoriesInProgress);
  if (!kept) co_return kept;
  // A new directory is dropped only if nothing in it was kept and a rule excluded something at
  // this level. An empty new directory that no rule concerns is kept. Without a queue, or under
  // force, it is kept as well.
  if (!*kept && c.added && holds_decision(c.states) && !command_forces() && c.parent.discards) {
    c.parent.discards->push(id);
    co_return false;
  }
  // Counted after the walk, so a directory that was queued for discarding never shows up in the
  // statistics.
  if (c.added) c.parent.stats->add(StageStats::DirectoriesAdded);
  co_return true;
}

// The permit lives in this coroutine's frame until the whole subtree has been walked, and only
// then becomes free for another directory.
StageResult<bool> run_with_permit(ChildDirectory c, pa::Permit permit) {
  auto staging = stage_child_directory(std::move(c));
  auto kept = co_await std::move(staging);
  (void)permit;
  co_return kept;
}

// Collects the tasks that have already finished, without waiting for the others. An error thus
// reaches the parent's loop early, and the loop starts no further entries.
void reap(JoinSet& tasks, Kept& acc, std::string_view context) {
  while (auto done = tasks.try_join_next()) {
    if (!*done) {
      fold_child(acc, std::unexpected(StageError::internal_with_context(std::move(*done).error(), context)));
    } else {
      fold_child(acc, std::move(**done));
    }
  }
}

// Whether two of the entries may fold to one name. Equal folded names give
// equal keys, so distinct keys rule a clash out without folding and sorting
// every name: an ASCII name's key is its listed hash (which folds ASCII
// letters alone); any other name is folded first.
bool may_fold_together(const std::vector<DirectoryEntry>& entries) {
  if (entries.size() < 2) return false;
  std::vector<uint64_t> keys;
  keys.reserve(entries.size());
  for (const DirectoryEntry& e : entries) {
    const bool ascii =
        std::all_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    keys.push_back(ascii ? e.name_hash : vorn_storage::hash::hash_string(util::path::to_lowercase(e.name)));
  }
  std::sort(keys.begin(), keys.end());
  // Equal keys only mean that two names might be the same when folded. The caller then compares
  // the folded names themselves, so two unrelated names with one hash cost time but raise no false
  // clash.
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// A mask entry covers its own path and everything below it, with the slash check keeping to whole
// components: "lib" covers "lib" and "lib/x" but not "library".
bool under_layer_mask(const std::vector<std::string>& mask, std::string_view path) {
  for (const auto& target : mask) {
    if (path == target || (path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The file entries of one directory whose staged node already says all
// there is: a file staged before, spelled as on disk, that no filter rule
// excludes, outside a merge and not forced. stage_node_from_metadata leaves
// such a node as it is and only counts it; here that takes no coroutine and
// no copy of the walk's shared state, with the node's block held across the
// directory's entries. Anything else goes the full way.
class KeptFiles {
  // An entry's path as the filter reads it, spelled into buffers that the
  // directory's entries share rather than one new path for each.
  class ChildPath {
   public:
    // Builds both spellings of the parent once, each with its slash, and remembers where they end.
    // The two lengths are kept apart because lower-casing can change the number of bytes in a
    // UTF-8 name.
    explicit ChildPath(const RelativePath& parent) {
      text_ = parent.as_str();
      lower_ = parent.as_lowercase_str();
      if (!parent.is_root()) {
        text_ += '/';
        lower_ += '/';
      }
      text_prefix_ = text_.size();
      lower_prefix_ = lower_.size();
    }
    // Cuts back to the parent before appending, so nothing of the previous entry remains. Below
    // "Src", the name "A.txt" gives "Src/A.txt" and "src/a.txt". Views handed out for the entry
    // before are invalid from here on.
    void set(std::string_view name) {
      text_.resize(text_prefix_);
      text_.append(name);
      lower_.resize(lower_prefix_);
      util::path::push_lowercase(lower_, name);
    }
    std::string_view as_str() const noexcept { return text_; }
    std::string_view as_lowercase_str() const noexcept { return lower_; }
    RelativePath to_path() const { return RelativePath::from_str(text_); }

   private:
    std::string text_;
    std::string lower_;
    size_t text_prefix_ = 0;
    size_t lower_prefix_ = 0;
  };

 public:
  // Holds references to the filter and the parent's states, so both must outlive it. Under force
  // or in a merge the shortcut is off entirely, because then even staged nodes have to be compared
  // again.
  KeptFiles(const filter::Filter& filter, const FilterStates& parent_states, const RelativePath& parent_path,
            const StageOptions& options, bool force)
      : filter_(filter),
        parent_states_(parent_states),
        child_(parent_path),
        no_rules_(filter.ignore.empty() && filter.view.empty()),
        enabled_(!force && !all(options.node_flags, NodeFlags::StagedMerge)) {}

  bool applies(uint32_t id) const { return enabled_ && names(id); }
  bool holds(uint32_t index) const { return block_ && index_ == index; }
  // Keeps one block at a time. Neighbouring entries often share a block, and as long as they do no
  // further lookup is needed; an entry in another block replaces it.
  void hold(uint32_t index, state::BlockHandle block) {
    names_loaded_ = block->names_loaded();
    block_ = std::move(block);
    index_ = index;
  }
  // Whether the entry was settled (and counted); its node's block must be held.
  // The listing left reserved names out already.
  bool keeps(const std::string& name, uint32_t id) {
    if (!holds(state::node_block_index(id)) || is_side_file_name(name)) return false;
    // The full path loads a block's names for its first entry that needs them.
    if (!names_loaded_) names_loaded_ = block_->names_loaded();
    // Names are never loaded here, since that would need a coroutine. The entry goes the full way,
    // which loads them, and the following entries of the block can then be settled here.
    if (!names_loaded_) return false;
    if (!no_rules_) {
      child_.set(name);
      // The entry is asked about as a file and without the tracked mode. Any reason to exclude it,
      // even one that tracking would lift, leaves the decision to the full path.
      if (filter_.child_exclude_reason(parent_states_, child_, false, kIgnoreAndView).second !=
          filter::ExcludeReason::NotExcluded) {
        return false;
      }
    }
    {
      // The stored bytes against the disk name: the listing let only text
      // through and left reserved names out, so an equal stored name breaks
      // the node name rules only where the disk name does.
      const node::NodeBlockReader reader = block_->reader();
      const Node& n = reader.node(state::node_slot(id));
      const std::span<const uint8_t> area = reader.names();
      // The sum is formed in 64 bits so that large stored values cannot wrap round to a small one.
      // A name reaching past the area is not read here but left to the full path.
      if (uint64_t{n.name_offset} + uint64_t{n.name_length} > area.size()) return false;
      const std::string_view stored(reinterpret_cast<const char*>(area.data()) + n.name_offset, n.name_length);
      const bool conflict =
          all(n.flags, NodeFlags::StagedMergeConflict) && !all(n.flags, NodeFlags::StagedMergeResolved);
      // What remains is a regular file node, staged but not for deletion, without an open conflict
      // and spelled exactly as on disk. A difference in letter case alone is enough to leave it to
      // the full path and its case policy.
      if (n.is_link() || !n.is_file() || all(n.flags, NodeFlags::StagedDelete) || (n.flags & NodeFlags::Staged) == 0 ||
          conflict || stored != name) {
        return false;
      }
    }
    if (util::path::resolves_elsewhere(name)) return false;
    // Counted locally and added to the shared statistics in one step after the entries, instead of
    // once per file.
    ++count_;
    return true;
  }
  uint64_t count() const noexcept { return count_; }

 private:
  const filter::Filter& filter_;
  const FilterStates& parent_states_;
  ChildPath child_;
  const bool no_rules_;
  const bool enabled_;
  state::BlockHandle block_;
  uint32_t index_ = 0;
  bool names_loaded_ = false;
  // Files settled without the full path. They appear in no event and in no action count, only in
  // the number of file nodes.
  uint64_t count_ = 0;
};

// The listings of a directory's child directories, taken ahead of their
// walks a few directories to a job: one pool round trip serves several
// directories, and the next ones are read while this directory's entries
// are staged. Only entries the filter lets through are listed ahead, so an
// ignored tree is not read for nothing; a walk whose path is not the one
// listed (a case change renamed it) lists its directory itself.
class ListingsAhead {
 public:
  static constexpr size_t kPerJob = 8;
  // Jobs started beyond the one being taken. The window has to outlast the
  // walk's slowest step between two takes, which is the first: listing the
  // staged children loads the node blocks they lie in, and at the top of a
  // large tree those are nearly all of the State's. A window of one job per
  // processor was read long before that ended and left the pool idle; this
  // one keeps it busy and still bounds what is held ahead (a listing
  // holds its first chunk, and an open directory only past that).
  static size_t window() { return std::clamp<size_t>(4 * directory_task_permits(), 8, 16); }

  // The number of jobs is rounded up: 20 planned directories make three jobs of 8, 8 and 4.
  // Reading starts at once for the first window of jobs, so constructing this already begins disk
  // work and settle has to be awaited before it goes.
  ListingsAhead(SharedOperation operation, std::vector<std::pair<size_t, RelativePath>> plan)
      : operation_(std::move(operation)),
        plan_(std::move(plan)),
        jobs_((plan_.size() + kPerJob - 1) / kPerJob),
        listed_(plan_.size()),
        window_(window()) {
    start_through(window_);
  }

  // The listing taken for the entry at `entry`, none when it was not
  // planned; entries are asked for in ascending order.
  boost::asio::awaitable<std::shared_ptr<ListedDirectory>> take(size_t entry) {
    while (cursor_ < plan_.size() && plan_[cursor_].first < entry) ++cursor_;
    // The cursor stays in place when the entry was not planned, so the next planned entry is still
    // found. Asking for an entry behind the cursor would give nothing.
    if (cursor_ >= plan_.size() || plan_[cursor_].first != entry) co_return nullptr;
    const size_t slot = cursor_++;
    // Slot 10 lies in job 1, which covers slots 8 to 15. Its first taken slot waits for the whole
    // job, and the slots after it find their listings ready.
    const size_t job = slot / kPerJob;
    start_through(job + 1 + window_);
    if (jobs_[job]) {
      auto taking = std::move(*jobs_[job]).take();
      auto listings = co_await std::move(taking);
      jobs_[job].reset();
      for (size_t i = 0; i < listings.size(); ++i) {
        const size_t at = job * kPerJob + i;
        // Moving the path out of the plan is fine at this point: the job has been started and
        // taken, and from then on only the entry index of the slot is read.
        listed_[at] = std::make_shared<ListedDirectory>(
            ListedDirectory{.path = std::move(plan_[at].second), .listing = std::move(listings[i])});
      }
    }
    // The listing leaves with the caller, so that it is freed when its directory has been walked
    // and not at the end of this one.
    co_return std::move(listed_[slot]);
  }

  // Waits for the jobs still reading, so none outlives the walk.
  boost::asio::awaitable<void> settle() {
    for (auto& job : jobs_) {
      if (!job) continue;
      auto taking = std::move(*job).take();
      co_await std::move(taking);
      job.reset();
    }
  }

 private:
  // Starts jobs in order up to the given number and never one twice, since started_ only grows.
  // Calling it with a number already reached does nothing. The last job may have fewer directories
  // than the others.
  void start_through(size_t jobs) {
    for (; started_ < jobs && started_ < jobs_.size(); ++started_) {
      std::vector<RelativePath> paths;
      const size_t end = std::min(plan_.size(), (started_ + 1) * kPerJob);
      for (size_t i = started_ * kPerJob; i < end; ++i) paths.push_back(plan_[i].second);
      jobs_[started_].emplace(operation_->start_reading_directories(paths));
    }
  }

  SharedOperation operation_;
  std::vector<std::pair<size_t, RelativePath>> plan_;                            // (entry index, path), by entry index
  std::vector<std::optional<fs::filesystem_provider::DirectoryListings>> jobs_;  // started and not yet taken
  std::vector<std::shared_ptr<ListedDirectory>> listed_;                         // by plan slot, once its job was taken
  const size_t window_;  // jobs started beyond the one being taken
  size_t started_ = 0;
  size_t cursor_ = 0;
};

StageResult<bool> stage_directory_recurse(DirectoryStageArgs a) {
  // 1. Both sides, the disk first: the listings of the child directories are
  // then read ahead while the staged children are listed, which loads their
  // node blocks. A failure is answered as the staged side first would: its
  // error before the disk's, and a letter-case clash only once both sides
  // are there.
  std::optional<std::expected<DirectoryListing, FsError>> opened;
  // The listing read ahead is used only if it was taken for exactly this path. If the directory
  // was renamed in between, or none was planned, it is read now.
  if (a.listed && a.listed->path == a.relative_path) opened.emplace(std::move(a.listed->listing));
  a.listed = nullptr;
  if (!opened) {
    auto opening = a.operation->read_directory(a.relative_path);
    opened.emplace(co_await std::move(opening));
  }
  std::optional<StageError> disk_error;
  std::vector<DirectoryEntry> entries;
  if (!*opened) {
    disk_error = forward_error_any<StageError>(
        std::move(*opened).error(), fmt::format("Failed to list directory files in {}", a.relative_path.as_str()));
  } else {
    auto taking = (*opened)->rest();
    auto listed = co_await std::move(taking);
    if (listed) {
      entries = std::move(*listed);
    } else {
      disk_error = forward_error_any<StageError>(std::move(listed).error(), "Unusable directory entry");
    }
  }
  // The listing may hold an open directory. Letting go of it here keeps directories from staying
  // open through the walk of everything below them.
  opened.reset();
  std::erase_if(entries, [](const DirectoryEntry& e) { return repository::is_reserved_node_name(e.name); });

  // Names that differ only by letter case: refused whole, before anything
  // of this directory is staged, whatever the case policy.
  std::vector<std::string> clashes;
  if (may_fold_together(entries)) {
    // Sorted by folded name, then by spelling: each run of one folded name
    // is a clash when longer than one.
    std::vector<std::pair<std::string, std::string_view>> folded;
    folded.reserve(entries.size());
    for (const auto& e : entries) folded.emplace_back(util::path::to_lowercase(e.name), e.name);
    std::sort(folded.begin(), folded.end());
    for (size_t begin = 0, end = 0; begin < folded.size(); begin = end) {
      while (end < folded.size() && folded[end].first == folded[begin].first) ++end;
      // With "a", "A" and "b" the sorted pairs are a/A, a/a and b/b. The first run has two
      // spellings and is reported as "A, a", while the run of "b" is passed over.
      if (end - begin < 2) continue;
      std::vector<std::string_view> spellings;
      for (size_t i = begin; i < end; ++i) spellings.push_back(folded[i].second);
      clashes.push_back(fmt::format("{}", fmt::join(spellings, ", ")));
    }
  }

  const filter::Filter& filter = filter_of(a.context);
  std::vector<std::pair<size_t, RelativePath>> plan;
  if (clashes.empty()) {
    const bool no_rules = filter.ignore.empty() && filter.view.empty();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].info.kind != Kind::Directory) continue;
      RelativePath path = a.relative_path.join(entries[i].name);
      if (a.layer_mask && under_layer_mask(*a.layer_mask, path.as_str())) continue;
      // Asked without the tracked mode, so an ignored directory is not planned even if it is
      // tracked. Such a directory is still walked when it is staged and then reads its own
      // listing.
      if (!no_rules && filter.child_exclude_reason(a.states, path, true, kIgnoreAndView).second !=
                           filter::ExcludeReason::NotExcluded) {
        continue;
      }
      plan.emplace_back(i, std::move(path));
    }
    // One child directory gains nothing from a job of its own.
    if (plan.size() < 2) plan.clear();
  }
  ListingsAhead ahead(a.operation, std::move(plan));

  auto listing_children = a.state->node_children_with_name_hash(a.context, a.node);
  auto staged_children = co_await std::move(listing_children);
  if (!staged_children) {
    // This return comes after reading ahead has begun, so the running jobs must be waited for
    // first.
    co_await ahead.settle();
    co_return std::unexpected(
        forward_error<StageError>(std::move(staged_children).error(), "Failed to list directory node children"));
  }
  // This return and the one for a clash need no settle: a failed listing leaves no entries and a
  // clash leaves the plan empty, so in both cases no job was started.
  if (disk_error) co_return std::unexpected(std::move(*disk_error));
  if (!clashes.empty()) {
    VORN_LOG(Level::Error, kTarget,
             "Multiple files with case-only differences found: {} - remove duplicates before staging",
             fmt::join(clashes, "; "));
    co_return std::unexpected(StageError::internal("A name case mismatch was detected"));
  }
  DirectoryChildren children = DirectoryChildren::from(std::move(*staged_children));

  // 2. Entries.
  const bool force = command_forces();
  // What every entry shares is set once; only the entry's own fields change.
  NodeStageArgs entry{.operation = a.operation,
                      .context = a.context,
                      .state = a.state,
                      .parent_path = a.relative_path,
                      .parent = a.node,
                      .parent_states = a.states,
                      .options = a.options,
                      .stats = a.stats,
                      .tracker = a.tracker};
  KeptFiles kept_files(filter, a.states, a.relative_path, a.options, force);
  // Whether anything below this directory was kept, or the first error. The parent reads false as
  // a sign that a newly added directory may be dropped.
  Kept acc = false;
  JoinSet tasks;
  // A walk that spawned no task has nothing to reap: no lock per entry.
  bool spawned = false;
  for (auto& e : entries) {
    // An error ends the loop but not the coroutine: tasks already running and listings still being
    // read are waited for at the end, whatever happened here.
    if (!acc) break;
    // The position in the list after reserved names were erased, the same numbering the read-ahead
    // plan was built with.
    const size_t index = static_cast<size_t>(&e - entries.data());
    if (e.info.kind == Kind::File) {
      // A name the listing holds is claimed without a coroutine; claim_child
      // looks further only for the rest.
      std::optional<uint32_t> claimed = children.claim(e.name_hash);
      if (!claimed) {
        auto claiming = claim_child(a.context, a.state, children, e.name_hash, a.node);
        auto found = co_await std::move(claiming);
        if (!found) {
          fold_child(acc, std::unexpected(std::move(found).error()));
          break;
        }
        claimed = *found;
      }
      // Files that need no change are settled here before any arguments are filled in. An entry
      // without a node, or with one the shortcut cannot judge, falls through to the full staging
      // below.
      if (claimed && kept_files.applies(*claimed)) {
        const uint32_t index = state::node_block_index(*claimed);
        if (!kept_files.holds(index)) {
          // A block that cannot be read is left to the full path, which reports it.
          auto reading = a.state->block(index, a.context);
          auto block = co_await std::move(reading);
          if (block) kept_files.hold(index, std::move(*block));
        }
        if (kept_files.keeps(e.name, *claimed)) {
          fold_child(acc, true);
          if (spawned) reap(tasks, acc, "Recursion task failed");
          continue;
        }
      }
      entry.name = e.name;
      // The claim may be empty, which tells the staging that a search has been made and found
      // nothing, so it does not search again.
      entry.claim = ChildClaim::from(claimed);
      entry.info = e.info;
      auto staging = stage_node_from_metadata(entry);
      auto staged = co_await std::move(staging);
      if (!staged) {
        fold_child(acc, std::unexpected(std::move(staged).error()));
      } else {
        fold_child(acc, names(staged->link.node));
      }
      if (spawned) reap(tasks, acc, "Recursion task failed");
      continue;
    }
    // Other kinds are passed by without claiming a node. A staged child of that name therefore
    // stays unclaimed and is handled below like one that is gone from disk.
    if (e.info.kind != Kind::Directory) continue;
    if (a.layer_mask && under_layer_mask(*a.layer_mask, a.relative_path.join(e.name).as_str())) continue;
    auto claiming = claim_child(a.context, a.state, children, e.name_hash, a.node);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      fold_child(acc, std::unexpected(std::move(claimed).error()));
      break;
    }
    // Only a directory without a committed node is checked for being a repository of its own,
    // which spares the disk lookup for all the others.
    auto asking = is_uncommitted_child(*claimed, a.context, a.state);
    auto uncommitted = co_await std::move(asking);
    if (!uncommitted) {
      fold_child(acc, std::unexpected(std::move(uncommitted).error()));
      break;
    }
    if (*uncommitted) {
      std::filesystem::path dir = a.absolute_path;
      if (co_await state::is_nested_repository_root(dir, e.name)) {
        VORN_LOG(Level::Detail, kTarget, "Skipping nested repository {}", a.relative_path.join(e.name).as_str());
        // The node was claimed above, so the pass over unclaimed children will not see it. A node
        // left by an earlier staging has to be queued here or it would remain.
        if (a.discards && *claimed && names(**claimed)) a.discards->push(**claimed);
        continue;
      }
    }
    entry.name = e.name;
    entry.claim = ChildClaim::from(*claimed);
    entry.info = e.info;
    auto staging = stage_node_from_metadata(entry);
    auto staged = co_await std::move(staging);
    if (!staged) {
      fold_child(acc, std::unexpected(std::move(staged).error()));
      break;
    }
    // Taken even if the filter has just left the directory out, which keeps the cursor and the
    // read-ahead moving. The child then returns without using the listing.
    auto taking = ahead.take(index);
    std::shared_ptr<ListedDirectory> listed = co_await std::move(taking);
    ChildDirectory child{.parent = a,
                         .link = staged->link,
                         .added = staged->added_directory,
                         .states = staged->states,
                         .listed = std::move(listed)};
    // The permit is tried for and never waited for. A directory holds its permit until its
    // children have ended, so waiting here could leave all holders waiting for each other; without
    // a permit the child is walked in this coroutine.
    if (auto permit = directory_task_semaphore().try_acquire()) {
      // The task receives the current task-local values, so that code running in it sees the same
      // ones as this walk.
      tasks.spawn(vorn_base::runtime::core_runtime(), run_with_permit(std::move(child), std::move(*permit)),
                  pa::Locals::current());
      spawned = true;
    } else {
      auto inline_staging = stage_child_directory(std::move(child));
      fold_child(acc, co_await std::move(inline_staging));
    }
    reap(tasks, acc, "Failed to join task");
  }
  if (kept_files.count() != 0) a.stats->add(StageStats::FileNodes, kept_files.count());

  // 3. Staged children no longer on disk.
  for (uint32_t id : children.slots()) {
    if (!acc) break;
    // Claimed slots belong to entries seen on disk. What is left is a staged child without a disk
    // entry, to be dropped, deleted or left alone.
    if (id == kClaimedSlot) continue;
    auto reading = a.state->node_and_name_or_skip(a.context, id);
    auto read = co_await std::move(reading);
    if (!read) {
      fold_child(
          acc, std::unexpected(forward_error<StageError>(std::move(read).error(), "Failed to resolve the child node")));
      break;
    }
    if (!*read) continue;
    const Node record = (*read)->first;
    const std::string name = (*read)->second.to_string();
    { auto released = std::move(**read); }
    const RelativePath child_path = a.relative_path.join(name);
    // A link counts as a directory for the rules, as it does everywhere in the walk.
    const bool child_dir = !record.is_file();
    uint8_t mode = force ? FilterMode::View : kTrackedView;
    // The tracked mode is the starting point, and the State is asked only when the plain rules
    // exclude the child. If the child turns out not to be tracked, the rules apply to it in full.
    if (!force && filter.child_excludes_tree(a.states, child_path, child_dir, kIgnoreAndView).second) {
      auto asking = a.state->tracks(a.context, id, record.flags);
      auto tracked = co_await std::move(asking);
      if (!tracked) {
        fold_child(acc, std::unexpected(forward_error<StageError>(
                            std::move(tracked).error(), "Failed to read the revision the staged tree was built on")));
        break;
      }
      if (!*tracked) mode = kIgnoreAndView;
    }
    const bool excluded = filter.child_emit_excludes(a.states, child_path, child_dir, mode).second;
    // An excluded child that is already staged keeps what was staged for it. One that is not
    // staged goes on, because it may still be dropped if it was never committed.
    if (excluded && (record.flags & NodeFlags::Staged) != 0) continue;
    if (a.discards) {
      auto testing = drops_cleanly(a.discards->committed(), a.state, a.context, record, id);
      auto drops = co_await std::move(testing);
      if (!drops) {
        fold_child(acc, std::unexpected(std::move(drops).error()));
        break;
      }
      // A node that can be dropped is queued and not staged as a deletion, as there is no
      // committed entry that a deletion could refer to. It does not count as kept, so a new
      // directory left with nothing else can go as well.
      if (*drops) {
        a.discards->push(id);
        continue;
      }
    }
    // An excluded child that cannot be dropped stays as it is: its absence from disk is not taken
    // as a deletion.
    if (excluded) continue;
    auto deleting = stage_absent_delete(a.context, a.state, child_path, id, record.flags, a.options.node_flags,
                                        *a.stats, a.states, force, a.tracker.get());
    auto deleted = co_await std::move(deleting);
    if (!deleted) {
      fold_child(acc, std::unexpected(std::move(deleted).error()));
    } else {
      // A staged deletion counts as something kept, so the directory that holds it is not
      // discarded.
      fold_child(acc, true);
    }
  }

  // 4. Every task ends before the walk does, and every listing taken ahead.
  co_await ahead.settle();
  // Joins until no task is left, even after an error, because the tasks share the State and the
  // statistics with this walk. The first error stays the result.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      fold_child(
          acc, std::unexpected(StageError::internal_with_context(std::move(*joined).error(), "Recursion task failed")));
    } else {
      fold_child(acc, std::move(**joined));
    }
  }
  co_return acc;
}

}  // namespace

StageResult<bool> stage_directory(DirectoryStageArgs args) { return stage_directory_recurse(std::move(args)); }

// ---------------------------------------------------------------------------
// Path staging

namespace {

// What the disk holds for a path. The path is relative to the mapping and spelled as on disk where
// that was resolved; for an absent entry it is the one asked for.
struct Found {
  std::optional<FileInfo> info;  // none: absent
  RelativePath path;
};

StageResult<Found> find_on_disk(const state::NodeMapping& mapping, RelativePath path, const SharedOperation& operation,
                                std::shared_ptr<const util::fs::ResolvedPrefixes> prefixes) {
  Found out{.path = path};
  // Only an operation on the real file system can look a path up in other letter cases. With any
  // other operation the spelling given is used as it stands.
  if (!path.is_root() && operation->os_operation()) {
    auto resolving = util::fs::filesystem_path_and_info(*operation->os_operation(), std::string(mapping.path.as_str()),
                                                        path, std::move(prefixes));
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      out.path = std::move(*resolved);
    } else if (resolved.error().kind() != vorn_base::io_error::ErrorKind::NotFound) {
      // Only "not found" is absent: anything else could stage the deletion of a file that is there.
      co_return std::unexpected(StageError::internal(fmt::format(
          "Failed to stage path {:?}: {}", path_text(mapping.path, path.as_str()), resolved.error().to_string())));
    }
  }
  // The operation expects paths from the repository's root, so the mapping's own path is put in
  // front unless the mapping is at the root.
  const std::string full =
      mapping.path.is_root() ? std::string(out.path.as_str()) : path_text(mapping.path, out.path.as_str());
  auto asking = operation->file_info(RelativePath::from_str(full));
  auto info = co_await std::move(asking);
  if (!info) {
    co_return std::unexpected(
        forward_error_any<StageError>(std::move(info).error(), fmt::format("Failed to stage path {:?}", full)));
  }
  // An absent entry is a normal answer with no info. A failure to ask has returned as an error
  // before this, so the two cannot be confused.
  if (info->kind != Kind::NotExist) out.info = *info;
  co_return out;
}

// A missing path: its deletion, or the discard of what was never committed.
StageResult<node::NodeLink> stage_missing(const state::NodeMapping& mapping, const RelativePath& full,
                                          const RelativePath& path, const SharedOperation& operation,
                                          const std::shared_ptr<StageStats>& stats, const StageOptions& options,
                                          const std::shared_ptr<DiscardQueue>& discards, bool force,
                                          const SharedTracker& tracker) {
  auto root = mapping.repository->require_path();
  VORN_LOG(Level::Detail, kTarget, "Path not found, staging delete: {}/{}",
           root ? root->string() : std::string("<unset>"), full.as_str());
  const filter::Filter& filter = filter_of(mapping.repository);
  const FilterStates parent_states = filter.parent_exclusion_states(full);
  // The search may cross links. It then also answers the context and State the node lives in, and
  // the node id is valid only in that State.
  auto finding = mapping.state->find_relative(mapping.repository, std::string(path.as_str()), mapping.node);
  auto found = co_await std::move(finding);
  uint32_t id = NO_NODE;
  // Where the node lies: the anchor's repository, or a linked one.
  SharedContext holder = mapping.repository;
  SharedState in = mapping.state;
  std::optional<state::State::LinkPair> linked;
  if (found) {
    id = found->first.node;
    linked = found->second;
  } else if (!found.error().is<leaf::NodeNotFound>()) {
    co_return std::unexpected(forward_error<StageError>(std::move(found).error(), "Failed to resolve the staged node"));
  }
  if (!names(id)) {
    // Nothing is known about the kind of a path that is neither on disk nor staged, so the rules
    // are asked as for a directory. If they exclude it the path is skipped quietly; otherwise it
    // is an error unless the command is forced.
    if (filter.child_emit_excludes(parent_states, full, true, force ? FilterMode::View : kIgnoreAndView).second) {
      co_return skipped();
    }
    VORN_LOG(Level::Detail, kTarget, "Path {} does not exist in repository", full.as_str());
    if (force) {
      VORN_LOG(Level::Detail, kTarget, "Non-existing path ignored by force flag");
      co_return nothing_staged();
    }
    co_return std::unexpected(StageError::internal(fmt::format("Invalid path {}", full.as_str())));
  }
  if (linked) std::tie(holder, in) = *linked;
  auto reading = in->node(holder, id);
  auto record = co_await std::move(reading);
  if (!record)
    co_return std::unexpected(
        forward_error<StageError>(std::move(record).error(), "Failed to resolve the staged node"));
  const bool is_dir = !record->is_file();
  // Forced, the ignore rules never apply, tracked or not.
  uint8_t mode = force ? FilterMode::View : kTrackedView;
  if (!force && filter.child_excludes_tree(parent_states, full, is_dir, kIgnoreAndView).second) {
    auto asking = in->tracks(holder, id, record->flags);
    auto tracked = co_await std::move(asking);
    if (!tracked)
      co_return std::unexpected(
          forward_error<StageError>(std::move(tracked).error(), "Failed to read the revision the tree was built on"));
    if (!*tracked) mode = kIgnoreAndView;
  }
  if (filter.child_emit_excludes(parent_states, full, is_dir, mode).second) co_return skipped();

  if (discards && !linked) {
    // The topmost ancestor run that was never committed and is not on disk.
    auto committing = is_committed(discards->committed(), mapping.repository, *record, id);
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(std::move(committed).error());
    if (!*committed && !co_await is_on_disk(operation, full)) {
      // Suppose a/b/c.txt was added, never committed, and "a" was then removed from disk. The
      // climb collects c.txt, b and a, and stops at the first ancestor that is committed or still
      // present.
      std::vector<std::pair<uint32_t, Node>> run{{id, *record}};
      RelativePath climbing = full;
      uint32_t parent = record->parent;
      while (parent != 0 && parent != NO_NODE) {
        climbing = climbing.parent_path();
        auto parent_reading = mapping.state->node(mapping.repository, parent);
        auto parent_record = co_await std::move(parent_reading);
        if (!parent_record)
          co_return std::unexpected(
              forward_error<StageError>(std::move(parent_record).error(), "Failed to resolve the staged node"));
        auto asking = is_committed(discards->committed(), mapping.repository, *parent_record, parent);
        auto parent_committed = co_await std::move(asking);
        if (!parent_committed) co_return std::unexpected(std::move(parent_committed).error());
        if (*parent_committed || co_await is_on_disk(operation, climbing)) break;
        run.emplace_back(parent, *parent_record);
        parent = parent_record->parent;
      }
      // The topmost ancestor is tried first, so dropping "a" takes b and c.txt with it. If it
      // cannot be dropped cleanly, the next one down is tried; if none can, the deletion is staged
      // below.
      for (auto it = run.rbegin(); it != run.rend(); ++it) {
        auto testing = drops_cleanly(discards->committed(), mapping.state, mapping.repository, it->second, it->first);
        auto drops = co_await std::move(testing);
        if (!drops) co_return std::unexpected(std::move(drops).error());
        if (*drops) {
          VORN_LOG(Level::Detail, kTarget, "Path {} was never committed, dropping it", full.as_str());
          discards->push(it->first);
          co_return nothing_staged();
        }
      }
    }
  }
  // Without children nothing is deleted: the node is only looked up. For a node in a linked
  // repository its id would mean nothing to the caller, so no node is answered.
  if (options.no_children) co_return linked ? nothing_staged() : link_to(id, mapping.repository, mapping.state);
  if (linked && !tracker) co_return std::unexpected(untracked_link(full.as_str()));
  if (linked) {
    // Every link on the way is registered, and the deletion lands in the
    // State the command stages that repository in.
    auto resolving = link::resolve_link_chain(mapping, path, mapping.state, vorn_base::types::Partition{});
    auto chain = co_await std::move(resolving);
    if (!chain)
      co_return std::unexpected(
          forward_error_any<StageError>(std::move(chain).error(), "Failed to resolve link chain"));
    for (size_t i = 0; i < chain->levels.size(); ++i) {
      const link::LinkChainLevel& level = chain->levels[i];
      // Each level is registered with the State it leads into. With two levels, level 0 gets the
      // State of level 1 and level 1 the State at the end of the chain. After the loop "in" is the
      // innermost State, where the node lies.
      SharedState fresh = i + 1 < chain->levels.size() ? chain->levels[i + 1].state : chain->state;
      in = tracked_state(*tracker, level.partition, level.context->repository_id, level.node, std::move(fresh));
    }
  }
  VORN_LOG(Level::Detail, kTarget, "Path {} exist in repository, stage deletion", full.as_str());
  auto deleting = stage_absent_delete(holder, in, full, id, record->flags, options.node_flags, *stats, parent_states,
                                      force, tracker.get());
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_return nothing_staged();
}

}  // namespace

// Stages one named path and, for a directory, everything below it. A path missing on disk goes to
// stage_missing, an existing one is checked against the filter as a whole, then descended, and a
// directory is walked at the end. The answer links to the path's node; when the path was filtered
// out or nothing of it remained, it names no node.
StageResult<node::NodeLink> stage_filesystem_path(state::NodeMapping mapping, RelativePath path,
                                                  SharedOperation operation, std::shared_ptr<StageStats> stats,
                                                  StageOptions options,
                                                  std::shared_ptr<const std::vector<std::string>> layer_mask,
                                                  std::shared_ptr<DiscardQueue> discards, SharedTracker tracker,
                                                  std::shared_ptr<const util::fs::ResolvedPrefixes> prefixes) {
  auto looking = find_on_disk(mapping, path, operation, std::move(prefixes));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found).error());
  // From here on the path has the spelling found on disk. Used with the caller's spelling, the
  // descent could take a mere typing difference for a change of letter case.
  path = found->path;
  const RelativePath full =
      mapping.path.is_root() ? path : RelativePath::from_str(path_text(mapping.path, path.as_str()));
  const bool force = command_forces();
  const SharedContext& context = mapping.repository;
  const filter::Filter& filter = filter_of(context);

  if (!found->info) {
    auto missing = stage_missing(mapping, full, path, operation, stats, options, discards, force, tracker);
    co_return co_await std::move(missing);
  }
  const FileInfo info = *found->info;
  const bool is_dir = info.kind == Kind::Directory;

  if (!force && filter.excludes_tree(full, is_dir, kIgnoreAndView)) {
    auto asking = mapping.state->relative_path_tracked_as(context, std::string(full.as_str()), 0);
    auto tracked = co_await std::move(asking);
    if (!tracked)
      co_return std::unexpected(
          forward_error<StageError>(std::move(tracked).error(), "Failed to read the revision the tree was built on"));
    // Tracking counts only if the tracked entry has the kind now on disk. An ignored directory in
    // the place of a tracked file is judged by the plain rules and is therefore excluded.
    const uint8_t mode = (*tracked && **tracked == is_dir) ? kTrackedView : kIgnoreAndView;
    if (filter.emit_excludes(full, is_dir, mode)) {
      const FilterStates parent_states = filter.parent_exclusion_states(full);
      if (filter.child_excludes_tree(parent_states, full, !is_dir, kIgnoreAndView).second) co_return skipped();
      auto finding = mapping.state->find_relative(context, std::string(path.as_str()), mapping.node);
      auto at = co_await std::move(finding);
      if (!at)
        co_return std::unexpected(
            forward_error<StageError>(std::move(at).error(), "Failed to resolve the staged node"));
      // A node found behind a link belongs to another State, so it is left alone here.
      if (!at->second && names(at->first.node)) {
        // The claim below already names the node, and the parent is read only for an unknown
        // claim, so NO_NODE does no harm.
        auto parent_node = full.is_root() ? mapping.node : NO_NODE;
        auto replacing = stage_replaced_node(ChildClaim::of(at->first.node), context, mapping.state, full, parent_node,
                                             !is_dir, parent_states, options.node_flags, *stats, tracker.get());
        auto replaced = co_await std::move(replacing);
        if (!replaced) co_return std::unexpected(std::move(replaced).error());
      }
      co_return skipped();
    }
  }

  auto root = context->require_path();
  if (!root)
    co_return std::unexpected(StageError(leaf::InvalidArguments("repository context has no working-tree path")));
  auto placed = mapping.path.to_absolute_path(*root);
  if (!placed)
    co_return std::unexpected(
        forward_error_any<StageError>(std::move(placed).error(), "placing the staged path below the root"));

  // The descent, component by component; a link crossed on the way hands
  // the rest of the walk to the linked repository.
  SharedContext walk_context = context;
  SharedState walk_state = mapping.state;
  std::filesystem::path absolute = *placed;
  util::path::RelativePathBuf relative = mapping.path.to_buf_with_capacity();
  uint32_t current = mapping.node;
  FilterStates states = filter.exclusion_states(mapping.path);
  // The topmost directory of the unbroken run of added directories at the end of the path, as long
  // as the rules excluded something at each of them. If nothing is kept below, the run is dropped
  // from this node down.
  std::optional<uint32_t> first_added;
  std::vector<std::string> components;
  {
    std::string_view rest = path.as_str();
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      components.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    if (name == ".") continue;
    const bool last = i + 1 == components.size();
    // Each component but the last has to be a directory, because the path was found on disk; the
    // last one has the kind that was found.
    const bool component_dir = !last || is_dir;
    if (component_dir) {
      auto looking_child = walk_state->find_subnode(walk_context, current, vorn_storage::hash::hash_string(name));
      auto child = co_await std::move(looking_child);
      std::optional<uint32_t> child_id;
      if (child) {
        child_id = *child;
      } else if (!child.error().is<leaf::NodeNotFound>()) {
        co_return std::unexpected(
            StageError::internal_with_context(std::move(child).error(), "Failed to find subnode"));
      }
      auto asking = is_uncommitted_child(child_id, walk_context, walk_state);
      auto uncommitted = co_await std::move(asking);
      if (!uncommitted) co_return std::unexpected(std::move(uncommitted).error());
      // A walk passes over a nested repository quietly, but here the path was asked for by name or
      // leads through one, so staging it is refused with an error.
      if (*uncommitted) {
        std::filesystem::path dir = absolute;
        if (co_await state::is_nested_repository_root(dir, name)) {
          co_return std::unexpected(
              StageError::internal(fmt::format("Failed to stage path {}, path is a nested repository", full.as_str())));
        }
      }
    }
    // The claim is unknown, so the staging looks the child up itself. Components on the way are
    // given plain directory info, and only the last one carries what was read from disk.
    const NodeStageArgs entry{.name = name,
                              .claim = ChildClaim::unknown(),
                              .info = last ? info : FileInfo::directory(),
                              .operation = operation,
                              .context = walk_context,
                              .state = walk_state,
                              .parent_path = relative.to_path(),
                              .parent = current,
                              .parent_states = states,
                              .options = options,
                              .stats = stats,
                              .tracker = tracker};
    auto staging = stage_node_from_metadata(entry);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged).error());
    if (staged->added_directory) {
      // Counted at once, unlike in the directory walk, because what lies below is not known yet.
      // The count is taken back at the end if the run is dropped.
      stats->add(StageStats::DirectoriesAdded);
      if (holds_decision(staged->states) && !force) {
        if (!first_added) first_added = staged->link.node;
      } else {
        first_added.reset();
      }
    } else {
      // An existing node, or a file, ends the run, as does an added directory that no rule
      // concerns: what lies above it must then stay.
      first_added.reset();
    }
    states = staged->states;
    // The component was filtered out, so nothing below it can be staged and the descent ends
    // without an error.
    if (!names(staged->link.node)) co_return staged->link;
    auto naming = stored_name(walk_context, walk_state, staged->link.node,
                              "Node not found in child node list, inconsistent repository state");
    auto stored = co_await std::move(naming);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    // The stored spelling is used for both paths, since the staging may have renamed the entry on
    // disk or in the tree.
    absolute /= *stored;
    relative.push(*stored);
    current = staged->link.node;
    auto reading = walk_state->node(walk_context, current);
    auto record = co_await std::move(reading);
    if (!record)
      co_return std::unexpected(forward_error<StageError>(
          std::move(record).error(), "Node not found in child node list, inconsistent repository state"));
    if (record->is_link()) {
      VORN_LOG(Level::Detail, kTarget, "Transition into link with ID {} at revision {}",
               linked_partition(*record).to_string(), record->address.hash.to_string());
      auto entering = enter_link(walk_context, current, *record, tracker,
                                 std::string("Failed to deserialize revision state"), std::string(full.as_str()));
      auto entered = co_await std::move(entering);
      if (!entered) co_return std::unexpected(std::move(entered).error());
      walk_context = entered->context;
      walk_state = entered->state;
      // The descent continues at the node the link exposes. Later components are looked up in the
      // linked State, and the walk at the end runs there as well.
      current = entered->root;
    }
  }
  // Inside a linked repository nothing is discarded from here.
  const bool in_anchor = walk_context == context;
  // The queue holds bare ids that belong to the anchor's State. An id from a linked State would
  // name an unrelated node there.
  if (!in_anchor) discards = nullptr;

  const node::NodeLink here = link_to(current, walk_context, walk_state);
  // A file is finished once its node is staged. Node 0 is the root, which the descent reaches
  // without staging any component and which is always walked.
  if (options.no_children || (current != 0 && !is_dir)) co_return here;
  stats->add(StageStats::DirectoriesInProgress);
  auto staging = stage_directory(DirectoryStageArgs{.operation = operation,
                                                    .context = walk_context,
                                                    .state = walk_state,
                                                    .absolute_path = absolute,
                                                    .relative_path = relative.to_path(),
                                                    .node = current,
                                                    .states = states,
                                                    .options = options,
                                                    .stats = stats,
                                                    .layer_mask = std::move(layer_mask),
                                                    .discards = discards,
                                                    .tracker = tracker});
  auto kept = co_await std::move(staging);
  // Lowered before the result is checked, so a failed walk does not leave the counter raised.
  stats->sub(StageStats::DirectoriesInProgress);
  if (!kept) co_return std::unexpected(std::move(kept).error());
  if (!*kept && first_added && discards) {
    uint64_t count = 0;
    // Counts the run from the bottom up. With b and c added in a/b/c, the walk starts at c, counts
    // 1, moves to b, counts 2 and stops there, and DirectoriesAdded goes down by 2.
    uint32_t walk = current;
    for (;;) {
      ++count;
      if (walk == *first_added) break;
      auto reading = walk_state->node(walk_context, walk);
      auto record = co_await std::move(reading);
      if (!record)
        co_return std::unexpected(
            forward_error<StageError>(std::move(record).error(), "Failed to resolve an added directory"));
      walk = record->parent;
      // Ends the climb at the root, so the loop finishes even if the first added directory is not
      // met on the way up.
      if (walk == 0 || walk == NO_NODE) break;
    }
    stats->sub(StageStats::DirectoriesAdded, count);
    // Only the topmost directory is queued; the ones below it hang from that node.
    discards->push(*first_added);
    co_return nothing_staged();
  }
  co_return here;
}

}  // namespace vorn_revision::stage
