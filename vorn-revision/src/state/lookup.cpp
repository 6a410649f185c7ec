// Nodes of a State by id, by name hash and by path (also across links),
// new children under a parent, node names and paths.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::state {

namespace {

using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using node::NodeLink;
using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

StateErrors hierarchy(uint32_t node, uint32_t expected, uint32_t actual) {
  return StateErrors(
      vorn_base::error::InvalidNodeHierarchy{.node = node, .expected_parent = expected, .actual_parent = actual});
}

}  // namespace

// --- reading nodes ---------------------------------------------------------------------------

StateResult<Node> State::node(SharedContext context, uint32_t id) {
  // NO_NODE marks the absence of a node, so it is refused before a block index is worked out from
  // it.
  if (id == NO_NODE) co_return std::unexpected(StateErrors::internal("Invalid node"));
  auto loading = block(node_block_index(id), std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // The record is returned as a copy, so later changes to the block do not show in it.
  co_return (*loaded)->node(node_slot(id));
}

// Turns every failure into an empty optional, for callers that go on without the node; the reason
// for the failure is lost.
boost::asio::awaitable<std::optional<Node>> State::try_node(SharedContext context, uint32_t id) {
  if (id == NO_NODE) co_return std::nullopt;
  auto loading = try_block(node_block_index(id), std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::nullopt;
  co_return (*loaded)->node(node_slot(id));
}

// Finds a child by walking the parent's sibling chain and comparing name hashes; the name text
// itself is not compared. A parent that is not a directory answers NodeNotFound, just like a
// missing name, so a path that runs through a file is simply not found.
StateResult<uint32_t> State::find_subnode(SharedContext context, uint32_t parent, uint64_t name_hash) {
  auto reading = node(context, parent);
  auto parent_node = co_await std::move(reading);
  if (!parent_node) co_return std::unexpected(std::move(parent_node).error());
  if (!parent_node->is_directory()) co_return std::unexpected(StateErrors(vorn_base::error::NodeNotFound{}));
  auto guard = node::SiblingCycleGuard::for_parent(parent);
  BlockHandle held;
  uint32_t held_index = 0;
  for (uint32_t cursor = parent_node->child; node::names_node(cursor);) {
    // The block is kept from one sibling to the next and loaded again only when the chain moves to
    // another block.
    if (!held || held_index != node_block_index(cursor)) {
      auto loading = block(node_block_index(cursor), context);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      held = std::move(*loaded);
      held_index = node_block_index(cursor);
    }
    const Node child = held->node(node_slot(cursor));
    // Runs before the hash is compared, so a damaged chain that leads into another directory or
    // back on itself gives an error and not a wrong match.
    auto step = Node::walk_step(child.parent, cursor, parent, guard);
    if (!step) co_return std::unexpected(std::move(step).error());
    if (child.name_hash == name_hash) co_return cursor;
    cursor = child.sibling;
  }
  co_return std::unexpected(StateErrors(vorn_base::error::NodeNotFound{}));
}

// Resolves a path from the start node, one component at a time, and returns where it ends. The
// second part stays empty while the path remains in this State; once it crosses a link, it holds
// the context and State that the found id belongs to. An empty path gives the start node itself.
StateResult<std::pair<NodeLink, std::optional<State::LinkPair>>> State::find_relative(SharedContext context,
                                                                                      std::string path,
                                                                                      uint32_t start) {
  using Found = std::pair<NodeLink, std::optional<LinkPair>>;
  auto rest = util::path::RelativePath::from_str(path);
  uint32_t current = start;
  while (!rest.is_root()) {
    const std::string component(rest.pop_root());
    // Checked for each component, so a reserved name is not found at any depth, even if a node
    // with that name is stored.
    if (repository::is_reserved_node_name(component)) {
      co_return std::unexpected(StateErrors(vorn_base::error::NodeNotFound{}));
    }
    auto finding = find_subnode(context, current, vorn_storage::hash::hash_string(component));
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    current = *found;
    // Must come before the link check: a path that ends on a link yields the link node in this
    // State and does not enter the linked one. "Assets/Lib" stops here, while "Assets/Lib/a" goes
    // on.
    if (rest.is_root()) break;
    auto reading = node(context, current);
    auto child = co_await std::move(reading);
    if (!child) co_return std::unexpected(std::move(child).error());
    if (!child->is_link()) continue;
    // The rest of the path lies in the linked repository.
    auto deriving = context->to_link_context(partition_of(child->address.context));
    SharedContext linked_context = co_await std::move(deriving);
    // The link node carries all that is needed: its address holds the repository and the revision,
    // and its child is the node in the linked tree where the rest of the path begins.
    auto loading = deserialize(linked_context, child->address.hash);
    auto linked = co_await std::move(loading);
    if (!linked) co_return std::unexpected(std::move(linked).error());
    SharedState linked_state = std::move(*linked);
    // For "Assets/Lib/a/b" with a link at Lib, the nested call gets "a/b" and does the same work
    // in the linked State, including further links.
    auto nested_op = linked_state->find_relative(linked_context, std::string(rest.as_str()), child->child);
    auto nested = co_await std::move(nested_op);
    if (!nested) co_return std::unexpected(std::move(nested).error());
    // With links inside links the innermost level fills this in first. Outer levels must leave it
    // alone, or the id would be paired with a State it does not belong to.
    if (!nested->second) nested->second = LinkPair(std::move(linked_context), std::move(linked_state));
    co_return std::move(*nested);
  }
  NodeLink link;
  link.node = current;
  link.repository = context->repository_id;
  link.revision = revision();
  co_return Found(link, std::nullopt);
}

StateResult<Node> State::find_node(SharedContext context, std::string path) {
  auto resolving = find_relative(context, std::move(path), 0);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // Node ids count only within their own State; reading this id from the present one would return
  // an unrelated node.
  if (resolved->second) {
    auto [linked_context, linked_state] = std::move(*resolved->second);
    auto reading = linked_state->node(linked_context, resolved->first.node);
    co_return co_await std::move(reading);
  }
  auto reading = node(context, resolved->first.node);
  co_return co_await std::move(reading);
}

// --- insertion -------------------------------------------------------------------------------

StateResult<std::optional<FileMetadataHandle>> State::try_block_file_metadata_existing(uint32_t index,
                                                                                       SharedContext context) {
  using Found = std::optional<FileMetadataHandle>;
  // A block already in memory comes first, since it may hold changes that are not stored yet.
  if (auto held = loaded_file_metadata_block(index)) co_return Found(std::move(*held));
  auto copy = tree_readonly();
  if (!copy) co_return std::unexpected(std::move(copy).error());
  if (index >= copy->block_count)
    co_return std::unexpected(StateErrors::internal(fmt::format("Invalid block index: {}", index)));
  // No list means no block has stored metadata. The empty result tells the caller there is nothing
  // to clear, and no block is created for it.
  if (copy->file_metadata_list_hash.is_zero()) co_return Found();
  // The list is read here when it is not cached yet, so a reused slot's old
  // per-file record is always found and cleared.
  auto listing = file_metadata_addresses(context, copy->file_metadata_list_hash, copy->block_count);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(std::move(list).error());
  // The list holds one hash per block, so block 2 is found at byte 2 * Hash::SIZE. A list that
  // ends earlier, or a zero hash, means the block has no metadata.
  if (index >= list->size() / Hash::SIZE) co_return Found();
  const Hash address = Hash::from_bytes(list->span().subspan(size_t{index} * Hash::SIZE, Hash::SIZE));
  if (address.is_zero()) co_return Found();
  auto loading = block_file_metadata(index, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  {
    // Taken after the last await, so the exclusive lock is not held while the coroutine is
    // suspended.
    std::unique_lock lock(runtime_mu_);
    runtime_.keep_checked_file_metadata(*loaded);
  }
  co_return Found(std::move(*loaded));
}

// Gives back a slot that node_add took but could not fill. It returns no error, as its caller
// already has one to report; if the block cannot be read, the slot stays taken and only the log
// tells.
boost::asio::awaitable<void> State::release_node(SharedContext context, uint32_t id) {
  auto loading = block(node_block_index(id), context);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    VORN_LOG(Level::Error, internal::kLogTarget, "Node {}, slot lost: its block could not be read back", id);
    co_return;
  }
  // The permit is a local of the coroutine, so it is held until the end, over both the discard and
  // the block_modified call.
  auto acquiring = acquire_unused();
  auto permit = co_await std::move(acquiring);  // without it when closed
  bool was_modified = false;
  {
    auto writer = (*loaded)->writer();
    writer.discard_node(node_block_index(id), node_slot(id));
    // Read before mark_modified, which would make it true in every case; block_modified is then
    // called only for a block that was not modified before.
    was_modified = writer.modified();
    writer.mark_modified();
  }
  if (!was_modified) block_modified(*loaded, node_block_index(id));
}

// Adds a node as the first child of the parent. The order matters: the slot is taken, filled and
// freed of old metadata before the parent's chain points to it, so a walk from the parent does not
// meet a half-filled node. Existing children are not searched for the same name; that is left to
// the caller, as is a template with the right name_hash, which find_subnode needs.
StateResult<uint32_t> State::node_add(SharedContext context, std::string name, Node node_template, uint32_t parent) {
  // The tree, the parent block and the parent's flags come before the slot is taken, so a failure
  // up to here has nothing to give back.
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  auto parent_loading = block(node_block_index(parent), context);
  auto parent_block = co_await std::move(parent_loading);
  if (!parent_block) co_return std::unexpected(std::move(parent_block).error());
  if (((*parent_block)->node(node_slot(parent)).flags & NodeFlags::Discarded) != 0) {
    co_return std::unexpected(StateErrors::internal("cannot add a child to a discarded node"));
  }
  auto grabbing = grab_node_slot(context);
  auto grabbed = co_await std::move(grabbing);
  if (!grabbed) co_return std::unexpected(std::move(grabbed).error());
  const uint32_t id = *grabbed;
  const uint32_t index = node_block_index(id);
  const uint32_t slot = node_slot(id);

  // Initialise the slot; a failure gives it back before the error is returned.
  std::optional<StateErrors> failed;
  BlockHandle own;
  {
    // The name table is needed as well as the nodes, because the new name is stored in this block.
    auto loading = block_with_nametable(index, context);
    auto loaded = co_await std::move(loading);
    if (loaded) {
      own = std::move(*loaded);
    } else {
      failed.emplace(std::move(loaded).error());
    }
  }
  std::optional<FileMetadataHandle> file_metadata;
  if (!failed) {
    // Loaded before the slot is filled, so that a failed read can still be undone by releasing the
    // slot.
    auto finding = try_block_file_metadata_existing(index, context);
    auto found = co_await std::move(finding);
    if (found) {
      file_metadata = std::move(*found);
    } else {
      failed.emplace(std::move(found).error());
    }
  }
  if (!failed) {
    bool was_modified = false;
    {
      auto writer = own->writer();
      // The name goes in before the record is touched; if it cannot be stored, the slot keeps its
      // earlier content and is then released.
      auto stored = writer.node_name_store(name, 0, 0);
      if (stored) {
        Node& n = writer.node(slot);
        // The template replaces the whole record, old content of the slot included, so parent and
        // name position have to be set after it.
        n = node_template;
        n.parent = parent;
        n.name_offset = stored->first;
        n.name_length = stored->second;
        was_modified = writer.modified();
        writer.mark_modified();
      } else {
        failed.emplace(forward_error_any<StateErrors>(std::move(stored).error(), "Storing new node name"));
      }
    }
    if (!failed && !was_modified) block_modified(own, index);
  }
  // Failures since the slot was taken are gathered here, outside the writer's scope, because
  // giving the slot back needs an await and a writer of its own.
  if (failed) {
    auto releasing = release_node(context, id);
    co_await std::move(releasing);
    co_return std::unexpected(std::move(*failed));
  }
  // A reused slot may still carry the metadata hash of its former node, which the new node would
  // otherwise inherit.
  if (*file_metadata && !(*file_metadata)->node(slot).metadata.is_zero()) {
    const bool was_modified = (*file_metadata)->modified();
    (*file_metadata)->writer().node(slot).metadata = Hash::zero();
    if (!was_modified) block_file_metadata_modified(*file_metadata, index);
  }

  // Link at the head of the parent's chain; a concurrent add makes us retry.
  const uint32_t parent_slot = node_slot(parent);
  bool parent_was_modified = true;
  for (;;) {
    const uint32_t head = (*parent_block)->node(parent_slot).child;
    {
      // This writer ends before the parent's is opened. Both nodes may lie in the same block, so
      // the two must not be held at once.
      auto writer = own->writer();
      writer.node(slot).sibling = head;
      writer.mark_modified();
    }
    auto writer = (*parent_block)->writer();
    // The head was read without the writer. If it was 5 and another add has since made it 6,
    // publishing now would cut 6 out of the chain; the loop then starts over and sets sibling to
    // 6.
    if (writer.node(parent_slot).child != head) continue;
    writer.node(parent_slot).child = id;
    // Carried out of the loop because block_modified is called only after the writer has ended.
    parent_was_modified = writer.modified();
    writer.mark_modified();
    break;
  }
  if (!parent_was_modified) block_modified(*parent_block, node_block_index(parent));
  mark_dirty();
  co_return id;
}

// --- names and paths ------------------------------------------------------------------------

StateResult<node::NodeNameLock> State::node_name_ref(SharedContext context, uint32_t id) {
  auto loading = block_with_nametable(node_block_index(id), std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  auto name = (*loaded)->node_name_ref(node_slot(id));
  if (!name) co_return std::unexpected(forward_error_any<StateErrors>(std::move(name).error(), "Node name"));
  co_return std::move(*name);
}

// Differs from node_name_ref in that the name may be absent without an error: the empty optional
// tells the caller to pass over this node.
StateResult<std::optional<node::NodeNameLock>> State::node_name_ref_or_skip(SharedContext context, uint32_t id) {
  auto loading = block_with_nametable(node_block_index(id), std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  auto name = (*loaded)->node_name_ref_or_skip(node_slot(id), id);
  if (!name) co_return std::unexpected(forward_error_any<StateErrors>(std::move(name).error(), "Node name"));
  co_return std::move(*name);
}

StateResult<std::optional<std::pair<Node, node::NodeNameLock>>> State::node_and_name_or_skip(SharedContext context,
                                                                                             uint32_t id) {
  using Found = std::optional<std::pair<Node, node::NodeNameLock>>;
  auto loading = block_with_nametable(node_block_index(id), std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // Record and name are taken from the same loaded block, which saves the second load that
  // separate calls would need.
  const Node record = (*loaded)->node(node_slot(id));
  auto name = (*loaded)->node_name_ref_or_skip(node_slot(id), id);
  if (!name) co_return std::unexpected(forward_error_any<StateErrors>(std::move(name).error(), "Node name"));
  if (!*name) co_return Found();
  co_return Found(std::pair<Node, node::NodeNameLock>(record, std::move(**name)));
}

StateResult<std::optional<std::string>> State::node_name_clone_or_skip(SharedContext context, uint32_t id) {
  auto naming = node_name_ref_or_skip(std::move(context), id);
  auto named = co_await std::move(naming);
  if (!named) co_return std::unexpected(std::move(named).error());
  if (!*named) co_return std::optional<std::string>();
  // Copies the text, so the name lock ends with this call and is not handed to the caller.
  co_return (*named)->to_string();
}

// Builds the path in two passes: up the parent links to collect ids, then back down to add the
// names. For node 7 in directory 4 below ancestor 0 the chain is 7, 4 and the names are pushed for
// 4, then 7. If id is the ancestor, the path is empty but present; if the walk ends without
// meeting the ancestor, the optional is empty.
StateResult<std::optional<util::path::RelativePathBuf>> State::path_from_ancestor(SharedContext context, uint32_t id,
                                                                                  uint32_t ancestor) {
  using Found = std::optional<util::path::RelativePathBuf>;
  std::vector<uint32_t> chain;
  // A loop of parent links in damaged data ends here instead of running forever.
  auto guard = node::SiblingCycleGuard::for_parent(ancestor);
  for (uint32_t cursor = id; cursor != ancestor;) {
    // The loop condition is tested first, so with ancestor 0 the root ends the walk normally; here
    // it means the top was reached without passing the ancestor.
    if (cursor == 0 || cursor == NO_NODE) co_return Found();
    if (auto cycle = guard.observe(cursor)) co_return std::unexpected(hierarchy(cursor, ancestor, cursor));
    chain.push_back(cursor);
    auto reading = node(context, cursor);
    auto record = co_await std::move(reading);
    if (!record) co_return std::unexpected(std::move(record).error());
    cursor = record->parent;
  }
  util::path::RelativePathBuf path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto naming = node_name_ref(context, *it);
    auto name = co_await std::move(naming);
    if (!name) co_return std::unexpected(std::move(name).error());
    path.push(name->text());
  }
  co_return Found(std::move(path));
}

// Keeps two results apart that callers need to distinguish: an empty optional for a node outside
// the ancestor, and a root path for the ancestor itself.
StateResult<std::optional<util::path::RelativePath>> State::node_path_below(SharedContext context, uint32_t id,
                                                                            uint32_t ancestor) {
  auto walking = path_from_ancestor(std::move(context), id, ancestor);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  if (!*walked) co_return std::optional<util::path::RelativePath>();
  co_return std::move(**walked).freeze();
}

StateResult<std::string> State::node_path(SharedContext context, uint32_t id) {
  auto walking = path_from_ancestor(std::move(context), id, 0);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  // The empty string thus stands both for the root and for a node whose parents do not lead to it.
  if (!*walked) co_return std::string();
  co_return std::string((*walked)->as_str());
}

// Writes the child chain of a directory as text for messages, such as "12 -> 9 -> 3". It returns
// no error: unreadable nodes appear as words in the text, so it can be used on damaged data.
boost::asio::awaitable<std::string> format_parent_child_chain(SharedState state, SharedContext context,
                                                              uint32_t directory) {
  constexpr size_t kShown = 64;
  auto reading = state->node(context, directory);
  auto dir = co_await std::move(reading);
  if (!dir) co_return std::string("<parent block unreadable>");
  uint32_t cursor = dir->child;
  if (!node::names_node(cursor)) co_return std::string("<empty>");
  std::string out;
  // There is no cycle guard here; the limit of 64 ids is what ends a chain that loops.
  for (size_t written = 0; node::names_node(cursor); ++written) {
    if (written == kShown) {
      out += " -> \u2026(truncated)";
      break;
    }
    if (written != 0) out += " -> ";
    out += std::to_string(cursor);
    auto child_reading = state->node(context, cursor);
    auto child = co_await std::move(child_reading);
    if (!child) {
      out += " -> <unreadable>";
      break;
    }
    cursor = child->sibling;
  }
  co_return out;
}

// --- cursor and mapping ------------------------------------------------------------------------

StateResult<BlockCursor> BlockCursor::open(SharedState state, SharedContext context, uint32_t id) {
  // Loads the first block at once, so an unreadable start shows up here and not at the first node
  // call.
  if (id == NO_NODE) co_return std::unexpected(StateErrors::internal("Invalid node"));
  BlockCursor cursor(state, context);
  auto loading = state->block(node_block_index(id), context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  cursor.block_ = std::move(*loaded);
  cursor.index_ = node_block_index(id);
  co_return cursor;
}

// Reads a node through the one block the cursor holds and loads another only when the id lies
// elsewhere, which suits walks over neighbouring ids. The call changes the held block, so a cursor
// must not serve two overlapping calls.
StateResult<Node> BlockCursor::node(uint32_t id) {
  if (id == NO_NODE) co_return std::unexpected(StateErrors::internal("Invalid node"));
  if (!block_ || index_ != node_block_index(id)) {
    auto loading = state_->block(node_block_index(id), context_);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    // Block and index are replaced together and only after a successful load; after an error the
    // cursor still holds its earlier block.
    block_ = std::move(*loaded);
    index_ = node_block_index(id);
  }
  co_return block_->node(node_slot(id));
}

// Maps the empty path to node 0, the root of the State.
NodeMapping NodeMapping::root(SharedContext repository, SharedState state) {
  return NodeMapping{std::move(repository), std::move(state), util::path::RelativePath(), 0};
}

// Takes the mapping's own path off the given one and resolves the rest from the mapped node: with
// a mapping at "a", the path "a/b/c" is looked up as "b/c". A path outside the mapping and a
// failed lookup both give a default NodeLink, so the caller cannot tell them apart.
boost::asio::awaitable<NodeLink> NodeMapping::node_at(util::path::RelativePath at) const {
  auto below = at.below(path);
  if (!below) co_return NodeLink{};
  auto resolving = state->find_relative(repository, std::string(*below), node);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return NodeLink{};
  co_return resolved->first;
}

std::string NodeMapping::debug_string() const {
  // A mapping without a repository or State prints None in its place instead of following a null
  // pointer.
  return fmt::format("NodeMapping {{ repository: {}, state: {}, path: \"{}\", node: {} }}",
                     repository ? repository->repository_id.to_string() : std::string("None"),
                     state ? state->revision().to_string() : std::string("None"), std::string(path.as_str()), node);
}

}  // namespace vorn_revision::state

namespace vorn_revision::node {

// Returns the context and State a link's node id belongs to. The given pair is reused when the
// link names the same repository and revision, or no node at all, which saves a load; the same
// repository at another revision is opened anew.
boost::asio::awaitable<std::expected<NodeLink::Resolved, StateErrors>> NodeLink::resolve(
    NodeLink link, repository::context::SharedContext context, std::shared_ptr<state::State> state) {
  if (link.node == NO_NODE || (link.repository == context->repository_id && link.revision == state->revision())) {
    co_return Resolved(std::move(context), std::move(state));
  }
  auto opening = open(link, std::move(context));
  co_return co_await std::move(opening);
}

boost::asio::awaitable<std::expected<NodeLink::Resolved, StateErrors>> NodeLink::open(
    NodeLink link, repository::context::SharedContext context) {
  // The linked context comes first, since the State has to be loaded through it and not through
  // the caller's repository.
  auto deriving = context->to_link_context(link.repository);
  auto linked = co_await std::move(deriving);
  auto loading = state::State::deserialize(linked, link.revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // Both are returned together, as later reads of the node need the context that goes with this
  // State.
  co_return Resolved(std::move(linked), std::move(*loaded));
}

}  // namespace vorn_revision::node
