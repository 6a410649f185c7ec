// Node blocks: a tree's nodes in blocks of 512 slots, stored as one
// fixed-size blob of 49,280 bytes (`NodeBlockData`) plus, when any node has a
// name, a blob holding the block's name bytes (its name area). Blocks of the
// two older layouts are converted on load; a converted block is written in
// the current layout only once it changes.
//
//   auto block = co_await NodeBlock::load(context, address, names);   // any layout
//   auto name = block->node_name_ref(slot);                            // after deserialize_nametable
//   { auto w = block->writer(); auto stored = w.node_name_store("a.txt", 0, 0); }
//   auto written = co_await block->write(context);                     // the block's new address
//
// One reader/writer lock per block guards its data, name area, `modified`
// and `names_loaded`. Readers copy records or hold a NodeBlockReader or a
// NodeNameLock; writers hold a NodeBlockWriter. Never take a block's lock
// while holding another block's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/allocator/heapbox.h"
#include "vorn-base/src/allocator/heapbuf.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/nametable.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::node {

inline constexpr size_t NODE_BLOCK_SLOTS = 512;
inline constexpr size_t NODE_NAME_MAX_SIZE = 4194304;
inline constexpr uint32_t NODE_BLOCK_FORMAT_VERSION = 1;
// Block flags: names were appended since the last compaction; a node was
// discarded since the block was loaded.
inline constexpr uint32_t BLOCK_NAMES_APPENDED = 0x4;
inline constexpr uint32_t BLOCK_NODE_DISCARDED = 0x8;

// The current layout, little-endian.
struct alignas(8) NodeBlockData {
  uint32_t flags = 0;
  uint32_t slots_used = 0;
  uint32_t free_count = 0;
  uint32_t free_head = 0;
  uint32_t next_free_block = 0;
  uint32_t format_version = 0;
  uint8_t reserved0[8] = {};
  vorn_base::types::Hash names_hash;
  uint8_t reserved1[64] = {};
  Node nodes[NODE_BLOCK_SLOTS];

  static vorn_base::allocator::heapbox::HeapBox<NodeBlockData> new_from_heap_zeroed() {
    return vorn_base::allocator::heapbox::HeapBox<NodeBlockData>::new_from_heap_zeroed();
  }
};
static_assert(sizeof(NodeBlockData) == 49280 && offsetof(NodeBlockData, names_hash) == 32 &&
              offsetof(NodeBlockData, nodes) == 128);
static_assert(std::is_trivially_copyable_v<NodeBlockData>);

// The older layouts, kept as the bytes they are read into.
inline constexpr size_t NODE_BLOCK_V0_SIZE = 65440;
inline constexpr size_t NODE_BLOCK_V0_SLOTS = 511;
inline constexpr size_t NODE_BLOCK_V2_SIZE = 45184;
// An inline name of the oldest layout has at most this many bytes.
inline constexpr size_t NODE_V0_INLINE_NAME_MAX = 43;

// A validated name, readable while the block's reader lock is held.
class NodeNameLock {
 public:
  NodeNameLock(std::shared_lock<std::shared_mutex> lock, std::string_view name) : lock_(std::move(lock)), name_(name) {}
  std::string_view text() const noexcept { return name_; }
  std::string to_string() const { return std::string(name_); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  std::string_view name_;
};

struct NodeBlockRuntimeData {
  explicit NodeBlockRuntimeData(vorn_base::allocator::heapbox::HeapBox<NodeBlockData> d) : data(std::move(d)) {}
  vorn_base::allocator::heapbox::HeapBox<NodeBlockData> data;
  vorn_base::allocator::heapbuf::HeapBuf names;
  bool modified = false;
  bool names_loaded = false;
};

class NodeBlockReader {
 public:
  NodeBlockReader(std::shared_lock<std::shared_mutex> lock, const NodeBlockRuntimeData& data)
      : lock_(std::move(lock)), data_(&data) {}
  // A slot of 512 or more is a programming error.
  const Node& node(uint32_t slot) const;
  // Below slots_used and not on the free chain.
  bool is_node_in_use(uint32_t slot) const;
  const NodeBlockData& data() const noexcept { return *data_->data; }
  std::span<const uint8_t> names() const noexcept { return data_->names.contents(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const NodeBlockRuntimeData* data_;
};

class NodeBlockWriter {
 public:
  NodeBlockWriter(std::unique_lock<std::shared_mutex> lock, NodeBlockRuntimeData& data)
      : lock_(std::move(lock)), data_(&data) {}
  Node& node(uint32_t slot);
  NodeBlockData& data() noexcept { return *data_->data; }
  void mark_modified() noexcept { data_->modified = true; }
  // After the block was written.
  void clear_modified() noexcept { data_->modified = false; }
  bool modified() const noexcept { return data_->modified; }
  // Frees the slot onto the block's free chain; a block whose handed-out
  // slots are all free again returns to the empty shape (block 0 keeps its root).
  void discard_node(uint32_t block_index, uint32_t slot);
  // A zeroed slot from the free chain, else the next unused one; none when
  // all 512 are in use. The node id is block index × 512 + slot.
  std::optional<uint32_t> take_slot();
  // Stores a name for a node whose old name occupied (old offset, old
  // length); the caller writes the returned (offset, length) into the node.
  [[nodiscard]] std::expected<std::pair<uint32_t, uint32_t>, NodeNameError> node_name_store(std::string_view name,
                                                                                            uint32_t old_offset,
                                                                                            uint32_t old_length);
  // Set when a discard freed a slot of a block whose 512 slots were all in use.
  bool was_full = false;

 private:
  std::unique_lock<std::shared_mutex> lock_;
  NodeBlockRuntimeData* data_;
};

class NodeBlock {
 public:
  // A loaded block: block flag bits 0x1, 0x2 and 0x10000 cleared, name area not loaded.
  static NodeBlock new_loaded(vorn_base::allocator::heapbox::HeapBox<NodeBlockData> data);
  static NodeBlock new_with_name(vorn_base::allocator::heapbox::HeapBox<NodeBlockData> data,
                                 vorn_base::allocator::heapbuf::HeapBuf names);
  // Empty: next_free_block 0xFFFFFFFF, format version 1, no names.
  static NodeBlock new_zeroed();

  Node node(uint32_t slot) const;
  NodeBlockReader reader() const;
  NodeBlockWriter writer() const;
  bool names_loaded() const;
  bool modified() const;

  // Bounds, UTF-8 and name rules; the lock stays held by the result.
  [[nodiscard]] std::expected<NodeNameLock, NodeNameError> node_name_ref(uint32_t slot) const;
  [[nodiscard]] std::expected<std::pair<Node, NodeNameLock>, NodeNameError> node_and_name_ref(uint32_t slot) const;
  // The raw name bytes appended to `out` (bounds check only).
  [[nodiscard]] std::expected<Node, NodeNameError> node_and_name_bytes(uint32_t slot, std::vector<uint8_t>& out) const;
  // A name that breaks the rules is no name, with an error-level log line.
  [[nodiscard]] std::expected<std::optional<NodeNameLock>, NodeNameError> node_name_ref_or_skip(uint32_t slot,
                                                                                                uint32_t node_id) const;

  // Loads the name area once; at once when it is loaded.
  boost::asio::awaitable<std::expected<void, StateErrors>> deserialize_nametable(
      repository::context::SharedContext context) const;

  // Reads a stored block in whichever layout it has; `names` gives the
  // state's deprecated name table when the oldest layout needs it.
  static boost::asio::awaitable<std::expected<NodeBlock, StateErrors>> load(
      repository::context::SharedContext context, vorn_base::types::Address address,
      std::shared_ptr<nametable::NameTableSlot> names);
  // Conversions of the older layouts (exact-size buffers).
  static boost::asio::awaitable<std::expected<NodeBlock, StateErrors>> convert_block_v0(
      std::span<const uint8_t> bytes, repository::context::SharedContext context,
      std::shared_ptr<nametable::NameTableSlot> names);
  static NodeBlock convert_block_v2(std::span<const uint8_t> bytes);

  // Compacts the name area when names were appended and nothing was
  // discarded, writes it and the block data; the block's address.
  boost::asio::awaitable<std::expected<vorn_base::types::Address, StateErrors>> write(
      repository::context::SharedContext context) const;

 private:
  struct Shared {
    explicit Shared(vorn_base::allocator::heapbox::HeapBox<NodeBlockData> data) : runtime(std::move(data)) {}
    mutable std::shared_mutex mu;
    NodeBlockRuntimeData runtime;  // guarded by mu
  };
  explicit NodeBlock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static NodeBlock wrap(vorn_base::allocator::heapbox::HeapBox<NodeBlockData> data,
                        vorn_base::allocator::heapbuf::HeapBuf names, bool names_loaded);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_revision::node
