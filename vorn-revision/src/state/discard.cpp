/*
 * Takes nodes out of a State's tree. Scan tasks queue batches under a lock, and one later call
 * takes them all and handles the ids one by one. For each id the slots of the subtree are freed
 * first, by tasks that fan out per child, then the node is unlinked and freed, and last the marks
 * on its ancestors are re-examined. That order matters: unlinking needs the node's own record, and
 * the ancestor check must no longer see the removed child. Nothing is rolled back on an error, so
 * earlier removals stay.
 */
#include "vorn-revision/src/state/discard.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/runtime.h"

namespace vorn_revision::state {

namespace {

namespace pa = platform::async;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;

constexpr uint16_t kStagedAlone = 0x7FF2;  // Staged with no action, merge bit or Link

// Links count as files in the totals, although they lead to another tree.
bool counts_as_file(const Node& n) { return (n.flags & (NodeFlags::File | NodeFlags::Link)) != 0; }

}  // namespace

void WalkDiscards::queue(SharedState state, SharedContext repository, std::vector<uint32_t> nodes) {
  // Keeps empty batches out, so `is_empty` is false only when there are nodes to discard.
  if (nodes.empty()) return;
  std::lock_guard lock(mu_);
  batches_.push_back(DiscardBatch{std::move(state), std::move(repository), std::move(nodes)});
}

bool WalkDiscards::is_empty() const {
  std::lock_guard lock(mu_);
  return batches_.empty();
}

StateResult<void> WalkDiscards::apply() {
  std::vector<DiscardBatch> taken;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out so that the mutex is not held across an await. Batches queued
    // meanwhile wait for the next call.
    taken = std::exchange(batches_, {});
  }
  for (auto& batch : taken) {
    auto applying = apply_pending_discards(batch.state, batch.repository, std::move(batch.nodes));
    auto applied = co_await std::move(applying);
    if (!applied) co_return applied;
  }
  co_return std::expected<void, StateErrors>{};
}

StateResult<void> apply_pending_discards(SharedState state, SharedContext repository, std::vector<uint32_t> nodes) {
  // Gives a fixed order without repeats: {7, 3, 7} becomes {3, 7}. If 3 is a child of directory 7,
  // it is unlinked first and is no longer in the chain when 7 is handled.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  for (uint32_t id : nodes) {
    // Read afresh for each id, because an earlier one may have changed or discarded this node.
    auto reading = state->node(repository, id);
    auto record = co_await std::move(reading);
    // A node that cannot be read would stay in the tree while the discard
    // reported success: the error goes to the caller.
    if (!record) co_return std::unexpected(std::move(record).error());
    if ((record->flags & NodeFlags::Discarded) != 0) continue;
    if (record->is_directory()) {
      auto discarding = node_discard_children(state, repository, id, record->child, true);
      auto discarded = co_await std::move(discarding);
      if (!discarded) co_return std::unexpected(std::move(discarded).error());
    }
    auto unlinking = node_discard_patch(state, repository, id);
    auto unlinked = co_await std::move(unlinking);
    if (!unlinked) co_return unlinked;
    state->mark_dirty();
    // `record` was read before the slot was freed, so its parent id is still usable here.
    auto clearing = clear_propagation(state, repository, record->parent);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return cleared;
  }
  co_return std::expected<void, StateErrors>{};
}

// Starts a task for each child, each of which comes back here for its own children, and adds up
// their counts. With `discard` false the same walk only counts.
StateResult<DiscardCounts> node_discard_children(SharedState state, SharedContext repository, uint32_t parent,
                                                 uint32_t first, bool discard) {
  // An error returns at once: the set is dropped with it, which cancels
  // the children's tasks still running.
  pa::JoinSet<std::expected<DiscardCounts, StateErrors>> tasks;
  auto guard = node::SiblingCycleGuard::for_parent(parent);
  for (uint32_t id = first; node::names_node(id);) {
    // The sibling id comes from this copy, read before the child's task starts; that task may free
    // the slot at any moment.
    auto reading = state->node(repository, id);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record).error());
    auto step = Node::walk_step(record->parent, id, parent, guard);
    if (!step) co_return std::unexpected(std::move(step).error());
    tasks.spawn(vorn_base::runtime::core_runtime(), node_discard_nopatch(state, repository, id, true, discard),
                pa::Locals::current());
    id = record->sibling;
  }
  DiscardCounts totals;
  std::optional<pa::JoinError> task_failure;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      // A failed task does not stop the joining; the first such failure is reported once the set
      // is empty. An error returned by a child ends the loop at once and so wins over a task
      // failure seen earlier.
      if (!task_failure) task_failure.emplace(std::move(*joined).error());
      continue;
    }
    if (!**joined) co_return std::unexpected(std::move(**joined).error());
    totals += ***joined;
  }
  if (task_failure)
    co_return std::unexpected(StateErrors::internal_with_context(std::move(*task_failure), "Discard node task"));
  co_return totals;
}

// The record is read first because its child id and flags are still needed after the slot is
// freed. Children go before their parent. A directory with two files gives a file count of 2 and a
// directory count of 1.
StateResult<DiscardCounts> node_discard_nopatch(SharedState state, SharedContext repository, uint32_t id, bool recurse,
                                                bool discard) {
  auto reading = state->node(repository, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  DiscardCounts counts;
  if (recurse && record->is_directory()) {
    auto discarding = node_discard_children(state, repository, id, record->child, discard);
    auto below = co_await std::move(discarding);
    if (!below) co_return below;
    counts = *below;
  }
  if (discard) {
    auto freeing = state->node_discard_slot(repository, id);
    auto freed = co_await std::move(freeing);
    if (!freed) co_return std::unexpected(std::move(freed).error());
  }
  if (counts_as_file(*record)) {
    ++counts.file_count;
  } else {
    ++counts.directory_count;
  }
  co_return counts;
}

// Whatever pointed at the node is made to point at its sibling. In the chain 5, 8, 9, removing 5
// sets the parent's child to 8, and removing 8 sets the sibling of 5 to 9.
StateResult<void> node_discard_patch(SharedState state, SharedContext repository, uint32_t id) {
  auto reading = state->node(repository, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  const uint32_t parent = record->parent;
  auto parent_reading = state->node(repository, parent);
  auto parent_record = co_await std::move(parent_reading);
  if (!parent_record) co_return std::unexpected(std::move(parent_record).error());
  const uint32_t next = record->sibling;
  bool linked = false;
  if (parent_record->child == id) {
    auto updating = state->node_update(repository, parent, [next](Node& n) { n.child = next; });
    auto updated = co_await std::move(updating);
    if (!updated) co_return updated;
    linked = true;
  } else {
    // Bounded by the cycle guard: a chain that loops without reaching the
    // node ends the search instead of running forever.
    auto guard = node::SiblingCycleGuard::for_parent(parent);
    for (uint32_t at = parent_record->child; node::names_node(at);) {
      if (guard.observe(at)) break;
      auto stepping = state->node(repository, at);
      auto sibling = co_await std::move(stepping);
      if (!sibling) co_return std::unexpected(std::move(sibling).error());
      if (sibling->sibling == id) {
        auto updating = state->node_update(repository, at, [next](Node& n) { n.sibling = next; });
        auto updated = co_await std::move(updating);
        if (!updated) co_return updated;
        linked = true;
        break;
      }
      at = sibling->sibling;
    }
  }
  // The slot has not been freed at this point, so a node missing from the chain keeps its record.
  if (!linked) {
    auto describing = format_parent_child_chain(state, repository, parent);
    const std::string chain = co_await std::move(describing);
    co_return std::unexpected(StateErrors::internal(fmt::format(
        "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in parent.child chain "
        "(observed: {})",
        id, parent, next, record->flags, chain)));
  }
  // Freed only after the unlink, so the parent's chain does not lead to a freed slot.
  auto freeing = state->node_discard_slot(repository, id);
  co_return co_await std::move(freeing);
}

// Each of the two marks is followed until some node still needs it. Once its flag turns false it
// stays false, since every ancestor above has to keep that mark as well.
StateResult<void> clear_propagation(SharedState state, SharedContext repository, uint32_t start) {
  bool clear_dirty = true;
  bool clear_staged = true;
  for (uint32_t current = start; current != NO_NODE;) {
    auto reading = state->node(repository, current);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record).error());
    // Staged can go only if this node has it for its content alone. Dirty lies outside the mask:
    // 0x18 leaves 0x10 and passes, while 0x50 stays 0x50 and ends the clearing of Staged.
    if ((record->flags & kStagedAlone) != NodeFlags::Staged) clear_staged = false;
    if (clear_dirty || clear_staged) {
      auto opening = StateNodeChildrenIterator::from_parent(state, repository, *record, current);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      while (clear_dirty || clear_staged) {
        auto stepping = opened->next();
        auto step = co_await std::move(stepping);
        if (!step) co_return std::unexpected(std::move(step).error());
        if (!*step) break;
        const uint16_t child = (*step)->second.flags;
        if ((child & NodeFlags::Dirty) != 0) clear_dirty = false;
        if ((child & NodeFlags::Staged) != 0) clear_staged = false;
      }
    }
    if (!clear_dirty && !clear_staged) break;
    // The action bits go only with the last of the two marks. Clearing Dirty alone turns 0x58 into
    // 0x50, but 0x48 into 0. The second test sees the result of the first: with both cleared, 0x18
    // becomes 0x10 and then 0.
    auto updating = state->node_update(repository, current, [clear_dirty, clear_staged](Node& n) {
      if (clear_dirty) {
        n.flags &= (n.flags & NodeFlags::Staged) != 0 ? 0xFFF7 : 0xFC07;
      }
      if (clear_staged) {
        n.flags &= (n.flags & NodeFlags::Dirty) != 0 ? 0x83EF : 0x8007;
      }
    });
    auto updated = co_await std::move(updating);
    if (!updated) co_return updated;
    // Node 0 ends the climb; it is updated, but its parent is not followed.
    if (current == 0) break;
    current = record->parent;
  }
  co_return std::expected<void, StateErrors>{};
}

}  // namespace vorn_revision::state
