// A directory's children: lists, iterators and name-hash order. Every walk
// checks each child's parent link and guards against sibling cycles.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using vorn_base::log::Level;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

// Short lists are sorted by insertion, so equal hashes keep their chain order.
constexpr size_t kInsertionSortLimit = 20;

}  // namespace

// Reads the sibling chain from `first` up to, but not including, `stop_at`, or to the first id
// that names no node. `map` runs as the walk goes, so when a later block load or link check fails
// the caller has already been handed the earlier children and must discard them itself.
StateResult<void> State::walk_children(SharedContext context, uint32_t parent, uint32_t first, uint32_t stop_at,
                                       const ChildMap& map) {
  auto guard = node::SiblingCycleGuard::for_parent(parent);
  uint32_t cursor = first;
  while (node::names_node(cursor) && cursor != stop_at) {
    const uint32_t index = node_block_index(cursor);
    auto loading = block(index, context);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    auto reader = (*loaded)->reader();
    // Stays inside the loaded block while the chain does, and leaves the reader only when a
    // sibling lies in another block. Three siblings whose block indexes are 1, 1, 2 cost two
    // loads. A chain that hops between blocks 1, 2, 1 asks for a block three times, since just the
    // current one is held.
    while (node::names_node(cursor) && cursor != stop_at && node_block_index(cursor) == index) {
      const Node child = reader.node(node_slot(cursor));
      // The check comes before `map` and before the sibling link is followed, so a record that
      // belongs to another parent is neither reported nor used to move on.
      auto step = Node::walk_step(child.parent, cursor, parent, guard);
      if (!step) co_return std::unexpected(std::move(step).error());
      map(cursor, child);
      cursor = child.sibling;
    }
  }
  co_return std::expected<void, StateErrors>{};
}

// Calls `map` for the children of `id`, in chain order, crossing a link into the state it pins.
// `map` is taken by value because the link case moves it into a nested call on that other state. A
// file has no children and succeeds without calling `map`.
StateResult<void> State::node_children_map(SharedContext context, uint32_t id, ChildMap map) {
  auto reading = node(context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_link()) {
    auto deriving = context->to_link_context(partition_of(record->address.context));
    SharedContext linked_context = co_await std::move(deriving);
    auto loading = deserialize(linked_context, record->address.hash);
    auto linked = co_await std::move(loading);
    if (!linked) co_return std::unexpected(std::move(linked).error());
    SharedState linked_state = std::move(*linked);
    // A link's `child` is a node id in the linked state, so the call continues there with that id
    // as the parent. The ids given to `map` then belong to the linked state and mean nothing in
    // this one.
    auto nested = linked_state->node_children_map(linked_context, record->child, std::move(map));
    co_return co_await std::move(nested);
  }
  if (record->is_file()) co_return std::expected<void, StateErrors>{};
  auto walking = walk_children(context, id, record->child, NO_NODE, map);
  co_return co_await std::move(walking);
}

// The list is shared between this coroutine and the lambda, because the lambda is stored in a
// ChildMap that moves on through the nested calls. Ids come back in chain order, and an error
// drops whatever was gathered. Behind a link they are ids of the linked state, which the result
// does not show; collect_children_unsorted returns that state as well.
StateResult<std::vector<uint32_t>> State::node_children(SharedContext context, uint32_t id) {
  auto ids = std::make_shared<std::vector<uint32_t>>();
  auto listing =
      node_children_map(std::move(context), id, [ids](uint32_t child, const Node&) { ids->push_back(child); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  co_return std::move(*ids);
}

// Works as node_children does, but takes the name hash while the record is at hand, so the caller
// need not read each child again to compare names.
StateResult<std::vector<std::pair<uint32_t, uint64_t>>> State::node_children_with_name_hash(SharedContext context,
                                                                                            uint32_t id) {
  auto pairs = std::make_shared<std::vector<std::pair<uint32_t, uint64_t>>>();
  auto listing = node_children_map(std::move(context), id,
                                   [pairs](uint32_t child, const Node& n) { pairs->emplace_back(child, n.name_hash); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  co_return std::move(*pairs);
}

// Lists the children with the state and context their ids belong to, which a caller must use for
// later reads. An absent parent, a file, and a link with `follow_links` off give an empty list
// rather than an error. Both switches are passed on when a link is followed, so a link that leads
// to another link is handled by the same rules.
StateResult<StateChildrenNodes> State::collect_children_unsorted(SharedContext context, uint32_t parent,
                                                                 bool include_deleted, bool follow_links) {
  StateChildrenNodes out;
  out.state = shared_from_this();
  out.context = context;
  if (parent == NO_NODE) co_return out;
  auto reading = node(context, parent);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_file()) co_return out;
  if (record->is_link()) {
    if (!follow_links) co_return out;
    auto deriving = context->to_link_context(partition_of(record->address.context));
    SharedContext linked_context = co_await std::move(deriving);
    auto loading = deserialize(linked_context, record->address.hash);
    auto linked = co_await std::move(loading);
    if (!linked) co_return std::unexpected(forward_error_any<StateErrors>(std::move(linked).error(), "Link error"));
    SharedState linked_state = std::move(*linked);
    // The nested result is returned whole, so its `state` and `context` are those of the linked
    // state and replace the ones set at the top.
    auto nested = linked_state->collect_children_unsorted(linked_context, record->child, include_deleted, follow_links);
    co_return co_await std::move(nested);
  }
  auto creating = StateNodeChildrenIterator::create(shared_from_this(), context, parent);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created).error());
  StateNodeChildrenIterator walk = std::move(*created);
  for (;;) {
    auto stepping = walk.next();
    auto step = co_await std::move(stepping);
    if (!step) co_return std::unexpected(std::move(step).error());
    if (!*step) break;
    const auto& [id, child] = **step;
    // The iterator has already stepped to the sibling, so leaving out a staged delete does not cut
    // the chain short.
    if (!include_deleted && child.node_flags().contains(NodeFlags::StagedDelete)) continue;
    // Room is reserved at the first kept child, so a directory that yields nothing allocates
    // nothing.
    if (out.nodes.empty()) out.nodes.reserve(16);
    out.nodes.push_back(StateNamedNode{child.name_hash, id, child.flags});
  }
  co_return out;
}

// Orders by name hash, the order the merge in diff.cpp depends on. Above the insertion limit
// std::sort is used, and the order among equal hashes is then unspecified.
void named_node_sort(std::vector<StateNamedNode>& nodes) {
  if (nodes.size() < 2) return;
  if (nodes.size() <= kInsertionSortLimit) {
    for (size_t i = 1; i < nodes.size(); ++i) {
      const StateNamedNode moving = nodes[i];
      size_t at = i;
      // The strict comparison stops at an equal hash, which is what keeps equals in place. For
      // hashes 7, 3, 5 the first pass shifts 7 to give 3, 7, 5; the second shifts 7 again and puts
      // 5 at index 1.
      for (; at > 0 && nodes[at - 1].name_hash > moving.name_hash; --at) nodes[at] = nodes[at - 1];
      nodes[at] = moving;
    }
    return;
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const StateNamedNode& a, const StateNamedNode& b) { return a.name_hash < b.name_hash; });
}

// --- iterators --------------------------------------------------------------------------------

StateResult<StateNodeChildrenIterator> StateNodeChildrenIterator::create(SharedState state, SharedContext context,
                                                                         uint32_t parent) {
  if (parent == NO_NODE) co_return StateNodeChildrenIterator(std::move(state), std::move(context), parent);
  auto reading = state->node(context, parent);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  auto starting = from_parent(std::move(state), std::move(context), *record, parent);
  co_return co_await std::move(starting);
}

// For callers that already hold the parent's record. It is taken by reference, so the record must
// stay alive until this has been awaited. The first child's block is loaded here, which makes a
// failure show up at creation instead of at the first next().
StateResult<StateNodeChildrenIterator> StateNodeChildrenIterator::from_parent(SharedState state, SharedContext context,
                                                                              const Node& parent_node,
                                                                              uint32_t parent) {
  StateNodeChildrenIterator walk(state, context, parent);
  if (!node::names_node(parent_node.child)) co_return walk;
  walk.next_ = parent_node.child;
  auto loading = state->block(node_block_index(parent_node.child), context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  walk.block_ = std::move(*loaded);
  walk.block_index_ = node_block_index(parent_node.child);
  co_return walk;
}

// Gives one child per call and an empty value at the end of the chain. The block is kept between
// calls, so neighbours in one block share a load. Parent and guard are members, which lets the
// cycle check span the whole walk rather than a single call.
StateResult<std::optional<std::pair<uint32_t, Node>>> StateNodeChildrenIterator::next() {
  using Step = std::optional<std::pair<uint32_t, Node>>;
  if (!next_) co_return Step();
  const uint32_t id = *next_;
  if (!block_ || block_index_ != node_block_index(id)) {
    block_index_ = node_block_index(id);
    auto loading = state_->block(node_block_index(id), context_);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    block_ = std::move(*loaded);
  }
  const Node child = block_->node(node_slot(id));
  auto step = Node::walk_step(child.parent, id, parent_, guard_);
  if (!step) co_return std::unexpected(std::move(step).error());
  next_ = node::names_node(child.sibling) ? std::optional<uint32_t>(child.sibling) : std::nullopt;
  co_return Step(std::pair<uint32_t, Node>(id, child));
}

// Appends the child's name to the caller's buffer, so one buffer can gather many names. In
// contrast to next(), a name that cannot be read ends the walk with an error here.
StateResult<std::optional<std::pair<uint32_t, Node>>> StateNodeChildrenWithNameIterator::next_with_name_bytes(
    std::vector<uint8_t>& names) {
  using Step = std::optional<std::pair<uint32_t, Node>>;
  if (!next_) co_return Step();
  const uint32_t id = *next_;
  if (!block_ || block_index_ != node_block_index(id)) {
    block_index_ = node_block_index(id);
    auto loading = state_->block_with_nametable(node_block_index(id), context_);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    block_ = std::move(*loaded);
  }
  const size_t before = names.size();
  auto read = block_->node_and_name_bytes(node_slot(id), names);
  if (!read) co_return std::unexpected(forward_error_any<StateErrors>(std::move(read).error(), "Node name"));
  auto step = Node::walk_step(read->parent, id, parent_, guard_);
  if (!step) {
    // Takes back the name of a rejected child. If the buffer held 12 bytes and the name added 5,
    // it shrinks from 17 to 12.
    names.resize(before);
    co_return std::unexpected(std::move(step).error());
  }
  next_ = node::names_node(read->sibling) ? std::optional<uint32_t>(read->sibling) : std::nullopt;
  co_return Step(std::pair<uint32_t, Node>(id, *read));
}

// The parent's kind is not tested, so the caller must know it is a directory: the `child` of a
// link is an id in another state. Blocks are loaded together with their name table, which the name
// reads in both step methods need.
StateResult<StateNodeChildrenWithNameIterator> StateNodeChildrenWithNameIterator::create(SharedState state,
                                                                                         SharedContext context,
                                                                                         uint32_t parent) {
  StateNodeChildrenWithNameIterator walk(state, context, parent);
  if (parent == NO_NODE) co_return walk;
  auto reading = state->node(context, parent);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (!node::names_node(record->child)) co_return walk;
  walk.next_ = record->child;
  auto loading = state->block_with_nametable(node_block_index(record->child), context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  walk.block_ = std::move(*loaded);
  walk.block_index_ = node_block_index(record->child);
  co_return walk;
}

StateResult<std::optional<std::tuple<uint32_t, Node, node::NodeNameLock>>> StateNodeChildrenWithNameIterator::next() {
  using Step = std::optional<std::tuple<uint32_t, Node, node::NodeNameLock>>;
  while (next_) {
    const uint32_t id = *next_;
    if (!block_ || block_index_ != node_block_index(id)) {
      block_index_ = node_block_index(id);
      auto loading = state_->block_with_nametable(node_block_index(id), context_);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      block_ = std::move(*loaded);
    }
    auto named = block_->node_and_name_ref(node_slot(id));
    // The record is read even when the name is not, because its parent is still checked and its
    // sibling is needed to go past it.
    const Node child = named ? named->first : block_->node(node_slot(id));
    auto step = Node::walk_step(child.parent, id, parent_, guard_);
    if (!step) co_return std::unexpected(std::move(step).error());
    // Set before the name is judged, so that `continue` below goes to the sibling and not round
    // the same node.
    next_ = node::names_node(child.sibling) ? std::optional<uint32_t>(child.sibling) : std::nullopt;
    if (!named) {
      VORN_LOG(Level::Error, internal::kLogTarget, "Skipping node {} with invalid name: {}", id,
               named.error().to_string());
      continue;
    }
    co_return Step(std::tuple<uint32_t, Node, node::NodeNameLock>(id, child, std::move(named->second)));
  }
  co_return Step();
}

}  // namespace vorn_revision::state
