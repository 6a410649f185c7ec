// Node and file-metadata blocks of a State: loading once per index, the
// retention ring, the modified lists, the bulk pre-fetch, and the handing
// out of free node slots.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using node::NodeBlock;
using node::NodeFileMetadataBlock;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

// Limits how many load tasks block_name_addresses keeps alive; at the limit one must finish before
// the next is spawned.
constexpr size_t kPrefetchInFlight = 256;

StateErrors invalid_block_index(uint32_t index) {
  return StateErrors::internal(fmt::format("Invalid block index: {}", index));
}

// The list is a packed run of hashes, entry i starting at i * Hash::SIZE. There is no bounds check
// here, so callers first compare the index with size / Hash::SIZE.
Hash list_entry(const Bytes& list, uint32_t index) {
  return Hash::from_bytes(list.span().subspan(size_t{index} * Hash::SIZE, Hash::SIZE));
}

// Full takes both conditions: no freed slot is waiting for reuse, and the count of slots ever used
// has reached the end.
bool block_full(const node::NodeBlockData& d) { return d.free_count == 0 && d.slots_used >= node::NODE_BLOCK_SLOTS; }

// The block is not marked modified, so merely looking at an empty block gives serialization
// nothing to store.
BlockHandle empty_block(uint32_t index) {
  auto block = std::make_shared<const NodeBlock>(NodeBlock::new_zeroed());
  // Slot 0 of block 0 is the root's.
  if (index == 0) block->writer().data().slots_used = 1;
  return block;
}

}  // namespace

// Holds strong references to a limited number of blocks, each block once, compared by pointer.
// Until the limit is reached blocks are appended; after that the cursor walks round and replaces
// one entry per call.
void StateRuntime::keep_checked_file_metadata(const FileMetadataHandle& block) {
  for (const auto& held : checked_file_metadata) {
    if (held == block) return;
  }
  if (checked_file_metadata.size() < CHECKED_FILE_METADATA_LIMIT) {
    checked_file_metadata.push_back(block);
    return;
  }
  const size_t at = checked_cursor % CHECKED_FILE_METADATA_LIMIT;
  checked_file_metadata[at] = block;
  checked_cursor = at + 1;
}

// Each semaphore has a single permit, and the set is created once on first use. The byte indexes
// it unchecked, so there must be at least 256. Blocks 5 and 261 share one, as 261 & 0xff is 5.
platform::async::Semaphore& State::block_loading_permit(uint8_t low_byte) {
  std::call_once(loading_permits_once_, [this] {
    loading_permits_.reserve(BLOCK_LOADING_PERMITS);
    for (size_t i = 0; i < BLOCK_LOADING_PERMITS; ++i) loading_permits_.emplace_back(1);
  });
  return loading_permits_[low_byte];
}

// The table holds weak references. An empty result means either that the block was never loaded or
// that its last holder let it go; callers load it in both cases.
std::optional<BlockHandle> State::loaded_block(uint32_t index) const {
  std::shared_lock lock(runtime_mu_);
  if (index >= runtime_.loaded_node_blocks.size()) return std::nullopt;
  auto held = runtime_.loaded_node_blocks[index].lock();
  if (!held) return std::nullopt;
  return held;
}

std::optional<FileMetadataHandle> State::loaded_file_metadata_block(uint32_t index) const {
  std::shared_lock lock(runtime_mu_);
  if (index >= runtime_.loaded_file_metadata_blocks.size()) return std::nullopt;
  auto held = runtime_.loaded_file_metadata_blocks[index].lock();
  if (!held) return std::nullopt;
  return held;
}

// Sizes of the retention ring and the modified list, not the number of blocks in the tree.
std::pair<size_t, size_t> State::block_counts() const {
  std::shared_lock lock(runtime_mu_);
  return {runtime_.retained_node_blocks.size(), runtime_.modified_node_blocks.size()};
}

// The quick path takes no permit. A miss goes to block_deserialize, which looks again once it
// holds one.
StateResult<BlockHandle> State::block(uint32_t index, SharedContext context) {
  if (auto held = loaded_block(index)) co_return std::move(*held);
  auto loading = block_deserialize(index, std::move(context));
  co_return co_await std::move(loading);
}

// Like block, but a bad index and a failed read both become an empty result, and the error is
// lost.
boost::asio::awaitable<std::optional<BlockHandle>> State::try_block(uint32_t index, SharedContext context) {
  if (auto held = loaded_block(index)) co_return std::move(held);
  auto loading = block_deserialize(index, std::move(context));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

// The caller gets the block only once its names are loaded too; a failure in either step fails the
// call.
StateResult<BlockHandle> State::block_with_nametable(uint32_t index, SharedContext context) {
  auto loading = block(index, context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  auto naming = (*loaded)->deserialize_nametable(context);
  auto named = co_await std::move(naming);
  if (!named) co_return std::unexpected(std::move(named).error());
  co_return std::move(*loaded);
}

// The slow path: check the index against the tree, take the loading permit, look again, find the
// block's address, read it and publish it. No lock on runtime_mu_ is held across an await, so
// shared fields are copied out under short locks.
StateResult<BlockHandle> State::block_deserialize(uint32_t index, SharedContext context) {
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  const Tree tree_now = *got;
  if (index >= tree_now.block_count) co_return std::unexpected(invalid_block_index(index));

  auto acquiring = block_loading_permit(static_cast<uint8_t>(index & 0xff)).acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(internal::closed_semaphore("Failed to deserialize node block"));
  // Whoever waited for the permit may find the block already loaded by the task that held it
  // before.
  if (auto held = loaded_block(index)) co_return std::move(*held);

  // Publishes the block unless another loader won; the winner either way.
  auto publish = [&](BlockHandle block, bool from_store, bool retain) -> BlockHandle {
    std::unique_lock lock(runtime_mu_);
    auto& loaded = runtime_.loaded_node_blocks;
    // Grows in one step to the tree's count. block_count takes the table's size for a number of
    // blocks, so it must not outgrow the real one.
    if (index >= loaded.size()) loaded.resize(std::max<size_t>(runtime_.tree->block_count, index + 1));
    // At most one live object may exist per index; with two, changes made through one handle would
    // be missing from the other.
    if (auto other = loaded[index].lock()) return other;
    // Appends directly, because block_modified would lock runtime_mu_ a second time. Empty blocks
    // are left out, as there is nothing stored to rewrite.
    if (runtime_.rewrite_loaded_blocks && from_store) runtime_.modified_node_blocks.emplace_back(block, index);
    loaded[index] = block;
    // The table's reference is weak, so the ring is what keeps a recently loaded block in memory.
    // Once full, it replaces entries in turn. A replaced block stays loaded as long as somebody
    // else holds it, the modified list for instance.
    if (retain) {
      auto& ring = runtime_.retained_node_blocks;
      if (ring.size() < RETAINED_BLOCK_LIMIT) {
        ring.push_back(block);
      } else {
        const size_t at = retained_cursor_.fetch_add(1, std::memory_order_relaxed) % RETAINED_BLOCK_LIMIT;
        ring[at] = block;
      }
    }
    return block;
  };

  Bytes list;
  {
    std::shared_lock lock(runtime_mu_);
    list = runtime_.node_block_list;
  }
  // The list is read by one task at a time. It is checked before and after taking the permit,
  // since the previous holder may have supplied it.
  if (list.size() / Hash::SIZE <= index) {
    auto list_acquiring = node_block_list_permit_.acquire();
    auto list_permit = co_await std::move(list_acquiring);
    if (!list_permit) co_return std::unexpected(internal::closed_semaphore("Failed to deserialize node block"));
    {
      std::shared_lock lock(runtime_mu_);
      list = runtime_.node_block_list;
    }
    if (list.size() / Hash::SIZE <= index) {
      if (tree_now.node_block_list_hash.is_zero()) {
        // Nothing was ever stored: every block is empty and only weakly held.
        co_return publish(empty_block(index), false, false);
      }
      auto reading = read_node_block_addresses(context, tree_now.node_block_list_hash, tree_now.block_count);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read).error());
      list = std::move(*read);
      // The tree admits the index but the stored list has no entry for it. That is an error,
      // unlike an entry that exists and is zero.
      if (list.size() / Hash::SIZE <= index) co_return std::unexpected(invalid_block_index(index));
    }
  }
  const Hash address = list_entry(list, index);
  // A zero entry stands for a block without stored content. It becomes an empty block and, unlike
  // the case without any list, goes into the ring.
  if (address.is_zero()) co_return publish(empty_block(index), false, true);

  std::shared_ptr<nametable::NameTableSlot> names;
  {
    std::shared_lock lock(runtime_mu_);
    names = name_table_;
  }
  auto reading = NodeBlock::load(context, Address{address, Context::zero()}, std::move(names));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return publish(std::make_shared<const NodeBlock>(std::move(*read)), true, true);
}

StateResult<FileMetadataHandle> State::block_file_metadata(uint32_t index, SharedContext context) {
  if (auto held = loaded_file_metadata_block(index)) co_return std::move(*held);
  auto loading = block_file_metadata_load(index, std::move(context));
  co_return co_await std::move(loading);
}

// Follows block_deserialize, but without a ring: the State keeps only a weak reference here, so
// the caller's handle keeps the block alive. The permits are the same ones node blocks use. Node
// block 7 and metadata block 7 thus wait for each other, and code running under the permit must
// not load a block with the same low byte.
StateResult<FileMetadataHandle> State::block_file_metadata_load(uint32_t index, SharedContext context) {
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  const Tree tree_now = *got;
  if (index >= tree_now.block_count) co_return std::unexpected(invalid_block_index(index));
  auto acquiring = block_loading_permit(static_cast<uint8_t>(index & 0xff)).acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(internal::closed_semaphore("Failed to deserialize metadata"));
  if (auto held = loaded_file_metadata_block(index)) co_return std::move(*held);
  {
    std::unique_lock lock(runtime_mu_);
    auto& loaded = runtime_.loaded_file_metadata_blocks;
    // The table is grown before the reads, which lets the final loaded[index] go without a bounds
    // check. This relies on the table not shrinking meanwhile.
    if (index >= loaded.size()) loaded.resize(std::max<size_t>(tree_now.block_count, index + 1));
  }
  auto listing = file_metadata_addresses(context, tree_now.file_metadata_list_hash, tree_now.block_count);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(std::move(list).error());
  FileMetadataHandle block;
  // An index past the list and a zero entry both give a zeroed block; for node blocks the first of
  // these is an error.
  if (index < list->size() / Hash::SIZE && !list_entry(*list, index).is_zero()) {
    auto reading = NodeFileMetadataBlock::load(context, Address{list_entry(*list, index), Context::zero()});
    auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(
          forward_error_any<StateErrors>(std::move(read).error(), "Failed to deserialize file metadata block"));
    }
    block = std::make_shared<const NodeFileMetadataBlock>(std::move(*read));
  } else {
    block = std::make_shared<const NodeFileMetadataBlock>(NodeFileMetadataBlock::new_zeroed());
  }
  std::unique_lock lock(runtime_mu_);
  auto& loaded = runtime_.loaded_file_metadata_blocks;
  // A block published in the meantime wins and the one just built is dropped, so an index has one
  // live object here as well.
  if (auto other = loaded[index].lock()) co_return other;
  loaded[index] = block;
  co_return block;
}

// Keeps one entry per index; the strong reference in it holds the changed block in memory. It
// locks runtime_mu_ itself, so it must not be called with that lock held. Marking the State dirty
// is left to the caller.
void State::block_modified(BlockHandle block, uint32_t index) {
  std::unique_lock lock(runtime_mu_);
  for (const auto& [held, at] : runtime_.modified_node_blocks) {
    if (at == index) return;
  }
  runtime_.modified_node_blocks.emplace_back(std::move(block), index);
}

void State::block_file_metadata_modified(FileMetadataHandle block, uint32_t index) {
  {
    std::unique_lock lock(runtime_mu_);
    for (const auto& [held, at] : runtime_.modified_file_metadata_blocks) {
      if (at == index) return;
    }
    runtime_.modified_file_metadata_blocks.emplace_back(std::move(block), index);
  }
  // A clean State answers its old address from serialize without looking at
  // the modified lists, so a per-file record written into a loaded State was
  // dropped unless its writer also marked the State.
  mark_dirty();
}

// Gathers the addresses of the state's own records, plus the file metadata blocks on request, and
// has them cached in one call.
StateResult<void> State::cache_fragments(SharedContext context, bool with_file_metadata) {
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  const Tree tree_now = *got;
  Bytes list;
  if (with_file_metadata) {
    auto listing = file_metadata_addresses(context, tree_now.file_metadata_list_hash, tree_now.block_count);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    list = std::move(*listed);
  }
  const StateData head = header();
  std::vector<Address> addresses;
  // Seven fixed addresses plus one per list entry. With three entries, one of them zero, room for
  // ten is reserved and nine are used, as zero entries are skipped.
  addresses.reserve(7 + list.size() / Hash::SIZE);
  for (const Hash& hash : {revision(), tree_now.node_block_list_hash, head.tree_hash, head.metadata_hash,
                           head.link_list_hash, tree_now.delta_block_hash, tree_now.file_metadata_list_hash}) {
    addresses.push_back(Address{hash, Context::zero()});
  }
  for (size_t i = 0; i < list.size() / Hash::SIZE; ++i) {
    const Hash entry = list_entry(list, static_cast<uint32_t>(i));
    if (!entry.is_zero()) addresses.push_back(Address{entry, Context::zero()});
  }
  auto caching = immutable::cache(context, std::move(addresses), /*descend=*/true);
  auto cached = co_await std::move(caching);
  // Without file metadata a failed caching is ignored and the call still succeeds; with it the
  // caller gets the error. Failures to read the tree or the list are reported either way.
  if (!cached && with_file_metadata) {
    co_return std::unexpected(forward_error_any<StateErrors>(
        std::move(cached).error(), "Failed to cache the state records and file metadata blocks"));
  }
  co_return std::expected<void, StateErrors>{};
}

// Collects the name table addresses of the first block_count blocks. They arrive in order of
// completion, not of index, and blocks that fail to load or have no names are left out without an
// error.
boost::asio::awaitable<std::vector<Address>> State::block_name_addresses(SharedContext context, uint32_t block_count) {
  using Loaded = std::optional<Address>;
  std::vector<Address> found;
  platform::async::JoinSet<Loaded> loads;
  auto self = shared_from_this();
  // Three layers are unwrapped: whether a task was joined, whether it ended without a join error,
  // and whether it found an address.
  auto take = [&found](std::optional<std::expected<Loaded, platform::async::JoinError>>& done) {
    if (done && *done && **done) found.push_back(***done);
  };
  // Captures nothing and takes its arguments by value, so each task owns what it uses, including a
  // reference that keeps the State alive.
  auto load_one = [](SharedState state, SharedContext ctx, uint32_t index) -> boost::asio::awaitable<Loaded> {
    auto loading = state->block(index, std::move(ctx));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::nullopt;
    const Hash names = (*loaded)->reader().data().names_hash;
    if (names.is_zero()) co_return std::nullopt;
    co_return Address{names, Context::zero()};
  };
  for (uint32_t index = 0; index < block_count; ++index) {
    if (loads.size() >= kPrefetchInFlight) {
      auto joining = loads.join_next();
      auto done = co_await std::move(joining);
      take(done);
    }
    auto body = load_one(self, context, index);
    loads.spawn(vorn_base::runtime::runtime(), std::move(body));
  }
  // Waits for the tasks still running. Results are only added to the vector by this coroutine, so
  // it needs no lock.
  while (!loads.empty()) {
    auto joining = loads.join_next();
    auto done = co_await std::move(joining);
    take(done);
  }
  co_return found;
}

// --- allocation ----------------------------------------------------------------------------

uint32_t State::unused_head() const {
  std::shared_lock lock(runtime_mu_);
  // Without a tree the list of blocks with free slots counts as empty; grab_node_slot recognises
  // that by head < count being false.
  return runtime_.tree ? runtime_.tree->unused_head : node::NO_NODE;
}

uint32_t State::block_count() const {
  std::shared_lock lock(runtime_mu_);
  const size_t from_tree = runtime_.tree ? runtime_.tree->block_count : 0;
  // Takes the larger value, because blocks can be in the table while no tree is loaded, and a
  // loaded tree can count more blocks than the table has entries.
  return static_cast<uint32_t>(std::max(from_tree, runtime_.loaded_node_blocks.size()));
}

// grab_node_slot holds this permit while it changes the list of unused blocks or adds a block.
// Taking a slot from the listed head needs no permit, as the block's own writer guards that.
boost::asio::awaitable<std::expected<platform::async::Permit, StateErrors>> State::acquire_unused() {
  auto acquiring = allocation_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit)
    co_return std::unexpected(StateErrors::internal("node allocation semaphore is closed: semaphore closed"));
  co_return std::move(*permit);
}

// Looks only at a last block that is still in memory and never loads one, so an empty result does
// not prove that the block is full. The block's lock is taken inside runtime_mu_; code that holds
// a block's writer must release it before locking runtime_mu_, or the two could deadlock.
std::optional<std::pair<uint32_t, BlockHandle>> State::try_recycle_last_block() {
  std::shared_lock lock(runtime_mu_);
  if (runtime_.loaded_node_blocks.empty()) return std::nullopt;
  const auto index = static_cast<uint32_t>(runtime_.loaded_node_blocks.size() - 1);
  auto block = runtime_.loaded_node_blocks.back().lock();
  if (!block) return std::nullopt;
  if (block_full(block->reader().data())) return std::nullopt;
  return std::pair<uint32_t, BlockHandle>(index, std::move(block));
}

// Takes a freed slot if there is one, otherwise the next slot never used. Returns nothing if the
// block is full.
std::optional<uint32_t> State::try_grab_in(const BlockHandle& block, uint32_t index) {
  uint32_t slot = 0;
  bool was_modified = false;
  {
    auto writer = block->writer();
    node::NodeBlockData& d = writer.data();
    if (d.free_count != 0) {
      // The mask keeps the nine slot bits. Freed nodes are chained through sibling, so the next
      // head must be read before the node is reset below.
      slot = d.free_head & 0x1ff;
      d.free_head = d.nodes[slot].sibling;
      d.free_count -= 1;
    } else if (d.slots_used < node::NODE_BLOCK_SLOTS) {
      slot = d.slots_used++;
    } else {
      return std::nullopt;
    }
    // The root's slot is never handed out, also from a damaged block.
    if ((index << 9 | slot) == 0) return std::nullopt;
    d.nodes[slot] = node::Node{};
    // Read before marking, since only the first change has to put the block on the modified list.
    was_modified = writer.modified();
    writer.mark_modified();
  }
  // The writer's scope has ended here, because block_modified locks runtime_mu_.
  if (!was_modified) {
    block_modified(block, index);
    mark_dirty();
  }
  // A node id is the block index above nine slot bits: block 3, slot 5 gives 3 * 512 + 5 = 1541.
  return index << 9 | slot;
}

// Puts the block at the front of the unused list, unless it is there already. With head 4, pushing
// block 9 makes 9 the head and 4 its next_free_block.
void State::push_unused_block_list(uint32_t index, const BlockHandle& block) {
  bool was_modified = false;
  {
    std::unique_lock lock(runtime_mu_);
    if (!runtime_.tree || runtime_.tree->unused_head == index) return;
    const uint32_t old = runtime_.tree->unused_head;
    runtime_.tree->unused_head = index;
    runtime_.tree->flags |= TREE_CHANGED;
    auto writer = block->writer();
    writer.data().next_free_block = old;
    was_modified = writer.modified();
    writer.mark_modified();
  }
  if (!was_modified) block_modified(block, index);
}

// Takes a full block off the front of the list. Head and fullness are checked again under the
// lock, because while the caller waited for the permit another task may have retired the block or
// a slot may have been freed. With head 9 linking to 4, the head becomes 4.
void State::retire_full_block(uint32_t index, const BlockHandle& block) {
  bool was_modified = true;
  {
    std::unique_lock lock(runtime_mu_);
    if (!runtime_.tree || runtime_.tree->unused_head != index) return;
    auto writer = block->writer();
    node::NodeBlockData& d = writer.data();
    if (!block_full(d)) return;
    runtime_.tree->unused_head = d.next_free_block;
    runtime_.tree->flags |= TREE_CHANGED;
    d.next_free_block = node::NO_NODE;
    was_modified = writer.modified();
    writer.mark_modified();
  }
  if (!was_modified) {
    block_modified(block, index);
    mark_dirty();
  }
}

std::expected<std::pair<uint32_t, BlockHandle>, StateErrors> State::allocate_fresh_block() {
  auto block = std::make_shared<const NodeBlock>(NodeBlock::new_zeroed());
  // Marked before anyone else can see the block, so try_grab_in takes it as already listed;
  // block_modified at the end does the listing.
  block->writer().mark_modified();
  uint32_t count = 0;
  {
    std::unique_lock lock(runtime_mu_);
    const size_t from_tree = runtime_.tree ? runtime_.tree->block_count : 0;
    count = static_cast<uint32_t>(std::max(from_tree, runtime_.loaded_node_blocks.size()));
    // Reaching the limit returns Oversized before the table or the tree has changed.
    if (count >= TREE_BLOCK_LIMIT) {
      return std::unexpected(StateErrors(
          vorn_base::error::Oversized{fmt::format("tree block count limit reached: {}", TREE_BLOCK_LIMIT)}));
    }
    // The very first block reserves slot 0 for the root.
    if (count == 0) block->writer().data().slots_used = 1;
    // Fills a table shorter than the tree's count with empty entries, so that the new block lands
    // at its own index. With 10 blocks in the tree and 3 in the table, it grows to 10, the new
    // block gets index 10 and the count becomes 11.
    runtime_.loaded_node_blocks.resize(count);
    runtime_.loaded_node_blocks.push_back(block);
    if (runtime_.tree) {
      runtime_.tree->block_count = count + 1;
      runtime_.tree->flags |= TREE_CHANGED;
    }
  }
  // Runs after the lock is released, and its strong reference keeps the block loaded once the
  // caller's handle is gone.
  block_modified(block, count);
  return std::pair<uint32_t, BlockHandle>(count, std::move(block));
}

// Tries the head of the unused list, then the last block, and only then adds a block. Each pass of
// the loop reads head and count anew, and a permit taken in a pass is released when the pass ends.
StateResult<uint32_t> State::grab_node_slot(SharedContext context) {
  for (;;) {
    const uint32_t head = unused_head();
    const uint32_t count = block_count();
    if (head < count) {
      auto loading = block(head, context);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      if (auto id = try_grab_in(*loaded, head)) co_return *id;
      auto acquiring = acquire_unused();
      auto permit = co_await std::move(acquiring);
      if (!permit) co_return std::unexpected(std::move(permit).error());
      // The head had no slot left. Once it is retired, the next pass tries the block behind it.
      retire_full_block(head, *loaded);
      continue;
    }
    auto acquiring = acquire_unused();
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return std::unexpected(std::move(permit).error());
    // Another task may have listed a block during the wait; starting over uses that one instead of
    // adding a second.
    if (unused_head() != head) continue;
    // The last block can have room without being listed. A block 0 holding just the root, for
    // example, hands out id 1.
    if (auto last = try_recycle_last_block()) {
      if (auto id = try_grab_in(last->second, last->first)) {
        // Listed after the slot is taken. If that was the last free slot, a later call finds the
        // block full and retires it.
        push_unused_block_list(last->first, last->second);
        co_return *id;
      }
    }
    auto fresh = allocate_fresh_block();
    if (!fresh) co_return std::unexpected(std::move(fresh).error());
    // A fresh block 3 gives id 3 * 512 = 1536, while a fresh block 0 gives 1, its slot 0 being the
    // root's.
    auto id = try_grab_in(fresh->second, fresh->first);
    if (!id) {
      co_return std::unexpected(
          StateErrors::internal("grab_node_unused returned INVALID on a freshly-allocated block"));
    }
    // From here on the following calls find this block at the head and take their slots without
    // the permit.
    push_unused_block_list(fresh->first, fresh->second);
    co_return *id;
  }
}

}  // namespace vorn_revision::state
