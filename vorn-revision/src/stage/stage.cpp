/*
 * Writes deletions, replacements and additions of nodes into a staged State, and answers from a
 * committed State whether a node can be dropped. Deletion rests on stage_delete_node: stage_delete
 * walks from the top down, while stage_absent_delete works from the leaves up, because a directory
 * may go only when nothing under it stays. stage_single_node updates a node in place when the kind
 * matches and otherwise runs stage_delete before adding a new one. StageStats and the tracker are
 * shared through the recursion by reference and pointer, so a caller must keep them alive until
 * the awaited operation ends. State errors come back as StageError with a context text.
 */
#include "vorn-revision/src/stage/stage.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::stage {

namespace {

using change::FileAction;
using errors::StateErrors;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error;

constexpr std::string_view kStageTarget = "vorn_revision::stage";

// A mask of several bits matches only when they are all set: flags 0b010 against mask 0b110 gives
// 0b010, so false. This is stricter than the `!= 0` tests used for Link and File further down.
bool all_flags(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }
// Staged and dirty bits are masked out, so they never make two nodes differ. Two nodes with
// neither the File nor the Link bit also count as the same kind.
bool same_kind(uint16_t a, uint16_t b) {
  return (a & (NodeFlags::File | NodeFlags::Link)) == (b & (NodeFlags::File | NodeFlags::Link));
}

// `at` is a default argument, so it is evaluated where the function is called and the error
// carries the caller's position, not this one.
template <class T>
std::expected<T, StageError> forwarded_state(std::expected<T, StateErrors>&& result, std::string_view context,
                                             std::source_location at = std::source_location::current()) {
  if (result) {
    // A void result holds no value to move out, so this case is split off at compile time.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(forward_error<StageError>(std::move(result).error(), context, at));
}

// False when no execution context exists, so code running outside a command still obeys the
// filter.
bool forced_by_command() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.force;
}

// A null tracker means that nobody wants the report. The context must be that of the repository
// whose State was changed, which is why stage_single_node passes the holder's context and not its
// own argument.
void report_tracker_change(link::LinkTracker* tracker, const SharedContext& context) {
  if (tracker) tracker->on_node_changed(*context);
}

// The reference points either into the context or to one shared fallback, so a caller must hold
// the context for as long as it uses the filter. stage_absent_delete does so across suspensions
// through its by-value parameter.
const filter::Filter& context_filter(const SharedContext& context) {
  static auto& kNone = *platform::lifetime::keep_until_exit<const filter::Filter>();
  return context->filter ? *context->filter : kNone;
}

// A record as a debug line shows it: every field that says what the node is.
std::string node_debug(const Node& n) {
  return fmt::format(
      "Node {{ flags: {}, mode: {}, child: {}, parent: {}, sibling: {}, name_hash: {:#x}, size: {}, address: {} }}",
      NodeFlags{n.flags}.debug_string(), n.mode, n.child, n.parent, n.sibling, n.name_hash, n.size,
      n.address.to_string());
}

// (id, record, name) of every child, in chain order.
StageResult<std::vector<std::tuple<uint32_t, Node, std::string>>> named_children(const SharedContext& context,
                                                                                 const SharedState& state,
                                                                                 uint32_t id) {
  using Children = std::vector<std::tuple<uint32_t, Node, std::string>>;
  auto opening = state::StateNodeChildrenWithNameIterator::create(state, context, id);
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected(
        forward_error<StageError>(std::move(opened).error(), "Failed to list directory node children"));
  // The list is complete before a caller sees it, so the callers change nodes only after the
  // iteration has ended. The records are copies and show the flags as they were when read.
  Children children;
  for (;;) {
    auto stepping = opened->next();
    auto step = co_await std::move(stepping);
    if (!step)
      co_return std::unexpected(
          forward_error<StageError>(std::move(step).error(), "Failed to list directory node children"));
    // An empty step is the normal end of the chain; a failed step was handled above.
    if (!*step) break;
    auto& [child, record, name] = **step;
    // The text is copied first, because the next block moves `name` into a local that is destroyed
    // at its closing brace, before the iterator steps again.
    std::string text(name.text());
    { auto released = std::move(name); }
    children.emplace_back(child, record, std::move(text));
  }
  co_return children;
}

}  // namespace

// The numeric order of FileAction has to match the order of the counters. An action of value 1
// goes to slot 1, DirectoriesAdded, for a directory and to slot 5 + 1 = 6, FilesAdded, for a file.
void StageStats::record_action(FileAction action, bool is_directory) noexcept {
  const auto index = static_cast<size_t>(action);
  // Without this bound a directory action of value 5 would be counted in slot 5, which is
  // FilesKept.
  if (index > static_cast<size_t>(FileAction::Copy)) return;
  add(is_directory ? index : FilesKept + index);
}

// The counters are loaded one by one, so while other tasks are still counting, the values may stem
// from slightly different moments.
std::array<uint64_t, StageStats::kCount> StageStats::snapshot() const noexcept {
  std::array<uint64_t, kCount> out{};
  for (size_t i = 0; i < kCount; ++i) out[i] = counters_[i].load();
  return out;
}

StageResult<void> mark_staged_node_dirty(SharedContext context, SharedState state, uint32_t id, uint16_t dirty_flags,
                                         uint16_t node_flags) {
  // The test looks at the flags of the staging call, not at those stored in the node. During a
  // merge this returns success and leaves the State untouched.
  if (all_flags(node_flags, NodeFlags::StagedMerge)) co_return std::expected<void, StageError>{};
  auto marking = state->node_mark_dirty(context, id, dirty_flags, false);
  auto marked = co_await std::move(marking);
  co_return forwarded_state(std::move(marked), "Failed to mark staged node as dirty");
}

// `path` and `stats` are references held by a coroutine, so they must outlive the await. The
// callers here await it at once from their own frame.
StageResult<std::optional<Node>> stage_delete_node(SharedContext context, SharedState state, const RelativePath& path,
                                                   uint32_t id, StageStats& stats, uint16_t node_flags,
                                                   link::LinkTracker* tracker) {
  using Out = std::optional<Node>;
  auto reading = state->node(context, id);
  auto read = co_await std::move(reading);
  if (!read)
    co_return std::unexpected(
        forward_error<StageError>(std::move(read).error(), "Failed deserializing state node block"));
  // Copied before the marks are written, so the record handed back shows the flags from before the
  // deletion.
  const Node record = *read;
  // Makes a repeated deletion harmless to the totals: nothing is counted, marked or reported
  // twice, and the empty result stops stage_delete from descending again.
  if (all_flags(record.flags, NodeFlags::StagedDelete)) co_return Out();
  VORN_LOG(Level::Detail, kStageTarget, "Stage delete of node {}", id);
  // A link also counts as a directory node. Deleting a directory that holds one file and one link
  // thus adds 2 to DirectoryNodes, 1 to FileNodes, and 1 to each of the three deletion counters.
  if (record.is_link()) {
    stats.add(StageStats::LinksDeleted);
    stats.add(StageStats::DirectoryNodes);
  } else if (record.is_file()) {
    stats.add(StageStats::FilesDeleted);
    stats.add(StageStats::FileNodes);
    // A deleted file is reported like any other staged file.
    if (runtime::try_execution_context()) {
      event::VornEvent::make<event::VornEventIndex::FileStagePath>(
          event::VornEvent107Data{
              .f0 = interface::VornString::from_bytes(""),
              .f1 = interface::VornString::from_bytes(path.as_str()),
              .f2 = event::VornEnum<5>{static_cast<uint32_t>(change::FileAction::Delete)},
          })
          .send();
    }
  } else {
    stats.add(StageStats::DirectoriesDeleted);
    stats.add(StageStats::DirectoryNodes);
  }
  // The caller's staged bits are written together with StagedDelete in one mark.
  auto marking = state->node_mark(context, id, static_cast<uint16_t>(node_flags | NodeFlags::StagedDelete), false);
  auto marked = co_await std::move(marking);
  if (!marked)
    co_return std::unexpected(forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged"));
  auto dirtying = mark_staged_node_dirty(context, state, id, NodeFlags::DirtyDelete, node_flags);
  auto dirtied = co_await std::move(dirtying);
  if (!dirtied) co_return std::unexpected(std::move(dirtied).error());
  // Reached only after both marking steps succeeded, so a failed or already staged deletion is not
  // reported.
  report_tracker_change(tracker, context);
  co_return Out(record);
}

// Marks the node first and its children afterwards. An error ends the walk at once, and the marks
// set up to then stay in the State.
StageResult<void> stage_delete(SharedContext context, SharedState state, RelativePath path, uint32_t id,
                               StageStats& stats, uint16_t node_flags, link::LinkTracker* tracker) {
  auto deleting = stage_delete_node(context, state, path, id, stats, node_flags, tracker);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  // Files and links end here, so whatever a link's child refers to is not walked. An empty result
  // means the deletion was staged before.
  if (!*deleted || !(*deleted)->is_directory()) co_return std::expected<void, StageError>{};
  // The directory already carries its delete mark at this point, so the walk relies on marked
  // nodes still listing their children.
  auto listing = named_children(context, state, id);
  auto children = co_await std::move(listing);
  if (!children) co_return std::unexpected(std::move(children).error());
  for (auto& [child, record, name] : *children) {
    // Its own frame per level: the recursion depth follows the tree's.
    auto recursing = stage_delete(context, state, path.join(name), child, stats, node_flags, tracker);
    auto recursed = co_await std::move(recursing);
    if (!recursed) co_return recursed;
  }
  co_return std::expected<void, StageError>{};
}

// The result tells the parent whether it must stay too. If a directory holds b.txt, which may go,
// and c.o, which the filter excludes, b.txt is staged as deleted, c.o stays, and true travels up
// so that the directory and its ancestors stay.
StageResult<bool> stage_absent_delete(SharedContext context, SharedState state, RelativePath path, uint32_t id,
                                      uint16_t flags, uint16_t node_flags, StageStats& stats,
                                      filter::FilterStates parent_states, bool force, link::LinkTracker* tracker) {
  // A node whose deletion is already staged does not hold its parent back.
  if (all_flags(flags, NodeFlags::StagedDelete)) co_return false;
  if ((flags & NodeFlags::Link) != 0) {
    VORN_LOG(Level::Detail, kStageTarget, "Link mount {:?} is absent from the file system, keeping the link",
             path.as_str());
    co_return true;
  }
  // The filter is not asked here. The loop below asks it before recursing, so an outside caller
  // must have done the same for the node it starts with.
  if ((flags & NodeFlags::File) != 0) {
    auto deleting = stage_delete_node(context, state, path, id, stats, node_flags, tracker);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
    co_return false;
  }
  const filter::Filter& filter = context_filter(context);
  auto listing = named_children(context, state, id);
  auto children = co_await std::move(listing);
  if (!children) co_return std::unexpected(std::move(children).error());
  // `parent_states` are this directory's own, as its parent's walk gave them.
  bool kept = false;
  for (auto& [child, record, name] : *children) {
    const RelativePath child_path = path.join(name);
    const bool child_dir = record.is_directory();
    // With force only the view rules can keep a child; ignore rules are left out.
    uint8_t mode =
        force
            ? filter::FilterMode::View
            : static_cast<uint8_t>(filter::FilterMode::Ignore | filter::FilterMode::View | filter::FilterMode::Tracked);
    // This first query leaves out Tracked, so the revision is read only for children that ignore
    // or view rules would exclude. If such a child is not tracked, the mode is reduced to this
    // same pair and the query below excludes it as well.
    if (!force && filter
                      .child_excludes_tree(parent_states, child_path, child_dir,
                                           filter::FilterMode::Ignore | filter::FilterMode::View)
                      .second) {
      auto asking = state->tracks(context, child, record.flags);
      auto tracked = co_await std::move(asking);
      if (!tracked)
        co_return std::unexpected(forward_error<StageError>(
            std::move(tracked).error(), "Failed to read the revision the staged tree was built on"));
      if (!*tracked) mode = filter::FilterMode::Ignore | filter::FilterMode::View;
    }
    auto [child_states, excluded] = filter.child_excludes_tree(parent_states, child_path, child_dir, mode);
    // An excluded child keeps this directory, and nothing below that child is visited.
    if (excluded) {
      kept = true;
      continue;
    }
    auto recursing = stage_absent_delete(context, state, child_path, child, record.flags, node_flags, stats,
                                         child_states, force, tracker);
    auto recursed = co_await std::move(recursing);
    if (!recursed) co_return std::unexpected(std::move(recursed).error());
    // The recursion has already run by now, so the short circuit never skips the work for a
    // sibling.
    kept = kept || *recursed;
  }
  if (kept) co_return true;
  // `children` is the list read at the start. A directory whose children were just staged as
  // deleted is therefore not empty here and goes straight to its own deletion.
  if (children->empty()) {
    // An empty directory: what its parent's filter decided about it.
    if (parent_states.view_excluded) co_return true;
    // A view exclusion keeps the empty directory outright, whereas an ignore exclusion keeps it
    // only if it is not tracked.
    if (parent_states.ignore_excluded) {
      auto asking = state->tracks(context, id, flags);
      auto tracked = co_await std::move(asking);
      if (!tracked)
        co_return std::unexpected(forward_error<StageError>(
            std::move(tracked).error(), "Failed to read the revision the staged tree was built on"));
      if (!*tracked) co_return true;
    }
  }
  auto deleting = stage_delete_node(context, state, path, id, stats, node_flags, tracker);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_return false;
}

StageResult<node::NodeLink> stage_single_node(SharedContext context, SharedState state, RelativePath path, Node record,
                                              uint16_t filter_mode, StageStats& stats, link::LinkTracker* tracker) {
  // Chain ids describe the place the record came from and mean nothing at the new one. A link's
  // child is kept, because the update below copies it. `record` is a by-value copy, so the
  // caller's node does not change.
  record.sibling = 0;
  if (!record.is_link()) record.child = 0;
  VORN_LOG(Level::Detail, kStageTarget, "Staging single path from node: {:?} : {}", path.as_str(), node_debug(record));
  // Force skips the filter altogether. A hidden path is a success with an empty link, so callers
  // have to check the node id and not only the error. Links are presented to the filter as
  // directories.
  if (!forced_by_command() &&
      context_filter(context).emit_excludes(path, !record.is_file(), static_cast<uint8_t>(filter_mode))) {
    co_return node::NodeLink{};
  }
  const std::string parent_text(path.parent().value_or(std::string_view()));
  const std::string invalid = fmt::format("Invalid path {:?}", parent_text);
  auto finding = state->find_node_link(context, parent_text);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(forward_error<StageError>(std::move(found).error(), invalid));
  // A lookup can succeed and still find nothing. The missing parent is reported as an error and is
  // not created.
  if (found->node == NO_NODE) co_return std::unexpected(StageError::internal(invalid));
  auto resolving = node::NodeLink::resolve(*found, context, state);
  auto resolved = co_await std::move(resolving);
  if (!resolved)
    co_return std::unexpected(
        forward_error<StageError>(std::move(resolved).error(), "Failed to resolve node path in state"));
  // The State that holds the parent may differ from the one passed in. The parent id is valid only
  // there, so the reads, writes and reports from here on use the holder, and the returned link
  // names its repository and revision.
  auto [holder_context, holder] = std::move(*resolved);
  const uint32_t parent = found->node;
  const std::string name(path.name());
  auto looking = holder->find_subnode(holder_context, parent, vorn_storage::hash::hash_string(name));
  auto looked = co_await std::move(looking);
  std::optional<uint32_t> existing;
  if (looked) {
    existing = *looked;
  } else if (!looked.error().is<leaf::NodeNotFound>()) {
    co_return std::unexpected(StageError::internal_with_context(std::move(looked).error(), "Failed to find subnode"));
  }
  const node::NodeLink answer_base{
      .node = NO_NODE, .repository = holder_context->repository_id, .revision = holder->revision()};
  if (existing && *existing != NO_NODE) {
    auto reading = holder->node(holder_context, *existing);
    auto previous = co_await std::move(reading);
    if (!previous)
      co_return std::unexpected(
          forward_error<StageError>(std::move(previous).error(), "Failed deserializing state node block"));
    VORN_LOG(Level::Detail, kStageTarget, "Found previous node {} flags 0x{:x}", *existing, previous->flags);
    // The node keeps its id, name and place in the tree, and a directory keeps its children, since
    // only address, mode and size are replaced, plus the child of a link.
    if (same_kind(previous->flags, record.flags)) {
      auto updating = holder->node_update(holder_context, *existing, [&record](Node& n) {
        n.address = record.address;
        n.mode = record.mode;
        n.size = record.size;
        if (record.is_link()) n.child = record.child;
      });
      auto updated = co_await std::move(updating);
      if (!updated)
        co_return std::unexpected(
            forward_error<StageError>(std::move(updated).error(), "Failed deserializing state node block"));
      // The mask keeps kind bits and other flags of the record out of the mark. StagedAdd is not
      // added here, because the node was already in the tree.
      auto marking = holder->node_mark(holder_context, *existing,
                                       static_cast<uint16_t>(record.flags & NodeFlags::StagedBits), false);
      auto marked = co_await std::move(marking);
      if (!marked)
        co_return std::unexpected(
            forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged"));
      report_tracker_change(tracker, holder_context);
      node::NodeLink answer = answer_base;
      answer.node = *existing;
      co_return answer;
    }
    VORN_LOG(Level::Detail, kStageTarget,
             "Directory/file/link different, stage delete of existing node and recreate new node");
    // If a file takes the place of a directory, the directory's whole subtree is staged as deleted
    // and counted. Control then falls through to the addition under the same name.
    auto deleting = stage_delete(holder_context, holder, path, *existing, stats,
                                 static_cast<uint16_t>(record.flags & NodeFlags::StagedBits), tracker);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(std::move(deleted).error());
  }
  Node fresh = record;
  // Must be the same hash as in the find_subnode call above, or a later lookup by name would miss
  // the node.
  fresh.name_hash = vorn_storage::hash::hash_string(name);
  auto adding = holder->node_add(holder_context, name, fresh, parent);
  auto added = co_await std::move(adding);
  if (!added)
    co_return std::unexpected(
        forward_error<StageError>(std::move(added).error(), "Failed to add a node to revision tree"));
  // A move keeps its own staged bits; anything else that reaches this point is marked as an
  // addition as well.
  const uint16_t mark = all_flags(record.flags, NodeFlags::StagedMove)
                            ? record.flags
                            : static_cast<uint16_t>(record.flags | NodeFlags::StagedAdd);
  auto marking = holder->node_mark(holder_context, *added, static_cast<uint16_t>(mark & NodeFlags::StagedBits), false);
  auto marked = co_await std::move(marking);
  if (!marked)
    co_return std::unexpected(forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged"));
  report_tracker_change(tracker, holder_context);
  node::NodeLink answer = answer_base;
  answer.node = *added;
  co_return answer;
}

StageResult<bool> is_committed(SharedState committed, SharedContext context, const Node& record, uint32_t id) {
  // Id 0 counts as committed without any read, so drops_alone never lets it go.
  if (id == 0) co_return true;
  auto reading = committed->tree(context);
  auto tree = co_await std::move(reading);
  if (!tree)
    co_return std::unexpected(forward_error<StageError>(std::move(tree).error(), "Failed to read the committed tree"));
  // An id holds the block number above its low 9 bits, which are the slot in a block of 512. Id
  // 1300 is block 2, slot 276; with a block_count of 2 the committed tree ends at id 1023, so the
  // answer is false and no block is loaded.
  if ((id >> 9) >= tree->block_count) co_return false;
  auto loading = committed->block(id >> 9, context);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(
        forward_error<StageError>(std::move(loaded).error(), "Failed to read the committed node block"));
  bool held = false;
  {
    auto reader = (*loaded)->reader();
    // The slot is read only if it is in use. An id that holds a file in one State and a directory
    // in the other counts as not committed.
    held = reader.is_node_in_use(id & 0x1ff) && same_kind(reader.node(id & 0x1ff).flags, record.flags);
  }
  co_return held;
}

StageResult<bool> drops_alone(SharedState committed, SharedContext context, const Node& record, uint32_t id) {
  // Merge-staged nodes and links are refused before the committed State is read.
  if (all_flags(record.flags, NodeFlags::StagedMerge) || record.is_link()) co_return false;
  auto asking = is_committed(std::move(committed), std::move(context), record, id);
  auto answer = co_await std::move(asking);
  if (!answer) co_return answer;
  co_return !*answer;
}

// Only reads, so a false answer leaves both States as they were. The staged State supplies the
// nodes to visit and the committed one decides about them: a new directory that contains one
// committed file gives false.
StageResult<bool> drops_cleanly(SharedState committed, SharedState staged, SharedContext context, const Node& record,
                                uint32_t id) {
  auto asking = drops_alone(committed, context, record, id);
  auto alone = co_await std::move(asking);
  if (!alone || !*alone) co_return alone;
  if (!record.is_directory()) co_return true;
  // An explicit stack replaces recursion, so a deep tree does not nest coroutines. The visiting
  // order does not matter, because the first node that cannot drop settles the answer.
  std::vector<std::pair<uint32_t, Node>> stack{{id, record}};
  while (!stack.empty()) {
    const uint32_t dir = stack.back().first;
    stack.pop_back();
    auto listing = staged->node_children(context, dir);
    auto children = co_await std::move(listing);
    if (!children)
      co_return std::unexpected(
          forward_error<StageError>(std::move(children).error(), "Failed to list the staged directory"));
    for (uint32_t child : *children) {
      auto reading = staged->node(context, child);
      auto child_record = co_await std::move(reading);
      if (!child_record)
        co_return std::unexpected(
            forward_error<StageError>(std::move(child_record).error(), "Failed to list the staged directory"));
      auto testing = drops_alone(committed, context, *child_record, child);
      auto drops = co_await std::move(testing);
      // Passes on an error and a plain false alike, and leaves the remaining nodes unread.
      if (!drops || !*drops) co_return drops;
      if (child_record->is_directory()) stack.emplace_back(child, *child_record);
    }
  }
  co_return true;
}

}  // namespace vorn_revision::stage
