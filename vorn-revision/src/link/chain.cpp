// Walking paths across links, finding the link at a path, source paths.
#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/repository.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::link {

namespace {

using errors::StateErrors;
using util::path::RelativePath;
using util::path::RelativePathBuf;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

// The default argument is evaluated where this is called, so the error records the caller's
// location and not this wrapper's.
template <class Target, class E>
Target chain_forward(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return forward_error_any<Target>(std::forward<E>(error), context, at);
}

// The root path's text is empty, which would leave a gap in a message.
std::string printed(const RelativePath& path) { return path.is_root() ? "/" : std::string(path.as_str()); }

// Appends `name` to `buf`'s text.
void push(RelativePathBuf& buf, std::string_view name) { buf.push(name); }

}  // namespace

// Gives what lies on the far side of link i. With two levels, 0 gives the State and context of
// levels[1], and 1 gives the innermost pair, which the levels do not hold.
std::pair<SharedState, SharedContext> ResolvedLinkChain::child_at(size_t i) const {
  if (i + 1 < levels.size()) return {levels[i + 1].state, levels[i + 1].context};
  return {state, context};
}

// Records the links from the outermost inwards. Each one pairs the State behind the link with the
// repository that contains the link; the last has no following level, so its State must be passed
// in.
void ResolvedLinkChain::record_tracker_contexts(const std::vector<LinkChainLevel>& levels, LinkTracker& tracker,
                                                SharedState innermost_state) {
  for (size_t i = 0; i < levels.size(); ++i) {
    LinkContext c;
    c.state = i + 1 < levels.size() ? levels[i + 1].state : innermost_state;
    c.partition = levels[i].partition;
    c.parent_partition = levels[i].context->repository_id;
    c.node = levels[i].node;
    tracker.add_link(std::move(c));
  }
}

// Walks the path component by component and enters the linked State at a link that has more path
// behind it. Two States are followed side by side: walked, which decides what the path means, and
// a companion, which supplies the signatures. What has been passed is recorded as levels, from the
// outermost inwards.
LinkResult<ResolvedLinkChain> resolve_link_chain(state::NodeMapping start, RelativePath path, SharedState current_state,
                                                 Partition branch) {
  SharedContext context = start.repository;
  SharedState walked = start.state;
  // May be null at the start, and then the first link takes its signature from the walked State's
  // own entry. Behind a link it is set.
  SharedState companion = std::move(current_state);
  uint32_t current = start.node;
  uint32_t root_node = start.node;
  Partition inherited = branch;
  // mount collects the path up to the last link entered, and inner the part since then. For
  // lib/x/util/f with a link at lib/x and an empty start path, they end as lib/x and util/f.
  RelativePathBuf mount = start.path.to_buf_with_capacity();
  RelativePathBuf inner = RelativePathBuf::make();
  std::vector<LinkChainLevel> levels;
  // Seeded with the starting repository, so a link that leads back to it is already a cycle.
  std::set<Partition> visited{context->repository_id};

  RelativePath rest = std::move(path);
  while (!rest.is_root()) {
    const std::string component(rest.pop_root());
    if (repository::is_reserved_node_name(component))
      co_return std::unexpected(LinkError(leaf::InvalidPath{component}));
    // Added before the lookup, so the path below is complete whether or not the component is
    // found.
    push(inner, component);
    auto finding = walked->find_subnode(context, current, vorn_storage::hash::hash_string(component));
    auto found = co_await std::move(finding);
    if (!found) {
      // Not in this repository's State: the rest stays as the path below.
      while (!rest.is_root()) push(inner, rest.pop_root());
      break;
    }
    current = *found;
    // The last component is not entered even if it is a link, so the chain ends in the repository
    // that contains that link.
    if (rest.is_root()) break;
    auto reading = walked->node(context, current);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(chain_forward<LinkError>(std::move(read).error(), "Invalid path"));
    const node::Node n = *read;
    if (!n.is_link()) continue;

    // With kMaxLinkDepth levels recorded, the next link is refused, so a chain holds at most that
    // many. The test comes before any load for the new link.
    if (levels.size() > kMaxLinkDepth - 1)
      co_return std::unexpected(LinkError::internal("Maximum link nesting depth exceeded"));
    const Partition linked = partition_of(n.address.context);
    // Compares just with repositories on this walk, so the same repository mounted twice side by
    // side is no cycle.
    if (!visited.insert(linked).second) co_return std::unexpected(LinkError::internal("Cyclic link nesting detected"));
    auto entry_reading = walked->link_find(context, linked, current);
    auto entry = co_await std::move(entry_reading);
    if (!entry) co_return std::unexpected(chain_forward<LinkError>(std::move(entry).error(), "Failed to find link"));
    // A zero branch means the link names none; it takes the one in force around it, which reaches
    // down through several such links.
    const Partition level_branch = entry->branch.is_zero() ? inherited : entry->branch;
    // The companion's entry wins over the walked one. If the companion lacks this link, the walked
    // entry's revision stays.
    Hash signature = entry->revision;
    if (companion) {
      auto companion_reading = companion->link_find(context, linked, current);
      auto companion_entry = co_await std::move(companion_reading);
      if (companion_entry) signature = companion_entry->revision;
    }
    auto deriving = context->to_link_context(linked);
    SharedContext linked_context = co_await std::move(deriving);
    // The walk goes on in the revision the node itself points to; the signature selects just the
    // companion.
    auto loading = state::State::deserialize(linked_context, n.address.hash);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(chain_forward<LinkError>(std::move(loaded).error(), "Failed deserializing state"));
    // When the signature equals the node's hash, both roles share one State and the second load is
    // skipped.
    SharedState next_companion = *loaded;
    if (signature != n.address.hash) {
      auto companion_loading = state::State::deserialize(linked_context, signature);
      auto companion_loaded = co_await std::move(companion_loading);
      if (!companion_loaded) {
        co_return std::unexpected(
            chain_forward<LinkError>(std::move(companion_loaded).error(), "Failed deserializing state"));
      }
      next_companion = std::move(*companion_loaded);
    }
    LinkChainLevel level;
    // Must be filled before context and walked are replaced below: a level describes the side that
    // contains the link.
    level.context = context;
    level.state = walked;
    level.partition = linked;
    level.branch = level_branch;
    level.signature = signature;
    level.node = current;
    levels.push_back(std::move(level));

    context = std::move(linked_context);
    walked = std::move(*loaded);
    companion = std::move(next_companion);
    inherited = level_branch;
    // The link's child is a node id in the linked State, where the mounted subtree begins; it is 0
    // when the whole repository is mounted.
    current = n.child;
    root_node = n.child;
    if (!inner.is_root()) push(mount, inner.as_str());
    inner = RelativePathBuf::make();
  }
  // If no link was entered, levels is empty, the path is the one given and the root node is still
  // the start's.
  ResolvedLinkChain chain;
  chain.levels = std::move(levels);
  chain.path = std::move(inner).freeze();
  chain.context = std::move(context);
  chain.state = std::move(walked);
  chain.mount_path = std::move(mount).freeze();
  chain.root_node = root_node;
  chain.current_state = std::move(companion);
  co_return chain;
}

// Here the path must end on the link itself. The result holds the node, its link entry and the
// contexts of both sides, so the caller needs no second lookup.
LinkResult<ResolvedLink> resolve_link_at_path(SharedContext context, SharedState state, std::string path) {
  auto resolving = state->find_relative(context, path, 0);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(chain_forward<LinkError>(std::move(resolved).error(), "Invalid path"));
  const uint32_t id = resolved->first.node;
  // The root cannot be a link, and NO_NODE means the lookup found nothing.
  if (id == 0 || id == node::NO_NODE) co_return std::unexpected(LinkError(leaf::InvalidPath{path}));
  SharedContext owning_context = context;
  SharedState owning_state = state;
  // Set when the path crossed a link on the way. The id then belongs to that inner State, so the
  // node and its entry must be read there and not in the State passed in.
  if (resolved->second) {
    owning_context = resolved->second->first;
    owning_state = resolved->second->second;
  }
  auto reading = owning_state->node(owning_context, id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(chain_forward<LinkError>(std::move(read).error(), "Failed deserializing state"));
  if (!read->is_link()) co_return std::unexpected(LinkError(leaf::NotALink{path}));
  const Partition linked = partition_of(read->address.context);
  auto deriving = owning_context->to_link_context(linked);
  SharedContext linked_context = co_await std::move(deriving);
  auto finding = owning_state->link_find(owning_context, linked, id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(chain_forward<LinkError>(std::move(found).error(), "Failed to find link"));
  ResolvedLink link;
  link.linked_context = std::move(linked_context);
  link.owning_context = std::move(owning_context);
  link.owning_state = std::move(owning_state);
  link.node = *read;
  link.link = *found;
  link.node_id = id;
  co_return link;
}

// An empty answer covers a missing path, the root, a node that is not a link and a node behind
// another link. Errors are left for lookups and reads that failed for another reason.
LinkResult<std::optional<std::pair<uint32_t, node::Node>>> link_node_at_path(SharedState state, SharedContext context,
                                                                             std::string path) {
  using Answer = std::optional<std::pair<uint32_t, node::Node>>;
  auto resolving = state->find_relative(context, path, 0);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    if (resolved.error().is<leaf::NodeNotFound>()) co_return Answer();
    co_return std::unexpected(chain_forward<LinkError>(std::move(resolved).error(), "Failed resolving link path"));
  }
  const uint32_t id = resolved->first.node;
  // A node behind another link has an id from a different State, which would name some unrelated
  // node if it were used with this one.
  if (id == 0 || id == node::NO_NODE || resolved->second) co_return Answer();
  auto reading = state->node(context, id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(chain_forward<LinkError>(std::move(read).error(), "Failed deserializing state"));
  if (!read->is_link()) co_return Answer();
  co_return Answer(std::pair(id, *read));
}

// Node 0 stands for the whole State, whose source path is the empty root path.
StateResult<RelativePath> link_source_path(SharedState state, SharedContext context, uint32_t node) {
  if (node == 0) co_return RelativePath::make();
  auto naming = state->node_path(context, node);
  auto named = co_await std::move(naming);
  if (!named)
    co_return std::unexpected(chain_forward<StateErrors>(std::move(named).error(), "Failed resolving link node"));
  auto made = RelativePath::new_from_initial_path(*named);
  if (!made) co_return std::unexpected(chain_forward<StateErrors>(std::move(made).error(), "Invalid link source path"));
  co_return std::move(*made);
}

// Reads the name from the revision the link points to, because the child id has a meaning in that
// State. For child 0 the answer is known without loading it.
StateResult<RelativePath> pinned_source_path(SharedContext linked_context, node::Node link_node) {
  if (link_node.child == 0) co_return RelativePath::make();
  auto loading = state::State::deserialize(linked_context, link_node.address.hash);
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(chain_forward<StateErrors>(std::move(loaded).error(), "Failed deserializing state"));
  auto sourcing = link_source_path(*loaded, linked_context, link_node.child);
  co_return co_await std::move(sourcing);
}

// True if one path lies strictly inside the other, ignoring case. Equal paths give false, and the
// root contains any other path.
bool source_paths_nest(const RelativePath& a, const RelativePath& b) {
  const std::string_view x = a.as_lowercase_str();
  const std::string_view y = b.as_lowercase_str();
  if (x == y) return false;
  if (x.empty() || y.empty()) return true;
  const std::string_view shorter = x.size() < y.size() ? x : y;
  const std::string_view longer = x.size() < y.size() ? y : x;
  // The slash check keeps to whole components: src contains src/lib, but not srcs. Different paths
  // of equal length fail the prefix test, so the index is not evaluated past the end.
  return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

// Reports the first mount of the same repository whose source path nests with the given one. Two
// mounts of exactly the same source path are accepted, because nesting is strict.
StateResult<void> check_source_path_overlap(SharedState state, SharedContext owning_context,
                                            SharedContext linked_context, RelativePath source_path,
                                            uint32_t excluded_node) {
  auto listing = state->link_list(owning_context);
  auto links = co_await std::move(listing);
  if (!links) co_return std::unexpected(chain_forward<StateErrors>(std::move(links).error(), "Failed to list links"));
  for (const LinkReference& entry : *links) {
    // Excluding a node lets a link that already exists be checked against the others without
    // meeting its own entry.
    if (entry.repository != linked_context->repository_id || entry.node == excluded_node) continue;
    auto reading = state->node(owning_context, entry.node);
    auto read = co_await std::move(reading);
    // An unreadable node is logged and passed over, whereas a source path that cannot be worked
    // out further down ends the check with an error.
    if (!read) {
      VORN_LOG(Level::Detail, kLogTarget, "Skipping unresolvable link node {}", entry.node);
      continue;
    }
    auto sourcing = pinned_source_path(linked_context, *read);
    auto other = co_await std::move(sourcing);
    if (!other) co_return std::unexpected(std::move(other).error());
    if (!source_paths_nest(source_path, *other)) continue;
    auto mounting = state->node_path(owning_context, entry.node);
    auto mounted = co_await std::move(mounting);
    if (!mounted)
      co_return std::unexpected(chain_forward<StateErrors>(std::move(mounted).error(), "Failed resolving link node"));
    const std::string mount = mounted->empty() ? std::string("/") : *mounted;
    co_return std::unexpected(StateErrors(
        leaf::InvalidArguments{fmt::format("source path {} overlaps the link already mounted at {} from source path {}",
                                           printed(source_path), mount, printed(*other))}));
  }
  co_return std::expected<void, StateErrors>{};
}

// Groups keep the order in which their repositories first appear, and entries keep theirs within a
// group: A1, B1, A2 gives A with A1 and A2, then B with B1. A repository whose links are all
// disabled gets no group.
std::vector<std::pair<Partition, std::vector<LinkReference>>> auto_following_mounts(
    const std::vector<LinkReference>& links) {
  std::vector<std::pair<Partition, std::vector<LinkReference>>> groups;
  for (const LinkReference& entry : links) {
    if ((entry.flags & state::LINK_DISABLE_AUTO_FOLLOW) != 0) {
      VORN_LOG(Level::Detail, kLogTarget, "Auto follow disabled for link {}", entry.repository.to_string());
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == entry.repository; });
    if (group == groups.end()) {
      groups.emplace_back(entry.repository, std::vector<LinkReference>{});
      // Adding a group can move the vector's storage, so the iterator is taken anew from the end.
      group = std::prev(groups.end());
    }
    group->second.push_back(entry);
  }
  return groups;
}

}  // namespace vorn_revision::link
