/*
 * Keeps a block of tree nodes in memory, edits it under its lock, and reads and writes its stored
 * form. Loading picks a layout by blob size and converts the older ones; the name area may still
 * be unread afterwards, so deserialize_nametable has to run before names are looked up. Readers
 * and writers then work on one shared runtime record, where each node points into the name area by
 * offset and length. Freed slots form a chain through the nodes' sibling fields. Writing stores
 * the name area first, because its hash is part of the block data stored after it.
 */
#include "vorn-revision/src/node/block.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::node {

namespace {

using vorn_base::allocator::node_block_allocator;
using vorn_base::allocator::heapbox::HeapBox;
using vorn_base::allocator::heapbuf::HeapBuf;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

constexpr std::string_view kTarget = "vorn_revision::node";
// Flags a loaded block keeps: only "names appended".
constexpr uint32_t kLoadedFlagMask = 0x10007;
// Combined with kLoadedFlagMask this leaves only 0x4 of the stored flags: 0x1000F becomes 0x10007
// under the mask and 0x4 here. BLOCK_NODE_DISCARDED (0x8) therefore does not outlive a reload, so
// a block stored uncompacted because of a discard can be compacted by a later write.
constexpr uint32_t kClearedOnNew = 0x1 | 0x2 | 0x10000;
// Used as an AND mask: it drops BLOCK_NAMES_APPENDED (0x4) and lets BLOCK_NODE_DISCARDED (0x8)
// through.
constexpr uint32_t kFlagsAfterCompaction = 0x1000b;
// Header and records must add up to the blob sizes that load compares with: 32 + 511 × 128 = 65440
// here, and 128 + 512 × 88 = 45184 for the layout below.
constexpr size_t kV0HeaderSize = 32;
constexpr size_t kV0RecordSize = 128;
constexpr size_t kV2HeaderSize = 128;
constexpr size_t kV2RecordSize = 88;
// Starting capacity only, 16 bytes for each of the 511 slots; a single inline name may take up to
// 43.
constexpr size_t kV0NameAreaCapacity = 8176;

// Copies through memcpy because fields may be unaligned for their type, such as the 64-bit key at
// record offset 20. The bytes are taken in host order, so the result is the little-endian value on
// a little-endian machine.
template <class T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Slots 0 to 511 pass. A larger slot goes to the fatal handler instead of coming back as an error
// value, so callers must split a node id into block index and slot beforehand.
void check_slot(uint32_t slot) {
  if (slot >= NODE_BLOCK_SLOTS) {
    vorn_base::allocator::fatal(fmt::format("node slot {} is outside its block of {}", slot, NODE_BLOCK_SLOTS));
  }
}

// Does no checking of its own: check_name_bounds must have passed for the same area and node, as
// subspan is undefined outside the span.
std::span<const uint8_t> name_bytes(std::span<const uint8_t> area, const Node& node) {
  return area.subspan(node.name_offset, node.name_length);
}

// Offset and length inside the area, else InvalidArguments naming both and the area's length.
std::expected<void, NodeNameError> check_name_bounds(std::span<const uint8_t> area, const Node& node) {
  // The sum is made in 64 bits because a damaged record could wrap in 32: offset 0xFFFFFFFF plus
  // length 2 would give 1 and pass.
  if (uint64_t{node.name_offset} + uint64_t{node.name_length} > area.size()) {
    return std::unexpected(
        NodeNameError(leaf::InvalidArguments{fmt::format("node name offset {} + length {} exceeds name table size {}",
                                                         node.name_offset, node.name_length, area.size())}));
  }
  return {};
}

// Checks run from cheapest to strictest: bounds, UTF-8, then the name rules. The returned view
// points into the area itself, so it is valid only while the caller keeps the block's lock and the
// area is not replaced.
std::expected<std::string_view, NodeNameError> checked_name(std::span<const uint8_t> area, const Node& node) {
  auto bounded = check_name_bounds(area, node);
  if (!bounded) return std::unexpected(std::move(bounded).error());
  auto bytes = name_bytes(area, node);
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!vorn_base::text::is_valid_utf8(text)) {
    return std::unexpected(forward_error_any<NodeNameError>(NodeNameError::internal("not UTF-8"), "Node name"));
  }
  auto valid = validate_node_name(text);
  if (!valid) return std::unexpected(std::move(valid).error());
  return text;
}

// The offset must be taken before the bytes are added, since the old end of the area is where the
// name starts. An empty name is accepted and gives length 0. Neither the name rules nor the size
// limit are applied here.
void append_name(HeapBuf& area, Node& node, std::string_view name) {
  node.name_offset = static_cast<uint32_t>(area.size());
  node.name_length = static_cast<uint32_t>(name.size());
  node.name_hash = vorn_storage::hash::hash_string(name);
  area.extend_from_slice(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// Both older layouts begin with the same five words, so one routine serves them. The version is
// set to the current one instead of being copied, because the converted record is in the current
// layout from here on.
void copy_header_words(NodeBlockData& to, const uint8_t* from) {
  to.flags = load_le<uint32_t>(from);
  to.slots_used = load_le<uint32_t>(from + 4);
  to.free_count = load_le<uint32_t>(from + 8);
  to.free_head = load_le<uint32_t>(from + 12);
  to.next_free_block = load_le<uint32_t>(from + 16);
  to.format_version = NODE_BLOCK_FORMAT_VERSION;
}

}  // namespace

// --- views -------------------------------------------------------------------

const Node& NodeBlockReader::node(uint32_t slot) const {
  check_slot(slot);
  return data_->data->nodes[slot];
}

// Walks the free chain from its head, so the cost grows with the number of freed slots. With
// slots_used 3 and a chain 2 → 1, slot 0 is in use, slots 1 and 2 are free, and slot 3 was never
// handed out.
bool NodeBlockReader::is_node_in_use(uint32_t slot) const {
  const NodeBlockData& d = *data_->data;
  if (slot >= d.slots_used) return false;
  uint32_t at = d.free_head;
  // A chain longer than the block has slots is damaged; it is not followed further.
  const uint32_t steps = std::min<uint32_t>(d.free_count, NODE_BLOCK_SLOTS);
  for (uint32_t step = 0; step < steps && at != NO_NODE; ++step) {
    // The mask keeps the index inside the node array and also reduces a full node id to its slot:
    // 1029, which is 2 × 512 + 5, gives 5.
    const uint32_t free_slot = at & 0x1ff;
    if (free_slot == slot) return false;
    at = d.nodes[free_slot].sibling;
  }
  return true;
}

Node& NodeBlockWriter::node(uint32_t slot) {
  check_slot(slot);
  return data_->data->nodes[slot];
}

// Pushes the slot on the front of the free chain, so the slot freed last is reused first. The
// sibling field is overwritten with the chain link; a caller that still needs the next sibling has
// to read it before this call. The modified mark is left to the caller.
void NodeBlockWriter::discard_node(uint32_t block_index, uint32_t slot) {
  check_slot(slot);
  NodeBlockData& d = *data_->data;
  // Has to be tested before free_count changes. The result lives in this writer, so it must be
  // read before the writer is dropped.
  if (d.free_count == 0 && d.slots_used == NODE_BLOCK_SLOTS) was_full = true;
  Node& n = d.nodes[slot];
  n.child = 0;
  n.address = Address{};
  n.flags = NodeFlags::Discarded;
  // free_count, not free_head, decides whether a chain exists: a head left over from an emptied
  // chain is ignored here.
  n.sibling = d.free_count != 0 ? d.free_head : NO_NODE;
  d.free_head = slot;
  d.free_count += 1;
  d.flags |= BLOCK_NODE_DISCARDED;
  if (block_index != 0) {
    // Every slot handed out is free again, so the chain is forgotten and slots are handed out from
    // 0 once more. The name area is not touched.
    if (d.slots_used == d.free_count) {
      d.free_count = 0;
      d.free_head = 0;
      d.slots_used = 0;
    }
  } else if (d.slots_used == d.free_count + 1) {
    d.free_count = 0;
    d.free_head = 0;
    d.slots_used = 1;
  }
}

// Freed slots go first, so slots_used grows only when the chain is empty. The caller fills in the
// record and marks the block modified.
std::optional<uint32_t> NodeBlockWriter::take_slot() {
  NodeBlockData& d = *data_->data;
  uint32_t slot;
  if (d.free_count != 0) {
    slot = d.free_head & 0x1ff;
    d.free_head = d.nodes[slot].sibling;
    d.free_count -= 1;
  } else {
    if (d.slots_used >= NODE_BLOCK_SLOTS) return std::nullopt;
    slot = d.slots_used++;
  }
  // Must follow the read of the sibling above, which is the link to the next free slot. It also
  // removes the Discarded flag and the old name range, so nothing of the former node shows
  // through.
  d.nodes[slot] = Node{};
  return slot;
}

// Overwrites the old name in place when the new one fits, else appends. Neither the node's
// name_hash nor the block's modified mark is updated here. The old range must belong to this node
// alone, as its bytes may be overwritten.
std::expected<std::pair<uint32_t, uint32_t>, NodeNameError> NodeBlockWriter::node_name_store(std::string_view name,
                                                                                             uint32_t old_offset,
                                                                                             uint32_t old_length) {
  auto valid = validate_node_name_for_store(name);
  if (!valid) return std::unexpected(std::move(valid).error());
  HeapBuf& area = data_->names;
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  // In a 40-byte area, an old name at offset 10 with length 8 replaced by "a.txt" returns (10, 5);
  // the three bytes behind it stay unused.
  if (name.size() <= old_length && uint64_t{old_offset} + uint64_t{old_length} < area.size()) {
    if (!bytes.empty()) std::memcpy(area.contents_mut().data() + old_offset, bytes.data(), bytes.size());
    return std::pair{old_offset, static_cast<uint32_t>(name.size())};
  }
  // deserialize_nametable reads with the same limit, so an area that could not be read back is
  // refused now. From 4194300 bytes, a 4-byte name still fits and a 5-byte one does not.
  const uint64_t grown = uint64_t{area.size()} + uint64_t{name.size()};
  if (grown > NODE_NAME_MAX_SIZE) {
    return std::unexpected(NodeNameError(leaf::Oversized{fmt::format(
        "node name store would grow to {} bytes, exceeds NODE_NAME_MAX_SIZE {}", grown, NODE_NAME_MAX_SIZE)}));
  }
  const auto offset = static_cast<uint32_t>(area.size());
  // An area without storage is swapped for one from the node block allocator. It holds no bytes,
  // so the offset of 0 taken above remains right.
  if (area.capacity() == 0) area = HeapBuf::with_capacity_in(std::max<size_t>(name.size(), 64), node_block_allocator());
  area.extend_from_slice(bytes);
  data_->data->flags |= BLOCK_NAMES_APPENDED;
  return std::pair{offset, static_cast<uint32_t>(name.size())};
}

// --- construction ---------------------------------------------------------------

NodeBlock NodeBlock::wrap(HeapBox<NodeBlockData> data, HeapBuf names, bool names_loaded) {
  auto shared = std::make_shared<Shared>(std::move(data));
  shared->runtime.names = std::move(names);
  shared->runtime.names_loaded = names_loaded;
  return NodeBlock(std::move(shared));
}

NodeBlock NodeBlock::new_loaded(HeapBox<NodeBlockData> data) {
  data->flags &= ~kClearedOnNew;
  return wrap(std::move(data), HeapBuf(), false);
}

NodeBlock NodeBlock::new_with_name(HeapBox<NodeBlockData> data, HeapBuf names) {
  data->flags &= ~kClearedOnNew;
  // Names count as loaded because the area came with the data; deserialize_nametable will then not
  // replace it with whatever names_hash refers to.
  return wrap(std::move(data), std::move(names), true);
}

NodeBlock NodeBlock::new_zeroed() {
  auto data = NodeBlockData::new_from_heap_zeroed();
  data->next_free_block = NO_NODE;
  data->format_version = NODE_BLOCK_FORMAT_VERSION;
  return wrap(std::move(data), HeapBuf(), true);
}

// --- reads -----------------------------------------------------------------------

Node NodeBlock::node(uint32_t slot) const {
  check_slot(slot);
  std::shared_lock lock(shared_->mu);
  return shared_->runtime.data->nodes[slot];
}

NodeBlockReader NodeBlock::reader() const { return NodeBlockReader(std::shared_lock(shared_->mu), shared_->runtime); }

// Available on a const block because the record sits behind a shared pointer. A thread must give
// up its reader or name lock on this block first: std::shared_mutex cannot be upgraded or taken
// twice by one thread.
NodeBlockWriter NodeBlock::writer() const { return NodeBlockWriter(std::unique_lock(shared_->mu), shared_->runtime); }

bool NodeBlock::names_loaded() const {
  std::shared_lock lock(shared_->mu);
  return shared_->runtime.names_loaded;
}

bool NodeBlock::modified() const {
  std::shared_lock lock(shared_->mu);
  return shared_->runtime.modified;
}

std::expected<NodeNameLock, NodeNameError> NodeBlock::node_name_ref(uint32_t slot) const {
  check_slot(slot);
  std::shared_lock lock(shared_->mu);
  auto name = checked_name(shared_->runtime.names.contents(), shared_->runtime.data->nodes[slot]);
  if (!name) return std::unexpected(std::move(name).error());
  // The lock moves into the result together with the view, so no writer can change or move the
  // name bytes while the caller reads them. On failure the lock is released on return.
  return NodeNameLock(std::move(lock), *name);
}

std::expected<std::pair<Node, NodeNameLock>, NodeNameError> NodeBlock::node_and_name_ref(uint32_t slot) const {
  check_slot(slot);
  std::shared_lock lock(shared_->mu);
  const Node node = shared_->runtime.data->nodes[slot];
  auto name = checked_name(shared_->runtime.names.contents(), node);
  if (!name) return std::unexpected(std::move(name).error());
  return std::pair{node, NodeNameLock(std::move(lock), *name)};
}

// Node and bytes are both copied, so no lock is held afterwards. `out` is added to, not cleared,
// and stays unchanged when the bounds check fails. The bytes may break the name rules or not be
// UTF-8.
std::expected<Node, NodeNameError> NodeBlock::node_and_name_bytes(uint32_t slot, std::vector<uint8_t>& out) const {
  check_slot(slot);
  std::shared_lock lock(shared_->mu);
  const Node node = shared_->runtime.data->nodes[slot];
  const auto area = shared_->runtime.names.contents();
  auto bounded = check_name_bounds(area, node);
  if (!bounded) return std::unexpected(std::move(bounded).error());
  auto bytes = name_bytes(area, node);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return node;
}

std::expected<std::optional<NodeNameLock>, NodeNameError> NodeBlock::node_name_ref_or_skip(uint32_t slot,
                                                                                           uint32_t node_id) const {
  auto name = node_name_ref(slot);
  if (name) return std::optional<NodeNameLock>(std::move(*name));
  // A range outside the area is InvalidArguments too. Before deserialize_nametable has run the
  // area is empty, so a node with a name would be skipped here as if its name were bad.
  if (!name.error().is<leaf::InvalidArguments>()) return std::unexpected(std::move(name).error());
  VORN_LOG(Level::Error, kTarget, "Skipping node {} with invalid name: {}", node_id, name.error().to_string());
  return std::optional<NodeNameLock>();
}

boost::asio::awaitable<std::expected<void, StateErrors>> NodeBlock::deserialize_nametable(
    repository::context::SharedContext context) const {
  Hash names_hash;
  {
    // The lock covers only this look and is released before the read: a shared_mutex must be
    // unlocked by the thread that locked it, and a coroutine may resume on another one.
    std::shared_lock lock(shared_->mu);
    if (shared_->runtime.names_loaded) co_return std::expected<void, StateErrors>{};
    names_hash = shared_->runtime.data->names_hash;
  }
  HeapBuf area;
  // A zero hash means the block has no names. Nothing is read, and the empty area is still marked
  // as loaded below.
  if (!names_hash.is_zero()) {
    auto options = immutable::state_read_options(*context);
    options.max_content_size = NODE_NAME_MAX_SIZE;
    auto op = immutable::read(context, Address{names_hash, Context::zero()}, options);
    auto got = co_await std::move(op);
    if (!got) {
      co_return std::unexpected(
          forward_error_any<StateErrors>(std::move(got).error(), "Deserialize deprecated name table failed"));
    }
    area = HeapBuf::with_capacity_in(std::max<size_t>(got->size(), 1), node_block_allocator());
    area.extend_from_slice(got->span());
  }
  std::unique_lock lock(shared_->mu);
  // Checked again because two callers may have read the blob at the same time. The first to arrive
  // installs its area; installing the second would throw away names appended since and leave their
  // nodes pointing at missing bytes.
  if (!shared_->runtime.names_loaded) {
    shared_->runtime.names = std::move(area);
    shared_->runtime.names_loaded = true;
  }
  co_return std::expected<void, StateErrors>{};
}

// --- stored form -------------------------------------------------------------------

boost::asio::awaitable<std::expected<NodeBlock, StateErrors>> NodeBlock::load(
    repository::context::SharedContext context, Address address, std::shared_ptr<nametable::NameTableSlot> names) {
  // One read up to the largest layout; the blob's length tells the layout.
  auto options = immutable::state_read_options(*context);
  options.max_content_size = NODE_BLOCK_V0_SIZE;
  options.priority = true;
  auto op = immutable::read(context, address, options);
  auto got = co_await std::move(op);
  // An Oversized result is not returned at once; it goes on to the last read below, whose error is
  // the one reported.
  if (!got && !got.error().is<leaf::Oversized>()) {
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(got).error(), "Deserialize node block failed"));
  }
  if (got) {
    const auto bytes = got->span();
    if (bytes.size() == sizeof(NodeBlockData)) {
      auto data = NodeBlockData::new_from_heap_zeroed();
      std::memcpy(static_cast<void*>(data.get()), bytes.data(), bytes.size());
      // Versions up to the current one are accepted. A newer one is refused even though its size
      // matches, since its fields might mean something else.
      if (data->format_version > NODE_BLOCK_FORMAT_VERSION) {
        co_return std::unexpected(StateErrors::internal(
            fmt::format("New revision state node block format encountered, please update your wyv client: version {}",
                        data->format_version)));
      }
      data->flags &= kLoadedFlagMask;
      co_return new_loaded(std::move(data));
    }
    if (bytes.size() == NODE_BLOCK_V0_SIZE) {
      // `bytes` points into `got`, which stays alive in this coroutine's frame until the
      // conversion has finished.
      auto op_v0 = convert_block_v0(bytes, context, std::move(names));
      co_return co_await std::move(op_v0);
    }
    if (bytes.size() == NODE_BLOCK_V2_SIZE) co_return convert_block_v2(bytes);
  }
  // No layout fits, or the blob is longer than the largest: the last layout
  // tried is the intermediate one, and its read (into a buffer of its size,
  // at most that much content) says what is wrong with the blob.
  std::vector<uint8_t> v2(NODE_BLOCK_V2_SIZE);
  auto v2_options = immutable::state_read_options(*context);
  v2_options.max_content_size = NODE_BLOCK_V2_SIZE;
  v2_options.priority = true;
  auto exact = immutable::read_into(context, address, v2, v2_options);
  auto read_v2 = co_await std::move(exact);
  if (read_v2) {
    // Only an empty blob reads into a longer buffer without complaint.
    vorn_storage::fragment_engine::distrust_stored(address.hash);
    StateErrors error = StateErrors::internal(
        fmt::format("node block blob of {} bytes matches no layout", got ? got->size() : size_t{0}));
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(error), "Deserialize node block failed"));
  }
  co_return std::unexpected(
      forward_error_any<StateErrors>(std::move(read_v2).error(), "Deserialize node block failed"));
}

// The oldest layout keeps names in the records or in a separate table, so they are gathered into a
// new name area here. `bytes` must stay valid across the suspension while that table is fetched.
boost::asio::awaitable<std::expected<NodeBlock, StateErrors>> NodeBlock::convert_block_v0(
    std::span<const uint8_t> bytes, repository::context::SharedContext context,
    std::shared_ptr<nametable::NameTableSlot> names) {
  auto data = NodeBlockData::new_from_heap_zeroed();
  copy_header_words(*data, bytes.data());
  HeapBuf area = HeapBuf::with_capacity_in(kV0NameAreaCapacity, node_block_allocator());
  std::shared_ptr<const nametable::NameTable> table;
  // The old layout has 511 records, so slot 511 of the new block stays zeroed.
  for (size_t slot = 0; slot < NODE_BLOCK_V0_SLOTS; ++slot) {
    const uint8_t* r = bytes.data() + kV0HeaderSize + slot * kV0RecordSize;
    Node& n = data->nodes[slot];
    n.flags = load_le<uint16_t>(r);
    n.mode = load_le<uint16_t>(r + 2);
    n.child = load_le<uint32_t>(r + 8);
    n.parent = load_le<uint32_t>(r + 12);
    n.sibling = load_le<uint32_t>(r + 16);
    n.size = load_le<uint64_t>(r + 72);
    n.address = Address::from_record(std::span<const uint8_t, Address::SIZE>(r + 80, Address::SIZE));
    std::string name;
    if ((n.flags & NodeFlags::ExternalNameDeprecated) == 0) {
      // The length byte sits right behind the inline name: 20 + 43 = 63.
      const size_t len = r[63];
      if (len > NODE_V0_INLINE_NAME_MAX) {
        // The length byte points past the inline area: the name is lost, the rest of the block is not.
        VORN_LOG(Level::Error, kTarget, "Node {} of an old block has an inline name length of {}; its name is unusable",
                 slot, len);
      } else {
        std::string_view inline_name(reinterpret_cast<const char*>(r + 20), len);
        if (!vorn_base::text::is_valid_utf8(inline_name)) {
          co_return std::unexpected(StateErrors::internal("Invalid UTF-8 string"));
        }
        name.assign(inline_name);
      }
    } else {
      // Fetched at the first node that needs it and then kept for the rest of the block; a block
      // with only inline names never touches `names`.
      if (!table) {
        auto getting = names->get(context);
        auto got = co_await std::move(getting);
        if (!got) co_return std::unexpected(std::move(got).error());
        table = std::move(*got);
      }
      // Key 0 marks an empty entry of the table, so it names nothing.
      const uint64_t first = load_le<uint64_t>(r + 20);
      if (first != 0) name = table->load(first);
      if (name.empty()) {
        const uint64_t second = load_le<uint64_t>(r + 64);
        if (second != 0) name = table->load(second);
      }
    }
    // Runs for nameless nodes too, giving them a range of length 0 at the current end of the area.
    append_name(area, n, name);
  }
  data->flags &= kLoadedFlagMask;
  co_return new_with_name(std::move(data), std::move(area));
}

NodeBlock NodeBlock::convert_block_v2(std::span<const uint8_t> bytes) {
  VORN_LOG(Level::Info, kTarget, "Converting v2 block data format when deserializing block");
  auto data = NodeBlockData::new_from_heap_zeroed();
  copy_header_words(*data, bytes.data());
  // Names stay in their own blob in this layout; only its hash is taken over, and
  // deserialize_nametable reads it later.
  data->names_hash = Hash::from_bytes(bytes.subspan(32, 32));
  for (size_t slot = 0; slot < NODE_BLOCK_SLOTS; ++slot) {
    const uint8_t* r = bytes.data() + kV2HeaderSize + slot * kV2RecordSize;
    const uint32_t word = load_le<uint32_t>(r);
    Node& n = data->nodes[slot];
    // Bits 0 and 1 stay in place, bit 8 moves to Discarded (bit 15), and bits 15 to 26 move down
    // to bits 3 to 14. So 0x101 becomes 0x8001, a discarded file, and 0x8001 becomes 0x9, a dirty
    // file. ExternalNameDeprecated (0x4) is in none of the masks and is never set.
    n.flags = static_cast<uint16_t>((word & 0x3) | ((word << 7) & 0x8000) | ((word >> 12) & 0x7ff8));
    n.mode = (word & 0x10) != 0 ? 1 : 0;
    // A file's child is 0 in the current layout, so the old word is kept only for directories and
    // links.
    n.child = (word & 0x1) != 0 ? 0 : load_le<uint32_t>(r + 4);
    n.parent = load_le<uint32_t>(r + 8);
    n.sibling = load_le<uint32_t>(r + 12);
    n.name_offset = load_le<uint32_t>(r + 16);
    n.name_length = load_le<uint32_t>(r + 20);
    n.name_hash = load_le<uint64_t>(r + 24);
    n.size = load_le<uint64_t>(r + 32);
    n.address = Address::from_record(std::span<const uint8_t, Address::SIZE>(r + 40, Address::SIZE));
  }
  data->flags &= kLoadedFlagMask;
  return new_loaded(std::move(data));
}

boost::asio::awaitable<std::expected<Address, StateErrors>> NodeBlock::write(
    repository::context::SharedContext context) const {
  // Needed even when no name changed: with the area unread, the code below would see no names and
  // store a zero names_hash, cutting the block off from its names.
  auto loading = deserialize_nametable(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(loaded).error(), "Failed to serialize node block"));
  }
  Bytes names;
  {
    std::unique_lock lock(shared_->mu);
    NodeBlockRuntimeData& rt = shared_->runtime;
    NodeBlockData& d = *rt.data;
    // Rebuilds the area from the names that nodes still use, in slot order. If slot 0 has (0, 5)
    // and slot 1 was renamed from (5, 3) to (8, 12), slot 1 ends at (5, 12) and the area shrinks
    // from 20 bytes to 17.
    if ((d.flags & BLOCK_NAMES_APPENDED) != 0 && (d.flags & BLOCK_NODE_DISCARDED) == 0 && rt.names.size() != 0) {
      const auto old = rt.names.contents();
      HeapBuf compacted = HeapBuf::with_capacity_in(rt.names.capacity(), node_block_allocator());
      // The second limit keeps the loop inside the array should a stored slots_used exceed 512.
      for (uint32_t slot = 0; slot < d.slots_used && slot < NODE_BLOCK_SLOTS; ++slot) {
        Node& n = d.nodes[slot];
        if ((n.flags & NodeFlags::Discarded) != 0) continue;
        if (uint64_t{n.name_offset} + uint64_t{n.name_length} > old.size()) continue;
        const auto offset = static_cast<uint32_t>(compacted.size());
        compacted.extend_from_slice(old.subspan(n.name_offset, n.name_length));
        // Offsets and area change under one exclusive lock, so no reader sees new offsets with the
        // old bytes.
        n.name_offset = offset;
      }
      rt.names = std::move(compacted);
      rt.modified = true;
      d.flags &= kFlagsAfterCompaction;
    }
    // Copied so that the lock is not held while the blob is being written. With no names nothing
    // is stored and names_hash stays zero, which a later load takes as an empty area.
    if (rt.names.size() != 0) names = Bytes::copy_from(rt.names.contents());
  }
  Hash names_hash;
  const auto options = immutable::state_write_options(*context, /*record=*/false);
  if (names.size() != 0) {
    auto writing = immutable::write(context, Context::zero(), std::move(names), options);
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(
          forward_error_any<StateErrors>(std::move(written).error(), "Failed to serialize node block"));
    }
    names_hash = written->hash;
  }
  Bytes image;
  {
    std::unique_lock lock(shared_->mu);
    // The hash must be in place before the copy below, as the stored image is what ties the block
    // to its name blob.
    shared_->runtime.data->names_hash = names_hash;
    image = Bytes::copy_from(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(shared_->runtime.data.get()), sizeof(NodeBlockData)));
  }
  auto writing = immutable::write(context, Context::zero(), std::move(image), options);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(written).error(), "Failed to serialize node block"));
  }
  // The modified mark is still set at this point; the caller clears it through a writer once it
  // has taken the new address.
  co_return *written;
}

}  // namespace vorn_revision::node
