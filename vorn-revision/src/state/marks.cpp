// Staged and dirty marks on nodes and their ancestors, the children queries
// that read them, and a node's delta record.
#include <cstring>
#include <unordered_set>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using vorn_error_set::ext::forward_error_any;

// A node id holds two numbers: the low nine bits are the slot inside a block, the rest is the
// block index. Id 1000 is slot 488 of block 1, since 1000 >> 9 is 1 and 1000 & 0x1ff is 488.
constexpr uint32_t kSlotMask = 0x1ff;

// Plain marks never reach the root: the walks end at parent 0 or INVALID.
constexpr bool is_walk_end(uint32_t id) noexcept { return id == 0 || id == NO_NODE; }

// A staged mark keeps bits 0 to 3 and bit 15 of the old flags and takes bits 5 to 14 from the
// mark. Bit 4 is in neither mask because mark_walk sets Staged itself.
constexpr uint16_t kStagedKeep = 0x800F;
constexpr uint16_t kStagedTake = 0x7FE0;
// For a dirty mark the two masks cover all sixteen bits without overlap. Staged is kept, and Dirty
// has to be part of the mark, because the dirty branch of mark_walk does not add it.
constexpr uint16_t kDirtyKeep = 0xFC17;
constexpr uint16_t kDirtyTake = 0x3E8;
constexpr uint16_t kClearStaged = 0xFFF7;
constexpr uint16_t kClearUnstaged = 0xFC07;

// Staged and dirty marks share the kind bits 5 to 9. A staged node loses only Dirty, because its
// kind still belongs to the staged change: 0x38 becomes 0x30. A node that is not staged loses the
// kind as well: 0x29 becomes 0x01.
constexpr uint16_t cleared_flags(uint16_t flags) noexcept {
  return (flags & NodeFlags::Staged) != 0 ? (flags & kClearStaged) : (flags & kClearUnstaged);
}

StateErrors looping_parents(uint32_t node, uint32_t parent) {
  return StateErrors(
      vorn_base::error::InvalidNodeHierarchy{.node = node, .expected_parent = parent, .actual_parent = parent});
}

}  // namespace

// Writes the mark on id, then a plain Staged or Dirty on each ancestor until one already has it.
// Stopping there relies on the marker of that ancestor having gone on upwards, or still being on
// its way. It also ends a walk over looping parents without a visited set. An early stop returns
// before the root step; a start at 0 or NO_NODE does the root step alone.
StateResult<void> State::mark_walk(SharedContext context, uint32_t id, uint16_t mark, bool force, bool dirty) {
  uint32_t current = id;
  while (!is_walk_end(current)) {
    auto loading = block(current >> 9, context);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    uint32_t parent = 0;
    bool was_modified = false;
    {
      auto writer = (*loaded)->writer();
      Node& record = writer.node(current & kSlotMask);
      const uint16_t flags = record.flags;
      // Tested and written under one lock: of two markers exactly one finds the mark missing.
      if (!force && (mark & ~flags) == 0) co_return std::expected<void, StateErrors>{};
      if (dirty) {
        record.flags = static_cast<uint16_t>((flags & kDirtyKeep) | (mark & kDirtyTake));
      } else {
        uint16_t with = mark;
        // kStagedTake covers the merge bits, so a new staged mark would erase them unless they are
        // copied into it first. A StagedMergeConflict node that is marked StagedModify ends as
        // 0xC30.
        if ((flags & NodeFlags::StagedMerge) == NodeFlags::StagedMerge) with |= NodeFlags::StagedMerge;
        if ((flags & NodeFlags::StagedMergeConflict) == NodeFlags::StagedMergeConflict) {
          with |= NodeFlags::StagedMergeConflict;
        }
        record.flags = static_cast<uint16_t>((flags & kStagedKeep) | (with & kStagedTake) | NodeFlags::Staged);
      }
      parent = record.parent;
      was_modified = writer.modified();
      writer.mark_modified();
    }
    // The old modified state was read under the same lock that set it, so only the writer that
    // first changes a clean block registers it and dirties the State.
    if (!was_modified) {
      block_modified(*loaded, current >> 9);
      mark_dirty();
    }
    // Counted after the write and before the parent is visited: see clear_dirty_one.
    if (dirty) dirty_marks_.fetch_add(1, std::memory_order_seq_cst);
    // Ancestors get no kind bits, and force applies to the starting node alone; otherwise a forced
    // walk would rewrite every ancestor up to the root.
    mark = dirty ? NodeFlags::Dirty : NodeFlags::Staged;
    force = false;
    current = parent;
  }
  // The walk reached the root: its block is written with the State.
  auto loading = block(0, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  bool was_modified = false;
  {
    auto writer = (*loaded)->writer();
    was_modified = writer.modified();
    writer.mark_modified();
  }
  if (!was_modified) {
    block_modified(*loaded, 0);
    mark_dirty();
  }
  co_return std::expected<void, StateErrors>{};
}

// The callback runs while the block's writer is held, so it must not ask for that writer again.
// The block counts as modified even if the callback altered nothing, and no ancestor is touched.
StateResult<void> State::node_update(SharedContext context, uint32_t id, std::function<void(node::Node&)> change) {
  auto loading = block(id >> 9, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  bool was_modified = false;
  {
    auto writer = (*loaded)->writer();
    change(writer.node(id & kSlotMask));
    was_modified = writer.modified();
    writer.mark_modified();
  }
  if (!was_modified) {
    block_modified(*loaded, id >> 9);
    mark_dirty();
  }
  co_return std::expected<void, StateErrors>{};
}

StateResult<void> State::node_discard_slot(SharedContext context, uint32_t id) {
  auto loading = block(id >> 9, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // The free chains change: the same permit as every other slot hand-out.
  auto acquiring = acquire_unused();
  auto permit = co_await std::move(acquiring);
  bool was_modified = false;
  {
    auto writer = (*loaded)->writer();
    writer.discard_node(id >> 9, id & kSlotMask);
    was_modified = writer.modified();
    writer.mark_modified();
  }
  if (!was_modified) block_modified(*loaded, id >> 9);
  mark_dirty();
  co_return std::expected<void, StateErrors>{};
}

StateResult<void> State::node_mark(SharedContext context, uint32_t id, uint16_t mark, bool force) {
  return mark_walk(std::move(context), id, mark, force, false);
}

StateResult<void> State::node_mark_dirty(SharedContext context, uint32_t id, uint16_t mark, bool force) {
  return mark_walk(std::move(context), id, mark, force, true);
}

// Returns the parent id after clearing, or an empty optional when a dirty child made it leave the
// node alone. It does not check that Dirty was set, so a clear registers the block as modified
// either way.
StateResult<std::optional<uint32_t>> State::clear_dirty_one(SharedContext context, uint32_t id,
                                                            bool only_without_dirty_children) {
  auto loading = block(id >> 9, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  const BlockHandle own = *loaded;
  for (;;) {
    // A marker writes its node, counts the mark, then visits the parent. A
    // count unchanged from before the children were read, seen under this
    // node's write lock, means no child was marked since without its walk
    // still to come to this node, which then finds it cleared and marks it
    // again; a changed count means testing again.
    const uint64_t marks_before = dirty_marks_.load(std::memory_order_seq_cst);
    if (only_without_dirty_children) {
      auto testing = node_has_dirty_children(context, id);
      auto tested = co_await std::move(testing);
      if (!tested) co_return std::unexpected(std::move(tested).error());
      if (*tested) co_return std::optional<uint32_t>();
    }
    bool was_modified = false;
    uint32_t parent = 0;
    {
      auto writer = own->writer();
      // Leaving the scope releases the writer before the children are read again. The counter
      // covers the whole State, so a mark on an unrelated node also costs another pass.
      if (only_without_dirty_children && dirty_marks_.load(std::memory_order_seq_cst) != marks_before) continue;
      Node& record = writer.node(id & kSlotMask);
      record.flags = cleared_flags(record.flags);
      parent = record.parent;
      was_modified = writer.modified();
      writer.mark_modified();
    }
    if (!was_modified) {
      block_modified(own, id >> 9);
      mark_dirty();
    }
    co_return std::optional<uint32_t>(parent);
  }
}

// The starting node is cleared whatever its children hold, an ancestor only when none of its
// children is dirty. With f in b, b in a, and a dirty g beside b, f and b are cleared and the walk
// stops at a. The root is never cleared.
StateResult<void> State::node_clear_dirty(SharedContext context, uint32_t id) {
  if (is_walk_end(id)) co_return std::expected<void, StateErrors>{};
  auto clearing = clear_dirty_one(context, id, false);
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  uint32_t current = id;
  uint32_t p = **cleared;
  std::unordered_set<uint32_t> visited{id};
  while (!is_walk_end(p)) {
    // A damaged State whose parents loop would keep this walk going.
    if (!visited.insert(p).second) co_return std::unexpected(looping_parents(current, p));
    auto ancestor = clear_dirty_one(context, p, true);
    auto result = co_await std::move(ancestor);
    if (!result) co_return std::unexpected(std::move(result).error());
    if (!*result) break;  // it keeps a dirty child
    current = p;
    p = **result;
  }
  co_return std::expected<void, StateErrors>{};
}

// One matching bit of the mask is enough, and the scan stops at the first child that has one.
// Children are read one by one with no lock over the whole list, so the answer can be outdated on
// return; clear_dirty_one uses dirty_marks_ to notice that.
StateResult<bool> State::any_child_with(SharedContext context, uint32_t id, uint16_t mask) {
  auto listing = node_children(context, id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  for (uint32_t child : *listed) {
    auto reading = node(context, child);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record).error());
    if ((record->flags & mask) != 0) co_return true;
  }
  co_return false;
}

StateResult<bool> State::node_has_dirty_children(SharedContext context, uint32_t id) {
  auto testing = any_child_with(std::move(context), id, NodeFlags::Dirty);
  auto tested = co_await std::move(testing);
  if (!tested) co_return std::unexpected(forward_error_any<StateErrors>(std::move(tested).error(), "Node not found"));
  co_return *tested;
}

StateResult<bool> State::node_has_staged_children(SharedContext context, uint32_t id) {
  auto testing = any_child_with(std::move(context), id, NodeFlags::Staged);
  auto tested = co_await std::move(testing);
  if (!tested) co_return std::unexpected(forward_error_any<StateErrors>(std::move(tested).error(), "Node not found"));
  co_return *tested;
}

StateResult<bool> State::node_has_staged_or_dirty_children(SharedContext context, uint32_t id) {
  return any_child_with(std::move(context), id, NodeFlags::Staged | NodeFlags::Dirty);
}

// Scans from the start and returns the first record for the id, so the earliest of several wins. A
// tail shorter than a record is ignored: 41 bytes with 12-byte records are read at offsets 0, 12
// and 24.
StateResult<std::optional<NodeDelta>> State::node_delta(SharedContext context, uint32_t id) {
  auto loading = delta_block(std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  const auto bytes = loaded->span();
  // Copied record by record: the stored bytes need not be aligned.
  for (size_t at = 0; at + sizeof(NodeDelta) <= bytes.size(); at += sizeof(NodeDelta)) {
    NodeDelta record;
    std::memcpy(&record, bytes.data() + at, sizeof(NodeDelta));
    if (record.node == id) co_return record;
  }
  co_return std::optional<NodeDelta>();
}

}  // namespace vorn_revision::state
