// File-metadata blocks: beside each node block, with the same index, one
// 128-byte record per node slot holding the address of the file's own
// metadata blob and its last change along each parent line. Stored as one
// 65,568-byte blob; the older 65,440-byte layout (511 records) converts on read.
//
//   auto block = co_await NodeFileMetadataBlock::load(context, address);
//   { auto w = block->writer(); w.node(slot).metadata = hash; }   // marks it modified
//   auto stored = co_await block->write(context);
//
// One reader/writer lock per block guards its data and `modified`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/allocator/heapbox.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::node {

struct NodeFileMetadata {
  vorn_base::types::Hash metadata;  // the file's Metadata blob; zero: none
  vorn_base::types::Partition repository;
  vorn_base::types::Hash revision[2];  // last change: [0] first parent, [1] other parent of a merge
  uint32_t node[2] = {0, 0};
  uint16_t action[2] = {0, 0};
  uint16_t flags[2] = {0, 0};
};
static_assert(sizeof(NodeFileMetadata) == 128 && offsetof(NodeFileMetadata, node) == 112 &&
              offsetof(NodeFileMetadata, flags) == 124);

struct alignas(4) NodeFileMetadataBlockData {
  uint32_t flags = 0;  // zero whenever a block is loaded
  uint32_t second_word = 0;
  uint8_t reserved[24] = {};
  NodeFileMetadata records[512];

  static vorn_base::allocator::heapbox::HeapBox<NodeFileMetadataBlockData> new_from_heap_zeroed() {
    return vorn_base::allocator::heapbox::HeapBox<NodeFileMetadataBlockData>::new_from_heap_zeroed();
  }
};
static_assert(sizeof(NodeFileMetadataBlockData) == 65568 && offsetof(NodeFileMetadataBlockData, records) == 32);

inline constexpr size_t NODE_FILE_METADATA_V0_SIZE = 65440;

class NodeFileMetadataBlockReader {
 public:
  NodeFileMetadataBlockReader(std::shared_lock<std::shared_mutex> lock, const NodeFileMetadataBlockData& data)
      : lock_(std::move(lock)), data_(&data) {}
  const NodeFileMetadata& node(uint32_t slot) const;

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const NodeFileMetadataBlockData* data_;
};

class NodeFileMetadataBlockWriter {
 public:
  NodeFileMetadataBlockWriter(std::unique_lock<std::shared_mutex> lock, NodeFileMetadataBlockData& data, bool& modified)
      : lock_(std::move(lock)), data_(&data), modified_(&modified) {}
  // Marks the block modified.
  NodeFileMetadata& node(uint32_t slot);

 private:
  std::unique_lock<std::shared_mutex> lock_;
  NodeFileMetadataBlockData* data_;
  bool* modified_;
};

class NodeFileMetadataBlock {
 public:
  // Block flags set to 0, not modified.
  static NodeFileMetadataBlock new_loaded(vorn_base::allocator::heapbox::HeapBox<NodeFileMetadataBlockData> data);
  static NodeFileMetadataBlock new_zeroed();

  NodeFileMetadata node(uint32_t slot) const;
  NodeFileMetadataBlockReader reader() const;
  NodeFileMetadataBlockWriter writer() const;
  bool modified() const;
  // After the block was written.
  void clear_modified() const;

  // Either layout.
  static boost::asio::awaitable<
      std::expected<vorn_base::allocator::heapbox::HeapBox<NodeFileMetadataBlockData>, errors::StateErrors>>
  read_box_from_immutable_compat(repository::context::SharedContext context, vorn_base::types::Address address);
  static boost::asio::awaitable<std::expected<NodeFileMetadataBlock, errors::StateErrors>> load(
      repository::context::SharedContext context, vorn_base::types::Address address);
  boost::asio::awaitable<std::expected<vorn_base::types::Address, errors::StateErrors>> write(
      repository::context::SharedContext context) const;

 private:
  struct Shared {
    explicit Shared(vorn_base::allocator::heapbox::HeapBox<NodeFileMetadataBlockData> d) : data(std::move(d)) {}
    mutable std::shared_mutex mu;
    vorn_base::allocator::heapbox::HeapBox<NodeFileMetadataBlockData> data;  // guarded by mu
    bool modified = false;                                                   // guarded by mu
  };
  explicit NodeFileMetadataBlock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_revision::node
