// Moves: the index of incoming moves, the staged relink of a moved node and
// the carrying of a file's executable bit.
#include <algorithm>

#include <fmt/format.h>

#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/node/block.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::fs::realize {

namespace {

using revision::sync::forwarded;
using vorn_error_set::location::Location;

// A node id holds the block number above its low nine bits and the slot within the block in those
// nine bits. Id 1029, for example, gives block 1029 >> 9 = 2 and slot 1029 & 0x1ff = 5.
constexpr uint32_t kSlotMask = 0x1ff;

// The default argument is evaluated where failed is called, so the error carries the location of
// the failing step and not of this helper.
template <class T>
std::expected<T, SyncError> failed(state::StateErrors error, std::string_view context,
                                   std::source_location at = std::source_location::current()) {
  return std::unexpected(forwarded(std::move(error), context, at));
}

// One record changed under its block's write lock; the first change of a
// block registers it with the State and marks the State modified.
template <class Change>
SyncResult<void> write_record(const SharedState& staged, const SharedContext& context, uint32_t id, bool with_names,
                              Change change) {
  // The name table is needed only by a change that stores a name; other changes load the plain
  // block.
  auto loading = with_names ? staged->block_with_nametable(id >> 9, context) : staged->block(id >> 9, context);
  auto block = co_await std::move(loading);
  if (!block) co_return failed<void>(std::move(block).error(), "Failed deserializing state node block");
  bool was_modified = false;
  std::expected<void, SyncError> outcome;
  {
    // The inner scope ends the writer, and with it the lock, before the State is told about the
    // block. Nothing is awaited while the writer is alive.
    auto writer = (*block)->writer();
    outcome = change(writer, writer.node(id & kSlotMask));
    // Has to be read before mark_modified, which would otherwise hide whether this was the block's
    // first change.
    was_modified = writer.modified();
    // Marked even if the change returned an error, since it may have altered fields of the record
    // before failing.
    writer.mark_modified();
  }
  if (!was_modified) {
    staged->block_modified(*block, id >> 9);
    staged->mark_dirty();
  }
  co_return outcome;
}

}  // namespace

// An empty result means "not a move", and the index below relies on that to leave other actions
// out.
std::string_view IncomingMoves::source(const NodeChange& change) noexcept {
  if (change.action != change::FileAction::Move) return {};
  return change.from.path().as_str();
}

// The first call builds a sorted index of positions in the change list, and call_once lets
// concurrent callers share that one build. Later calls are binary searches. Since the index holds
// positions and the result points into the list, the list must not be reordered or resized once a
// lookup has been made.
const NodeChange* IncomingMoves::carrying(std::string_view path) const {
  std::call_once(once_, [this] {
    for (size_t i = 0; i < changes_->size(); ++i) {
      if (!source((*changes_)[i]).empty()) index_.push_back(i);
    }
    // Ordered by the same source text that lower_bound compares below; the search is valid only
    // while the two agree. If two moves share a source, which of them is found is unspecified.
    std::sort(index_.begin(), index_.end(),
              [this](size_t a, size_t b) { return source((*changes_)[a]) < source((*changes_)[b]); });
  });
  if (path.empty()) return nullptr;
  auto it = std::lower_bound(index_.begin(), index_.end(), path,
                             [this](size_t at, std::string_view wanted) { return source((*changes_)[at]) < wanted; });
  // lower_bound gives the first source not less than the path, which may be a different one: a
  // search for "a/b" can land on "a/c".
  if (it == index_.end() || source((*changes_)[*it]) != path) return nullptr;
  return &(*changes_)[*it];
}

// Moves a node between the singly linked child lists of the staged State, then rewrites its own
// record. Take parent 10 with children 4, 7, 9 and parent 20 whose first child is 12. Moving 7 to
// 20 sets 4's sibling to 9, 20's child to 7, and then 7's parent to 20 and its sibling to 12. The
// result is the new parent's id.
SyncResult<uint32_t> relink_moved_node(SharedState staged, SharedContext context, const NodeChange& change,
                                       RelativePath old_path, uint32_t node_id, bool merging) {
  auto loading = staged->node(context, node_id);
  auto moved = co_await std::move(loading);
  if (!moved) co_return failed<uint32_t>(std::move(moved).error(), "Failed deserializing state node block");

  // For "a/b/c.txt" this leaves "a/b". That directory must already be in the staged State, or the
  // relink fails before any record is written.
  RelativePath parent_path = change.path();
  parent_path.pop();
  auto finding = staged->find_node_link(context, parent_path.to_string());
  auto found = co_await std::move(finding);
  if (!found) co_return failed<uint32_t>(std::move(found).error(), "Failed to stage change");
  const uint32_t new_parent = found->node;
  const uint32_t old_parent = moved->parent;
  // Read before any list is changed. It closes the gap in the old list, and if the parent stays
  // the same it is written back unchanged.
  uint32_t sibling = moved->sibling;

  if (new_parent != old_parent) {
    auto reading = staged->node(context, old_parent);
    auto old = co_await std::move(reading);
    if (!old) co_return failed<uint32_t>(std::move(old).error(), "Failed deserializing state node block");
    // A first child is referenced by its parent, any later child by the sibling before it, so
    // unlinking has two forms. If the node was the only child, the parent takes over its
    // end-of-list value.
    if (old->child == node_id) {
      auto writing = write_record(staged, context, old_parent, false,
                                  [&](node::NodeBlockWriter&, node::Node& n) -> std::expected<void, SyncError> {
                                    n.child = sibling;
                                    return {};
                                  });
      if (auto done = co_await std::move(writing); !done) co_return std::unexpected(std::move(done).error());
    } else {
      auto guard = node::SiblingCycleGuard::for_parent(old_parent);
      uint32_t at = old->child;
      while (at != 0 && at != node::NO_NODE) {
        auto next_loading = staged->node(context, at);
        auto child = co_await std::move(next_loading);
        if (!child) co_return failed<uint32_t>(std::move(child).error(), "Failed deserializing state node block");
        // Each step passes the child's recorded parent and the cycle guard to walk_step. An error
        // there ends the relink while the records are still as they were.
        if (auto step = node::Node::walk_step(child->parent, at, old_parent, guard); !step) {
          co_return failed<uint32_t>(std::move(step).error(), "Invalid node hierarchy in revision state");
        }
        if (child->sibling == node_id) {
          auto writing = write_record(staged, context, at, false,
                                      [&](node::NodeBlockWriter&, node::Node& n) -> std::expected<void, SyncError> {
                                        n.sibling = sibling;
                                        return {};
                                      });
          if (auto done = co_await std::move(writing); !done) co_return std::unexpected(std::move(done).error());
          break;
        }
        at = child->sibling;
      }
    }
    uint32_t former_first = 0;
    auto linking = write_record(staged, context, new_parent, false,
                                [&](node::NodeBlockWriter&, node::Node& n) -> std::expected<void, SyncError> {
                                  // The old head has to be saved before it is overwritten, because
                                  // it becomes the moved node's sibling. The node goes in at the
                                  // front, so the new parent's list needs no walk.
                                  former_first = n.child;
                                  n.child = node_id;
                                  return {};
                                });
    if (auto done = co_await std::move(linking); !done) co_return std::unexpected(std::move(done).error());
    sibling = former_first;
  }

  const std::string_view new_name = change.path().name();
  // Compares the last path component only: "a/x.c" to "b/x.c" is a move without a rename and
  // leaves name and hash alone.
  const bool renamed = old_path.name() != new_name;
  const uint32_t parent_now = new_parent;
  auto rewriting =
      write_record(staged, context, node_id, renamed,
                   [&](node::NodeBlockWriter& writer, node::Node& n) -> std::expected<void, SyncError> {
                     n.parent = parent_now;
                     n.sibling = sibling;
                     if (!renamed) return {};
                     auto stored = writer.node_name_store(new_name, n.name_offset, n.name_length);
                     if (!stored)
                       return std::unexpected(forwarded(std::move(stored).error(), "Failed to store node name"));
                     // Hash, offset and length describe the same name and change together, only
                     // after the name has been stored.
                     n.name_hash = vorn_storage::hash::hash_string(new_name);
                     n.name_offset = stored->first;
                     n.name_length = stored->second;
                     return {};
                   });
  if (auto done = co_await std::move(rewriting); !done) co_return std::unexpected(std::move(done).error());

  // A merging move carries both marks, so the node still counts as moved.
  const uint16_t marks =
      merging ? (node::NodeFlags::StagedMove | node::NodeFlags::StagedMerge) : node::NodeFlags::StagedMove;
  auto marking = staged->node_mark(context, node_id, marks, false);
  if (auto marked = co_await std::move(marking); !marked) {
    co_return failed<uint32_t>(std::move(marked).error(), "Failed to stage change");
  }
  co_return new_parent;
}

SyncResult<void> carry_file_mode(SharedOperation operation, RelativePath path, uint16_t current_mode,
                                 uint16_t wanted_mode) {
  // Only the lowest bit counts. Octal 0755 and 0644 differ in it, so going from the first to the
  // second calls make_executable with false; 0644 and 0600 do not, and nothing is done.
  if ((current_mode & 1) == (wanted_mode & 1)) co_return std::expected<void, SyncError>();
  auto context = runtime::try_execution_context();
  // There may be no execution context, in which case the operation's own setting decides. Either
  // one asking for a dry run is enough to leave the file untouched.
  if ((context && context->global_args.dry_run) || operation->dry_run()) co_return std::expected<void, SyncError>();
  auto setting = operation->make_executable(path, (wanted_mode & 1) != 0);
  auto set = co_await std::move(setting);
  if (!set) {
    co_return std::unexpected(
        forwarded(std::move(set).error(), fmt::format("Failed to set the mode of {}", path.as_str())));
  }
  co_return std::expected<void, SyncError>();
}

}  // namespace vorn_revision::fs::realize
