// The commit's steps on the staged tree itself: pruning working-copy-only
// content before the file phase, the discards of staged deletes after it,
// the bottom-up directory rehash and the weaving of per-file history.
#include <fmt/format.h>

#include <cstring>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/commit/commit_internal.h"
#include "vorn-revision/src/link/link.h"
#include "vorn-revision/src/node/hash.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/discard.h"

namespace vorn_revision::commit {

namespace {

namespace pa = platform::async;
using node::Node;
using node::NodeFlags;
using vorn_base::log::Level;

constexpr char kStateBlockFailed[] = "Failed deserializing state block";

// Gives the digits without a prefix; the log formats add the 0x themselves.
std::string hex16(uint16_t v) { return fmt::format("{:x}", v); }

}  // namespace

// --- dirty pruning ---------------------------------------------------------------------------

namespace {

// One frame of the walk in prune_dirty_for_commit: a node being visited, the child to look at
// next, and the children found removable so far. Keeping frames in a vector avoids recursion on
// deep trees.
struct PruneLevel {
  std::vector<uint32_t> pruned;
  uint32_t node = 0;
  // NO_NODE means that no child is left and the node can be finished.
  uint32_t next_child = node::NO_NODE;

  // For links, child does not name a node of this state: restore_committed_link_pin uses it as a
  // node in the linked one. Following it here would walk unrelated ids, so files and links start
  // with no children.
  static PruneLevel make(uint32_t id, const Node& n) {
    PruneLevel level;
    level.node = id;
    level.next_child = (n.is_file() || n.is_link()) ? node::NO_NODE : n.child;
    return level;
  }
};

// An unstaged dirty link goes back to the committed revision of the State it points at.
CommitResult<void> restore_committed_link_pin(SharedState state, SharedContext repository, uint32_t id, Node n) {
  vorn_base::types::Partition linked;
  std::memcpy(linked.bytes.data(), n.address.context.bytes.data(), linked.bytes.size());
  // A link node packs its target into ordinary fields: the linked repository in the address
  // context, the pinned revision in the address hash and the node inside the linked state in
  // child.
  node::NodeLink view;
  view.node = n.child;
  view.repository = linked;
  view.revision = n.address.hash;
  auto opening = node::NodeLink::open(view, repository);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), "Failed to deserialize dirty linked state"));
  const Hash committed = opened->second->committed_revision();
  // The pin already names a committed revision, so there is nothing to restore.
  if (committed == n.address.hash) co_return std::expected<void, CommitError>{};
  // The link's entry is looked up for its branch, which is passed on unchanged so that only the
  // pinned revision differs afterwards.
  auto finding = state->link_find(repository, linked, id);
  auto entry = co_await std::move(finding);
  if (!entry) co_return std::unexpected(fwd(std::move(entry).error(), "Failed to find link"));
  auto pinning = link::update_link_pin_by_node(state, repository, id, committed, linked, entry->branch);
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return std::unexpected(fwd(std::move(pinned).error(), "Failed to restore committed link pin"));
  co_return std::expected<void, CommitError>{};
}

// The per-node step when a level is finished: true when the parent removes it.
CommitResult<bool> prune_dirty_leave(SharedState state, SharedContext repository, PruneLevel level) {
  // Children are removed only after the walk has passed them all. Discarding one earlier could
  // change the sibling links the walk still follows.
  for (uint32_t id : level.pruned) {
    auto discarding = state::node_discard_patch(state, repository, id);
    auto discarded = co_await std::move(discarding);
    if (!discarded) co_return std::unexpected(fwd(std::move(discarded).error(), "Failed patch-discarding dirty node"));
  }
  // Read after the discards, since they may have changed this node; the copy from the way down
  // would be out of date.
  auto reading = state->node(repository, level.node);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), kStateBlockFailed));
  const Node n = *read;
  const bool root = level.node == 0;
  // Tests three bits at once: 0x40 and 0x08 must be set and 0x10 clear. Flags 0x4A qualify,
  // because 0x4A & 0x58 is 0x48; flags 0x58 do not. Such a node is handed to the parent for
  // removal. The root is exempt, as it has no parent.
  if (!root && (n.flags & 0x58) == 0x48) co_return true;
  const bool staged = (n.flags & NodeFlags::Staged) != 0;
  if ((n.flags & NodeFlags::Dirty) != 0) {
    // A staged link keeps its new pin, because that pin is what is being committed. An unstaged
    // one returns to the committed revision before its flags are cleared.
    if (n.is_link() && !staged) {
      auto restoring = restore_committed_link_pin(state, repository, level.node, n);
      auto restored = co_await std::move(restoring);
      if (!restored) co_return std::unexpected(std::move(restored).error());
    }
    auto clearing = state->node_update(repository, level.node, [staged](Node& m) {
      // A staged node loses just bit 0x0008, so that what was staged about it survives. Otherwise
      // bits 3 to 9 are all cleared: 0x0248 becomes 0, while the same value on a staged node would
      // become 0x0240.
      m.flags = staged ? static_cast<uint16_t>(m.flags & 0xFFF7) : static_cast<uint16_t>(m.flags & 0xFC07);
    });
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(fwd(std::move(cleared).error(), kStateBlockFailed));
  }
  // A staged directory is kept even if it is empty.
  if (staged) co_return false;
  auto again = state->node(repository, level.node);
  auto now = co_await std::move(again);
  if (!now) co_return std::unexpected(fwd(std::move(now).error(), kStateBlockFailed));
  // An unstaged directory with no child left is removed as well, and this carries upwards: when
  // pruning empties b inside a, b goes, and if a is dirty and now empty it follows. The root stays
  // even when empty.
  co_return now->is_directory() && !node::names_node(now->child) && !root;
}

}  // namespace

// Walks the tree depth first and finishes children before their parent. Only children flagged
// Dirty are entered, so a dirty node is reached only if the directories above it are flagged too;
// in return, clean subtrees cost one node read each.
CommitResult<void> prune_dirty_for_commit(SharedState state, SharedContext repository) {
  auto rooting = state->node(repository, 0);
  auto root = co_await std::move(rooting);
  if (!root) co_return std::unexpected(fwd(std::move(root).error(), kStateBlockFailed));
  std::vector<PruneLevel> stack;
  stack.push_back(PruneLevel::make(0, *root));
  while (!stack.empty()) {
    const uint32_t next = stack.back().next_child;
    if (node::names_node(next)) {
      auto reading = state->node(repository, next);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(fwd(std::move(read).error(), kStateBlockFailed));
      // The parent moves on to the sibling before the child is pushed. Afterwards back() is the
      // child's frame, and push_back may have moved the frames in memory.
      stack.back().next_child = read->sibling;
      if ((read->flags & NodeFlags::Dirty) != 0) stack.push_back(PruneLevel::make(next, *read));
      continue;
    }
    PruneLevel level = std::move(stack.back());
    stack.pop_back();
    // Saved here because level is moved into the call below, and the id is still needed to tell
    // the parent.
    const uint32_t id = level.node;
    auto leaving = prune_dirty_leave(state, repository, std::move(level));
    auto left = co_await std::move(leaving);
    if (!left) co_return std::unexpected(std::move(left).error());
    // The removal is only noted in the parent's frame; prune_dirty_leave carries it out when the
    // parent itself is finished.
    if (*left && !stack.empty()) stack.back().pruned.push_back(id);
  }
  co_return std::expected<void, CommitError>{};
}

// --- discards ----------------------------------------------------------------------------------

CommitResult<void> collect_discard_subnodes(SharedContext repository, SharedState state, uint32_t directory,
                                            SharedDelta delta, std::shared_ptr<IdList> subnodes, SharedStats stats) {
  // Gathers all nodes below a deleted directory without freeing them; commit_discard_subnodes does
  // that later from the list filled here. The directory itself is not added. The pending list
  // replaces recursion.
  std::vector<uint32_t> pending{directory};
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    auto listing = state->node_children(repository, parent);
    auto children = co_await std::move(listing);
    // The deleted directory's own children are read as the walk reads
    // blocks; what fails further down fails the discard of a child.
    if (!children) {
      co_return std::unexpected(fwd(std::move(children).error(), parent == directory
                                                                     ? kStateBlockFailed
                                                                     : "Failed discarding node staged for delete"));
    }
    for (uint32_t child : *children) {
      auto reading = state->node(repository, child);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(fwd(std::move(read).error(), "Failed discarding node staged for delete"));
      // The child goes in with the flags it has now. delta_action reads the action from them, so
      // the child is recorded as Delete only if it carries StagedDelete itself.
      delta->add(child, read->flags);
      subnodes->push(child);
      (read->is_file() ? stats->files_seen : stats->directories_seen).fetch_add(1);
      // Links are listed and counted but not entered, since their content belongs to another
      // state.
      if (read->is_directory()) pending.push_back(child);
    }
  }
  co_return std::expected<void, CommitError>{};
}

CommitResult<void> commit_discard_subnodes(SharedContext repository, SharedState state,
                                           std::shared_ptr<IdList> subnodes, SharedStats stats) {
  // A failure does not stop the loop: the other slots are still freed, and the last error is
  // reported at the end. commit_discard, in contrast, stops at its first error.
  std::optional<CommitError> last;
  for (uint32_t id : subnodes->copy()) {
    // The node must be read before its slot is freed, because its type decides which counters are
    // raised.
    auto reading = state->node(repository, id);
    auto read = co_await std::move(reading);
    if (!read) {
      last = fwd(std::move(read).error(), "Failed discarding node staged for delete");
      continue;
    }
    auto freeing = state->node_discard_slot(repository, id);
    auto freed = co_await std::move(freeing);
    if (!freed) {
      last = fwd(std::move(freed).error(), "Failed discarding node staged for delete");
      continue;
    }
    if (read->is_file()) {
      stats->files_done.fetch_add(1);
      stats->files_deleted.fetch_add(1);
    } else {
      stats->directories_done.fetch_add(1);
      stats->directories_deleted.fetch_add(1);
    }
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::expected<void, CommitError>{};
}

CommitResult<void> commit_discard(SharedContext repository, SharedState state, SharedDelta delta,
                                  std::shared_ptr<IdList> deletions, SharedStats stats) {
  // Works through the nodes that were deleted themselves. An error ends the loop at once, and
  // nodes handled before it stay discarded in this in-memory state.
  const auto ids = deletions->copy();
  if (ids.empty()) co_return std::expected<void, CommitError>{};
  VORN_LOG(Level::Detail, kLogTarget, "Committing patched deletions of {} nodes", ids.size());
  for (uint32_t id : ids) {
    auto reading = state->node(repository, id);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(fwd(std::move(read).error(), "Failed discarding node staged for delete"));
    auto discarding = state::node_discard_patch(state, repository, id);
    auto discarded = co_await std::move(discarding);
    if (!discarded) {
      co_return std::unexpected(fwd(std::move(discarded).error(), "Failed discarding node staged for delete"));
    }
    // Recorded only after the discard succeeded, using the copy read before it, so that flags and
    // type are those the node had while it existed.
    delta->add(id, read->flags);
    if (read->is_file()) {
      stats->files_done.fetch_add(1);
      stats->files_deleted.fetch_add(1);
    } else {
      stats->directories_done.fetch_add(1);
      stats->directories_deleted.fetch_add(1);
    }
  }
  co_return std::expected<void, CommitError>{};
}

// --- the directory rehash -------------------------------------------------------------------

namespace {

using Rehashed = std::expected<std::pair<size_t, node::NodeHashData>, CommitError>;

// Runs as a task for one subdirectory. The index travels with the result because tasks finish in
// no fixed order and the parent must fill the matching entry. The node is read again since
// rehash_directory has just changed its hash and size.
boost::asio::awaitable<Rehashed> rehash_directory_recurse(SharedContext repository, SharedState state, uint32_t id,
                                                          size_t index) {
  auto rehashing = rehash_directory(repository, state, id);
  auto rehashed = co_await std::move(rehashing);
  if (!rehashed) co_return std::unexpected(std::move(rehashed).error());
  auto reading = state->node(repository, id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), kStateBlockFailed));
  co_return std::pair<size_t, node::NodeHashData>(index, node::NodeHashData::from_node(*read));
}

}  // namespace

// Computes a directory's hash and size from its children, with subdirectories done first in
// parallel. It expects deletes to be discarded and files committed already, and fails if a child
// shows otherwise.
CommitResult<void> rehash_directory(SharedContext repository, SharedState state, uint32_t node_id) {
  auto reading = state->node(repository, node_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fwd(std::move(read).error(), kStateBlockFailed));
  // An unstaged directory keeps its stored hash, and its subtree is not visited. So a change below
  // is picked up only if the directories above it are staged. The root is always rehashed.
  if (node_id != 0 && (read->flags & NodeFlags::Staged) == 0) co_return std::expected<void, CommitError>{};

  auto opening = state::StateNodeChildrenWithNameIterator::create(state, repository, node_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(fwd(std::move(opened).error(), kStateBlockFailed));
  auto children = std::move(*opened);
  std::vector<node::ChildHashData> entries;
  std::vector<uint8_t> names;
  uint64_t total = 0;
  pa::JoinSet<Rehashed> tasks;
  std::optional<CommitError> first;
  for (;;) {
    // All names share one buffer, and each entry holds its start and end in it. Children "a" and
    // "bc" give 0 to 1 and 1 to 3. Offsets stay valid when the buffer grows, where pointers would
    // not.
    const size_t name_start = names.size();
    // The stored bytes, whatever the name rules make of them: every child is hashed.
    auto stepping = children.next_with_name_bytes(names);
    auto step = co_await std::move(stepping);
    if (!step) {
      first = fwd(std::move(step).error(), kStateBlockFailed);
      break;
    }
    if (!*step) break;
    const uint32_t id = (*step)->first;
    const Node n = (*step)->second;
    // Checked on the total length of all names so far, not on a single name.
    if (names.size() > 0xFFFFFFFFull) {
      first = CommitError::internal("Names of a directory's children exceed 4 GiB");
      break;
    }
    node::ChildHashData entry;
    entry.data = node::NodeHashData::from_node(n);
    entry.name_start = name_start;
    entry.name_end = names.size();
    // commit_discard must have removed these nodes by now. Hashing one would put a deleted entry
    // into the new revision.
    if (NodeFlags{n.flags}.contains(NodeFlags::StagedDelete)) {
      auto naming = path_for_message(repository, state, id);
      const std::string path = co_await std::move(naming);
      VORN_LOG(Level::Warn, kLogTarget, "Encountered deleted node {} when rehashing directory node {}: {}", id, node_id,
               path);
      first = CommitError::internal("Deleted node remains after nodes were committed");
      break;
    }
    // prune_dirty_for_commit should have left none of these. Unstaged changes must not get into
    // the committed hash.
    if ((n.flags & NodeFlags::Dirty) != 0) {
      auto naming = path_for_message(repository, state, id);
      const std::string path = co_await std::move(naming);
      VORN_LOG(Level::Detail, kLogTarget, "Node {} {} dirty flags not cleared 0x{} address {}", id, path,
               hex16(n.flags), n.address.hash.to_string());
      first = CommitError::internal("Dirty node remain after nodes were committed");
      break;
    }
    if (n.is_directory()) {
      // The entry takes its place now so that the order of children is kept, but its hash is still
      // the old one. The directory's size is added when its task is joined, not here, as it may
      // change too.
      entries.push_back(entry);
      tasks.spawn(vorn_base::runtime::core_runtime(),
                  rehash_directory_recurse(repository, state, id, entries.size() - 1), pa::Locals::current());
      continue;
    }
    // Subdirectories were handled above and may still be staged, so this concerns files and links.
    // A staged flag here means the file phase did not finish the node.
    if ((n.flags & NodeFlags::Staged) != 0) {
      auto naming = path_for_message(repository, state, id);
      const std::string path = co_await std::move(naming);
      VORN_LOG(Level::Detail, kLogTarget, "Node {} {} staged flags not cleared 0x{} address {}", id, path,
               hex16(n.flags), n.address.hash.to_string());
      first = CommitError::internal("Staged node remain after nodes were committed");
      break;
    }
    if (n.is_link()) {
      VORN_LOG(Level::Detail, kLogTarget, "Rehashing encountered link node {}, address {}", id,
               n.address.hash.to_string());
    } else if (n.address.hash.is_zero() && n.size != 0) {
      // A zero hash is accepted for an empty file but not for one with content: size 0 passes,
      // size 12 fails.
      first = CommitError::internal("Node with zero hash remain after nodes were committed");
      break;
    }
    total += n.size;
    entries.push_back(entry);
  }
  bool abnormal = false;
  // Tasks are joined even when an error is already known, so none started here is left working on
  // the state after this function returns normally.
  while (!tasks.empty()) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    // The result has three layers: whether there was a task to join, whether that task ended
    // normally, and what the rehash itself answered.
    if (!joined) break;
    if (!*joined) {
      abnormal = true;
      continue;
    }
    if (!**joined) {
      // The first error is kept; one found while listing the children takes precedence over those
      // of the tasks.
      if (!first) first = std::move(**joined).error();
      continue;
    }
    const auto& [index, data] = ***joined;
    total += data.size;
    entries[index].data = data;
  }
  // A concrete error is preferred over the general message for a task that ended abnormally.
  if (first) co_return std::unexpected(std::move(*first));
  if (abnormal) co_return std::unexpected(CommitError::internal("Recursion task failed"));

  // Possible only now: until the last task is joined, some entries still hold the old hash of a
  // subdirectory.
  const Hash digest = node::directory_hash(entries, names);
  auto writing = state->node_update(repository, node_id, [digest, total](Node& m) {
    m.address.hash = digest;
    m.size = total;
    // Keeps bit 15 and the lowest four bits and clears bits 4 to 14: 0x8251 becomes 0x8001. Hash,
    // size and flags change in one update, so they stay consistent with each other.
    m.flags = static_cast<uint16_t>(m.flags & 0x800F);
  });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(fwd(std::move(written).error(), kStateBlockFailed));
  co_return std::expected<void, CommitError>{};
}

// --- history weaving -----------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::optional<uint32_t>, errors::StateErrors>> node_at_path(
    SharedContext repository, SharedState state, std::string path) {
  using Found = std::optional<uint32_t>;
  // There are three outcomes: a node id, an empty optional when the path names no usable node, or
  // an error when the lookup itself failed.
  auto finding = state->find_node_link(repository, std::move(path));
  auto found = co_await std::move(finding);
  if (!found) {
    // A missing path is an ordinary answer here, since files come and go between revisions.
    if (found.error().is<leaf::NodeNotFound>()) co_return Found();
    co_return std::unexpected(std::move(found).error());
  }
  if (found->node == 0 || found->node == node::NO_NODE) co_return Found();
  // The path may lead through a link into another repository or revision. An id from there would
  // point at an unrelated node in this state, so it counts as not found.
  if (found->repository != repository->repository_id || found->revision != state->revision()) co_return Found();
  co_return Found(found->node);
}

// Meant for log lines: a failed lookup gives an empty string, so it cannot hide the problem being
// reported.
boost::asio::awaitable<std::string> path_for_message(SharedContext repository, SharedState state, uint32_t id) {
  auto naming = state->node_path(repository, id);
  auto named = co_await std::move(naming);
  co_return named ? *named : std::string();
}

namespace {

// The fields of one 12-byte record as written by delta_record; bytes 4 to 7 are not kept.
struct DeltaRecord {
  uint32_t node_id = 0;
  uint16_t action = 0;
  uint16_t change_bits = 0;
};

std::vector<DeltaRecord> parse_delta(std::span<const uint8_t> bytes) {
  std::vector<DeltaRecord> out;
  // Only whole records are read; a shorter rest is ignored, so 30 bytes yield 2 records. An empty
  // block yields none.
  for (size_t at = 0; at + 12 <= bytes.size(); at += 12) {
    DeltaRecord r;
    std::memcpy(&r.node_id, bytes.data() + at, 4);
    std::memcpy(&r.action, bytes.data() + at + 8, 2);
    std::memcpy(&r.change_bits, bytes.data() + at + 10, 2);
    out.push_back(r);
  }
  return out;
}

constexpr uint16_t kDelete = static_cast<uint16_t>(change::FileAction::Delete);

// Writes one record under its block's lock; the block registers itself once.
template <class Change>
void write_record(const SharedState& state, const state::FileMetadataHandle& block, uint32_t id, Change change) {
  // Remembered before the write, since afterwards the block may count as modified and the state
  // would not be told of it.
  const bool was_modified = block->modified();
  {
    auto writer = block->writer();
    // A node id holds two parts: the low 9 bits are the slot in a block of 512 nodes, the rest is
    // the block number. Id 1500 is slot 476 of block 2.
    change(writer.node(id & 0x1FF));
  }
  if (!was_modified) state->block_file_metadata_modified(block, id >> 9);
  state->mark_dirty();
}

// Fills slot 0 with the change made in the first parent and clears slot 1. Since this wipes the
// second parent's slot, the first parent must be woven before the second. The id parameter belongs
// to this state and d.node_id to the parent; the two can differ after a merge.
void record_first_parent_change(const SharedState& state, const state::FileMetadataHandle& block, uint32_t id,
                                const Hash& parent, const DeltaRecord& d) {
  write_record(state, block, id, [&](node::NodeFileMetadata& m) {
    m.revision[0] = parent;
    m.revision[1] = Hash::zero();
    m.node[0] = d.node_id;
    m.node[1] = 0;
    m.action[0] = d.action;
    m.action[1] = 0;
    m.flags[0] = d.change_bits;
    m.flags[1] = 0;
  });
}

boost::asio::awaitable<std::expected<std::optional<uint32_t>, CommitError>> find_counterpart_node(
    SharedContext repository, SharedState from, SharedState to, uint32_t id, uint32_t to_blocks) {
  using Found = std::optional<uint32_t>;
  // Tries the same id in the other state first, which saves a path lookup. The block count keeps
  // the read inside that tree: with 2 blocks, ids up to 1023 are tried and 1024 goes straight to
  // the path.
  if ((id >> 9) < to_blocks) {
    auto reading_from = from->node(repository, id);
    auto a = co_await std::move(reading_from);
    if (!a) co_return std::unexpected(fwd(std::move(a).error(), "Failed reading node when weaving history"));
    auto reading_to = to->node(repository, id);
    auto b = co_await std::move(reading_to);
    if (!b)
      co_return std::unexpected(fwd(std::move(b).error(), "Failed reading counterpart node when weaving history"));
    // Ids can be reused for different files, so the contexts must match as well. A zero context
    // identifies nothing, and two of them would compare equal, so it is ruled out.
    if (a->is_file() && b->is_file() && a->address.context == b->address.context && !a->address.context.is_zero()) {
      co_return Found(id);
    }
  }
  // The fallback: the file that has the same path in the other state, or an empty result if there
  // is none.
  auto naming = from->node_path(repository, id);
  auto path = co_await std::move(naming);
  if (!path)
    co_return std::unexpected(fwd(std::move(path).error(), "Failed constructing node path when weaving history"));
  auto finding = node_at_path(repository, to, *path);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(fwd(std::move(found).error(), "Failed locating node when weaving history"));
  co_return *found;
}

CommitResult<uint32_t> weave_first_parent_counterparts(SharedContext repository, SharedState state, SharedState parent,
                                                       std::vector<DeltaRecord> records) {
  auto own_tree = state->tree(repository);
  auto own = co_await std::move(own_tree);
  if (!own) co_return std::unexpected(fwd(std::move(own).error(), "Failed reading tree when weaving history"));
  auto parent_tree = parent->tree(repository);
  auto theirs = co_await std::move(parent_tree);
  if (!theirs)
    co_return std::unexpected(fwd(std::move(theirs).error(), "Failed reading parent tree when weaving history"));
  auto own_delta_reading = state->delta_block(repository);
  auto own_delta = co_await std::move(own_delta_reading);
  if (!own_delta) {
    co_return std::unexpected(
        fwd(std::move(own_delta).error(), "Failed deserializing state delta block when weaving history"));
  }
  // Counts records written, so a file handled by both loops below counts twice.
  uint32_t written = 0;
  for (const DeltaRecord& d : parse_delta(own_delta->span())) {
    // The first loop takes files this commit merged and gives them the history the first parent
    // already had for them. Deleted files have no node left to write to.
    if ((d.change_bits & 0x2) == 0 || d.action == kDelete) continue;
    auto finding = find_counterpart_node(repository, state, parent, d.node_id, theirs->block_count);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    // The file does not exist in the first parent, so its record stays as it is.
    if (!*found) continue;
    auto their_loading = parent->block_file_metadata(**found >> 9, repository);
    auto their_block = co_await std::move(their_loading);
    if (!their_block) {
      co_return std::unexpected(fwd(std::move(their_block).error(), "Failed deserializing parent file metadata block"));
    }
    const node::NodeFileMetadata source = (*their_block)->node(**found & 0x1FF);
    auto own_loading = state->block_file_metadata(d.node_id >> 9, repository);
    auto own_block = co_await std::move(own_loading);
    if (!own_block)
      co_return std::unexpected(fwd(std::move(own_block).error(), "Failed deserializing file metadata block"));
    // Copies slot 0 alone; what slot 1 holds about the other parent is left in place.
    write_record(state, *own_block, d.node_id, [&](node::NodeFileMetadata& m) {
      m.revision[0] = source.revision[0];
      m.node[0] = source.node[0];
      m.action[0] = source.action[0];
      m.flags[0] = source.flags[0];
    });
    ++written;
  }
  const Hash parent_revision = parent->revision();
  // The second loop goes the other way, from files changed in the parent to this state, hence the
  // own block count as limit. It must run second: for a file the parent itself changed, a direct
  // reference to the parent replaces the older one copied above.
  for (const DeltaRecord& d : records) {
    if (d.action == kDelete) continue;
    auto finding = find_counterpart_node(repository, parent, state, d.node_id, own->block_count);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (!*found) continue;
    auto loading = state->block_file_metadata(**found >> 9, repository);
    auto block = co_await std::move(loading);
    if (!block) co_return std::unexpected(fwd(std::move(block).error(), "Failed deserializing file metadata block"));
    record_first_parent_change(state, *block, **found, parent_revision, d);
    ++written;
  }
  co_return written;
}

}  // namespace

CommitResult<void> weave_history(SharedContext repository, SharedState state, bool match_counterparts) {
  // Either parent may be zero: a first revision has none, an ordinary commit one and a merge two.
  // The state's own delta block is read during a merge, so it must be stored before this runs.
  const auto [first, second] = state->parents();
  uint32_t stored = 0;
  uint64_t highest = 0;
  if (!first.is_zero()) {
    VORN_LOG(Level::Detail, kLogTarget, "Weave branch history");
    auto loading = state::State::deserialize(repository, first);
    auto parent = co_await std::move(loading);
    if (!parent) {
      co_return std::unexpected(
          fwd(std::move(parent).error(),
              fmt::format("Failed deserializing parent state {} when weaving history", first.to_string())));
    }
    highest = std::max(highest, (*parent)->revision_number());
    auto delta_reading = (*parent)->delta_block(repository);
    auto delta = co_await std::move(delta_reading);
    if (!delta && !lost_record(delta.error())) {
      co_return std::unexpected(
          fwd(std::move(delta).error(), "Failed deserializing parent state delta block when weaving history"));
    }
    // A lost delta block costs the files' links to their parent versions,
    // not the commit.
    if (!delta)
      VORN_LOG(Level::Warn, kLogTarget, "The delta block of parent {} does not read ({}); its history is not woven in",
               first.to_string(), delta.error().to_string());
    // With a lost block the list is empty and the steps below run without entries from the parent.
    std::vector<DeltaRecord> records = delta ? parse_delta(delta->span()) : std::vector<DeltaRecord>{};
    VORN_LOG(Level::Detail, kLogTarget, "Weaving {} delta entries", records.size());
    // After a merge built on the other side, node ids of the first parent may not fit this state,
    // so files are matched. Otherwise the loop below uses d.node_id directly for both.
    if (match_counterparts) {
      auto weaving = weave_first_parent_counterparts(repository, state, *parent, std::move(records));
      auto woven = co_await std::move(weaving);
      if (!woven) co_return std::unexpected(std::move(woven).error());
      stored += *woven;
    } else {
      for (const DeltaRecord& d : records) {
        if (d.action == kDelete) continue;
        auto block_loading = state->block_file_metadata(d.node_id >> 9, repository);
        auto block = co_await std::move(block_loading);
        if (!block)
          co_return std::unexpected(fwd(std::move(block).error(), "Failed deserializing file metadata block"));
        record_first_parent_change(state, *block, d.node_id, first, d);
        ++stored;
      }
    }
  }
  if (!second.is_zero()) {
    VORN_LOG(Level::Detail, kLogTarget, "Weave merge history");
    auto loading = state::State::deserialize(repository, second);
    auto other = co_await std::move(loading);
    if (!other) {
      co_return std::unexpected(
          fwd(std::move(other).error(),
              fmt::format("Failed deserializing parent state {} when weaving history", second.to_string())));
    }
    highest = std::max(highest, (*other)->revision_number());
    auto own_reading = state->delta_block(repository);
    auto own = co_await std::move(own_reading);
    if (!own)
      co_return std::unexpected(
          fwd(std::move(own).error(), "Failed deserializing parent state delta block when weaving history"));
    for (const DeltaRecord& d : parse_delta(own->span())) {
      // First step for the second parent: each file merged by this commit is looked up there by
      // path to take over its history.
      if ((d.change_bits & 0x2) == 0 || d.action == kDelete) continue;
      auto naming = state->node_path(repository, d.node_id);
      auto path = co_await std::move(naming);
      if (!path)
        co_return std::unexpected(fwd(std::move(path).error(), "Failed constructing node path when weaving history"));
      auto finding = node_at_path(repository, *other, *path);
      auto found = co_await std::move(finding);
      // A failed lookup is treated like a missing file: the link to the other parent is left out
      // and the commit goes on.
      if (!found || !*found) continue;
      auto their_loading = (*other)->block_file_metadata(**found >> 9, repository);
      auto their_block = co_await std::move(their_loading);
      if (!their_block)
        co_return std::unexpected(fwd(std::move(their_block).error(), "Failed deserializing file metadata block"));
      const node::NodeFileMetadata source = (*their_block)->node(**found & 0x1FF);
      auto own_loading = state->block_file_metadata(d.node_id >> 9, repository);
      auto own_block = co_await std::move(own_loading);
      if (!own_block)
        co_return std::unexpected(fwd(std::move(own_block).error(), "Failed deserializing file metadata block"));
      write_record(state, *own_block, d.node_id, [&](node::NodeFileMetadata& m) {
        // The other side's slot 0 becomes this file's slot 1, since slot 0 here belongs to the
        // first parent.
        m.revision[1] = source.revision[0];
        m.node[1] = source.node[0];
        m.action[1] = source.action[0];
        // Adds to the bits already there and always sets the merge bit: source 0x1 on an empty
        // slot gives 0x3.
        m.flags[1] = static_cast<uint16_t>(source.flags[0] | m.flags[1] | 0x2);
      });
    }
    auto their_reading = (*other)->delta_block(repository);
    auto theirs = co_await std::move(their_reading);
    if (!theirs)
      co_return std::unexpected(
          fwd(std::move(theirs).error(), "Failed deserializing parent state delta block when weaving history"));
    const auto records = parse_delta(theirs->span());
    VORN_LOG(Level::Detail, kLogTarget, "Weaving {} delta entries", records.size());
    // Second step: files the other parent changed itself. It runs after the loop above so that a
    // direct reference to that parent replaces the older one taken over there.
    for (const DeltaRecord& d : records) {
      if (d.action == kDelete) continue;
      auto naming = (*other)->node_path(repository, d.node_id);
      auto path = co_await std::move(naming);
      // Here an unknown path, a missing file or an unreadable block skips the one record, whereas
      // the first parent's loop fails on an unreadable block.
      if (!path) continue;
      auto finding = node_at_path(repository, state, *path);
      auto found = co_await std::move(finding);
      if (!found || !*found) {
        VORN_LOG(Level::Detail, kLogTarget, "Ignore weaving history for path that does not exist in current state: {}",
                 *path);
        continue;
      }
      auto own_loading = state->block_file_metadata(**found >> 9, repository);
      auto own_block = co_await std::move(own_loading);
      if (!own_block) continue;
      write_record(state, *own_block, **found, [&](node::NodeFileMetadata& m) {
        m.revision[1] = second;
        m.node[1] = d.node_id;
        m.action[1] = d.action;
        // Marks the link as coming from a merge, whatever the parent recorded: 0x1 becomes 0x3 and
        // 0 becomes 0x2.
        m.flags[1] = static_cast<uint16_t>(d.change_bits | 0x2);
      });
      ++stored;
    }
  }
  auto command = runtime::try_execution_context();
  const bool dry_run = command && command->global_args.dry_run;
  if (stored != 0 && !dry_run) VORN_LOG(Level::Info, kLogTarget, "Stored history for {} nodes", stored);
  // One above the higher parent, so a revision's number is larger than that of both parents: 7 and
  // 12 give 13, and a commit without parents gets 1. This has to precede serialize, or the stored
  // revision would lack it.
  state->set_revision_number(highest + 1);
  co_return std::expected<void, CommitError>{};
}

}  // namespace vorn_revision::commit
