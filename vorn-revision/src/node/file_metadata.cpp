/*
 * Loads, guards and stores a block of 512 fixed-size file metadata records. A load reads the blob,
 * brings either stored layout into the current one and clears the flags word; a write stores the
 * current layout. Data, modified mark and mutex sit behind a shared pointer, so even const methods
 * can hand out a writer. Readers and writers carry the lock with them for as long as they live.
 */
#include "vorn-revision/src/node/file_metadata.h"

#include <fmt/format.h>

#include <cstring>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"

namespace vorn_revision::node {

namespace {

using vorn_base::allocator::heapbox::HeapBox;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_error_set::ext::forward_error_any;

// Slots 0 to 511 pass. Callers index the records straight afterwards, so they depend on fatal not
// returning.
void check_metadata_slot(uint32_t slot) {
  if (slot >= 512) vorn_base::allocator::fatal(fmt::format("file metadata slot {} is outside its block of 512", slot));
}

}  // namespace

const NodeFileMetadata& NodeFileMetadataBlockReader::node(uint32_t slot) const {
  check_metadata_slot(slot);
  return data_->records[slot];
}

// Asking for a record marks the block modified, even if the caller then changes nothing. Use a
// reader for plain lookups. The returned reference should not outlive the writer, whose lock
// protects it.
NodeFileMetadata& NodeFileMetadataBlockWriter::node(uint32_t slot) {
  check_metadata_slot(slot);
  *modified_ = true;
  return data_->records[slot];
}

NodeFileMetadataBlock NodeFileMetadataBlock::new_loaded(HeapBox<NodeFileMetadataBlockData> data) {
  // No lock is needed yet, since the data is not shared before the next line. A later write stores
  // the cleared word.
  data->flags = 0;
  return NodeFileMetadataBlock(std::make_shared<Shared>(std::move(data)));
}

NodeFileMetadataBlock NodeFileMetadataBlock::new_zeroed() {
  return NodeFileMetadataBlock(std::make_shared<Shared>(NodeFileMetadataBlockData::new_from_heap_zeroed()));
}

// Returns a copy, so the result stays valid after the lock is released.
NodeFileMetadata NodeFileMetadataBlock::node(uint32_t slot) const {
  check_metadata_slot(slot);
  std::shared_lock lock(shared_->mu);
  return shared_->data->records[slot];
}

NodeFileMetadataBlockReader NodeFileMetadataBlock::reader() const {
  return NodeFileMetadataBlockReader(std::shared_lock(shared_->mu), *shared_->data);
}

// The exclusive lock moves into the writer. Calling node(), reader() or modified() on this block
// from the same thread while the writer lives would block on that lock.
NodeFileMetadataBlockWriter NodeFileMetadataBlock::writer() const {
  return NodeFileMetadataBlockWriter(std::unique_lock(shared_->mu), *shared_->data, shared_->modified);
}

// write does not do this itself. A change made after write copied its image but before this call
// would lose its mark, so callers must keep writers out in between.
void NodeFileMetadataBlock::clear_modified() const {
  std::unique_lock lock(shared_->mu);
  shared_->modified = false;
}

bool NodeFileMetadataBlock::modified() const {
  std::shared_lock lock(shared_->mu);
  return shared_->modified;
}

boost::asio::awaitable<std::expected<HeapBox<NodeFileMetadataBlockData>, errors::StateErrors>>
NodeFileMetadataBlock::read_box_from_immutable_compat(repository::context::SharedContext context, Address address) {
  auto options = immutable::state_read_options(*context);
  // The limit is the larger of the two layouts, so an old blob fits as well.
  options.max_content_size = sizeof(NodeFileMetadataBlockData);
  auto op = immutable::read(context, address, options);
  auto got = co_await std::move(op);
  if (!got)
    co_return std::unexpected(
        forward_error_any<errors::StateErrors>(std::move(got).error(), "reading file metadata block"));
  // Starting from zeros matters for the old layout, which leaves header bytes 8 to 31 and slot 511
  // unfilled.
  auto data = NodeFileMetadataBlockData::new_from_heap_zeroed();
  auto* out = reinterpret_cast<uint8_t*>(data.get());
  const auto bytes = got->span();
  if (bytes.size() == sizeof(NodeFileMetadataBlockData)) {
    std::memcpy(out, bytes.data(), bytes.size());
  } else if (bytes.size() == NODE_FILE_METADATA_V0_SIZE) {
    // Same header and records; the last slot does not exist in this layout.
    std::memcpy(out, bytes.data(), 8);
    std::memcpy(out + 32, bytes.data() + 32, NODE_FILE_METADATA_V0_SIZE - 32);
  } else {
    co_return std::unexpected(errors::StateErrors::internal(
        fmt::format("file metadata block blob of {} bytes matches no layout", bytes.size())));
  }
  co_return std::move(data);
}

boost::asio::awaitable<std::expected<NodeFileMetadataBlock, errors::StateErrors>> NodeFileMetadataBlock::load(
    repository::context::SharedContext context, Address address) {
  auto op = read_box_from_immutable_compat(std::move(context), address);
  auto got = co_await std::move(op);
  if (!got) {
    co_return std::unexpected(
        forward_error_any<errors::StateErrors>(std::move(got).error(), "Failed to deserialize file metadata block"));
  }
  co_return new_loaded(std::move(*got));
}

boost::asio::awaitable<std::expected<Address, errors::StateErrors>> NodeFileMetadataBlock::write(
    repository::context::SharedContext context) const {
  Bytes image;
  {
    // The lock covers only the copy and is gone before the co_await. A coroutine may resume on
    // another thread, and a mutex must be unlocked by the thread that locked it.
    std::shared_lock lock(shared_->mu);
    image = Bytes::copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(shared_->data.get()),
                                                      sizeof(NodeFileMetadataBlockData)));
  }
  auto op = immutable::write(context, Context::zero(), std::move(image),
                             immutable::state_write_options(*context, /*record=*/false));
  auto written = co_await std::move(op);
  if (!written) {
    co_return std::unexpected(
        forward_error_any<errors::StateErrors>(std::move(written).error(), "Failed to serialize file metadata block"));
  }
  co_return *written;
}

}  // namespace vorn_revision::node
