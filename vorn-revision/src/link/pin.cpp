// The link tracker and the operations that keep a link node's pin and its
// registry entry in step.
#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/link/merge.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::link {

namespace {

using errors::StateErrors;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

template <class Target, class E>
Target pin_forward(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return forward_error_any<Target>(std::forward<E>(error), context, at);
}

}  // namespace

// The state isn't mixed in. add_link picks a shard from this value and looks for duplicates there
// only, so contexts that compare equal must hash alike; a field hashed here has to take part in
// the comparison too.
size_t LinkContext::hash() const {
  const std::hash<Partition> h;
  size_t seed = h(partition);
  seed ^= std::hash<uint32_t>()(node) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(parent_partition) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// The duplicate scan and the insert share one exclusive lock, so two threads adding the same link
// can't both insert it. A repeated add returns early and leaves the first entry's modified mark as
// it is.
void LinkTracker::add_link(LinkContext context) {
  Shard& shard = shards_[context.hash() % kShards];
  std::unique_lock lock(shard.mu);
  for (const auto& entry : shard.entries) {
    if (entry.first == context) return;
  }
  shard.entries.emplace_back(std::move(context), false);
}

// The shard depends on the node and the parent as well, so a partition alone can't select one and
// the shards are searched in turn. If the partition is mounted in several places, the first entry
// met is returned, as a copy that outlives the lock.
std::optional<LinkContext> LinkTracker::find_link_context(const Partition& partition) const {
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& entry : shard.entries) {
      if (entry.first.partition == partition) return entry.first;
    }
  }
  return std::nullopt;
}

// A repository mounted at two places gets both entries marked, so the next drain rehashes both
// links. Shards are locked one at a time, so a concurrent reader may see some marks before others.
void LinkTracker::on_node_changed(const repository::context::RepositoryContext& context) {
  if (context.mount_kind != repository::context::MountKind::Link) return;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    for (auto& entry : shard.entries) {
      if (entry.first.partition == context.repository_id) entry.second = true;
    }
  }
}

bool LinkTracker::has_modifications() const {
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& entry : shard.entries) {
      if (entry.second) return true;
    }
  }
  return false;
}

std::vector<LinkContext> LinkTracker::get_links_needing_rehash() const {
  std::vector<LinkContext> marked;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& entry : shard.entries) {
      if (entry.second) marked.push_back(entry.first);
    }
  }
  return marked;
}

std::vector<LinkContext> LinkTracker::all_links() const {
  std::vector<LinkContext> all;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& entry : shard.entries) all.push_back(entry.first);
  }
  return all;
}

// The registry entry is written last. If that write fails, the error is returned with the node
// already re-pinned and the state marked dirty; nothing is rolled back here.
StateResult<void> update_link_pin_by_node(SharedState state, SharedContext context, uint32_t node, Hash pin,
                                          Partition partition, Partition branch) {
  // The entry is looked up first: a node re-pinned without its entry would
  // leave the two disagreeing about the pin.
  auto finding = state->link_find(context, partition, node);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto writing = state->node_update(context, node, [pin](node::Node& n) { n.address.hash = pin; });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  state->mark_dirty();
  auto updating = state->link_update(context, partition, node, pin, branch);
  co_return co_await std::move(updating);
}

StateResult<void> repin_link_node(SharedState state, SharedContext context, uint32_t node, Hash pin,
                                  Partition partition, Partition branch, uint16_t flags) {
  auto pinning = update_link_pin_by_node(state, context, node, pin, partition, branch);
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return std::unexpected(std::move(pinned).error());
  // The mask covers bits 4 to 14. Flags of 0x0010 give a nonzero result and go through node_mark;
  // 0x0008 or 0x8000 give zero and go through node_mark_dirty.
  if ((flags & 0x7ff0) != 0) {
    auto marking = state->node_mark(context, node, flags, false);
    co_return co_await std::move(marking);
  }
  auto marking = state->node_mark_dirty(context, node, flags, false);
  co_return co_await std::move(marking);
}

// Serializing yields the hash that becomes the new pin, so the order is reparent, serialize, then
// re-pin in the parent. The pair is taken by value, which keeps both pointers alive in the
// coroutine frame while the bindings refer to them across each co_await.
StateResult<void> settle_linked_staged_state(Partition branch, SharedState parent_state, SharedContext parent_context,
                                             std::pair<SharedContext, SharedState> linked, uint32_t node) {
  auto& [linked_context, working] = linked;
  working->reparent_onto(working->committed_revision());
  auto writing = working->serialize(linked_context);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  auto pinning = repin_link_node(parent_state, parent_context, node, *written, linked_context->repository_id, branch,
                                 node::NodeFlags::Dirty);
  co_return co_await std::move(pinning);
}

namespace {

// The first tracked context of `partition`, if any.
const LinkContext* tracked(const std::vector<LinkContext>& all, const Partition& partition) {
  // The pointer refers into `all`, so the vector must outlive it and must not be resized while it
  // is held.
  auto found = std::find_if(all.begin(), all.end(), [&](const LinkContext& c) { return c.partition == partition; });
  return found == all.end() ? nullptr : &*found;
}

// Counts the tracked links between a context and the root. With A mounted in the root, B in A and
// C in B, the depths are 0, 1 and 2. A parent that isn't tracked ends the walk with the count so
// far.
size_t depth_of(const LinkContext& start, const std::vector<LinkContext>& all, const Partition& root) {
  size_t depth = 0;
  const LinkContext* c = &start;
  while (c->parent_partition != root) {
    // Parents that form a cycle would never lead to the root. A chain without a cycle takes fewer
    // steps than there are contexts, so going past that size means a loop.
    if (depth > all.size()) break;
    const LinkContext* parent = tracked(all, c->parent_partition);
    if (!parent) break;
    c = parent;
    ++depth;
  }
  return depth;
}

}  // namespace

// Writes the modified linked states from the deepest up. Serializing a link gives it a new hash,
// which changes the pin held in its parent's state, so the parent can be serialized only
// afterwards. The tracker is read before the first co_await, and its marks are left as they were.
StateResult<void> drain_link_tracker(SharedContext root_context, SharedState current_state, SharedState staged_state,
                                     const LinkTracker& tracker, bool mark_staged) {
  if (!tracker.has_modifications()) co_return std::expected<void, StateErrors>{};
  const Partition root = root_context->repository_id;
  const std::vector<LinkContext> all = tracker.all_links();
  std::vector<LinkContext> pending = tracker.get_links_needing_rehash();
  // Indexing is needed because push_back may reallocate, and the size is read again on each pass
  // so that added parents are visited too. If only C is marked in the chain root, A, B, C, pending
  // grows from C to C, B and then to C, B, A.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].parent_partition == root) continue;
    const LinkContext* parent = tracked(all, pending[i].parent_partition);
    if (parent && std::find(pending.begin(), pending.end(), *parent) == pending.end()) pending.push_back(*parent);
  }
  std::vector<std::pair<size_t, LinkContext>> ordered;
  for (auto& c : pending) ordered.emplace_back(depth_of(c, all, root), std::move(c));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  for (auto& [depth, c] : ordered) {
    SharedContext parent_context = root_context;
    SharedState parent_state = staged_state;
    const LinkContext* parent = c.parent_partition == root ? nullptr : tracked(all, c.parent_partition);
    // A nested link is pinned in its parent's tracked state, which is itself serialized later in
    // this loop. Without a tracked parent the pin goes into staged_state.
    if (parent) {
      auto deriving = root_context->to_link_context(parent->partition);
      parent_context = co_await std::move(deriving);
      parent_state = parent->state;
    }
    auto finding = parent_state->link_find(parent_context, c.partition, c.node);
    auto entry = co_await std::move(finding);
    if (!entry) co_return std::unexpected(std::move(entry).error());
    Hash base = entry->revision;
    // For a link pinned directly in staged_state, the entry there may already hold a hash from an
    // earlier drain, so the revision in current_state is preferred as the parent. A failed lookup
    // there is no error and leaves the staged revision as the base.
    if (!parent && current_state) {
      auto companion_finding = current_state->link_find(root_context, c.partition, c.node);
      auto companion = co_await std::move(companion_finding);
      if (companion) base = companion->revision;
    }
    VORN_LOG(Level::Detail, kLogTarget, "Setting link parent to {}", base.to_string());
    auto deriving = parent_context->to_link_context(c.partition);
    SharedContext linked_context = co_await std::move(deriving);
    c.state->reparent_onto(base);
    auto writing = c.state->serialize(linked_context);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
    const Hash pin = *written;
    auto pinning = update_link_pin_by_node(parent_state, parent_context, c.node, pin, c.partition, entry->branch);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return std::unexpected(std::move(pinned).error());
    VORN_LOG(Level::Detail, kLogTarget, "Updating link node hash: node={}, old_hash={}, new_hash={}", c.node,
             entry->revision.to_string(), pin.to_string());
    if (mark_staged) {
      auto marking = parent_state->node_mark(parent_context, c.node, node::NodeFlags::Staged, false);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::unexpected(std::move(marked).error());
    }
  }
  co_return std::expected<void, StateErrors>{};
}

namespace {

// Whether one key of per-link messages names a link.
LinkResult<bool> check_link_message_path(SharedContext context, SharedState state, std::string key) {
  auto resolving = resolve_link_at_path(std::move(context), std::move(state), key);
  auto resolved = co_await std::move(resolving);
  if (resolved) co_return true;
  const LinkError& error = resolved.error();
  // These three errors mean the caller's key is wrong, so they become one InvalidArguments that
  // names it. Other failures are forwarded with the key added as context.
  if (error.is<leaf::NodeNotFound>() || error.is<leaf::InvalidPath>() || error.is<leaf::NotALink>()) {
    co_return std::unexpected(LinkError(
        leaf::InvalidArguments{fmt::format("Link message path '{}' does not match any linked repository", key)}));
  }
  co_return std::unexpected(
      pin_forward<LinkError>(std::move(resolved).error(), fmt::format("resolving link message path {}", key)));
}

}  // namespace

LinkResult<void> validate_link_message_paths(SharedContext context, SharedState state,
                                             std::map<std::string, std::string> messages) {
  std::vector<std::string> keys;
  keys.reserve(messages.size());
  // Only the keys are checked; the message texts are not looked at.
  for (const auto& entry : messages) keys.push_back(entry.first);
  auto check = [context, state](std::string key) { return check_link_message_path(context, state, std::move(key)); };
  auto checking = try_join_links(std::move(keys), std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return std::expected<void, LinkError>{};
}

}  // namespace vorn_revision::link
