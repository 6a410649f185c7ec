/*
 * Hands out windows of one reference-counted allocation and turns it back into a shared buffer at
 * the end.
 */
#include "vorn-storage/src/caller_buffer.h"

#include "vorn-base/src/allocator.h"

namespace vorn_storage::caller_buffer {

Hold::Hold(size_t length) : buffer_(BytesMut::with_capacity(length)) { buffer_.set_len(length); }

CallerBuffer CallerBuffer::allocate(size_t length) {
  auto hold = std::make_shared<Hold>(length);
  // Read first, because `hold` is moved away in the next statement.
  uint8_t* start = hold->data();
  return CallerBuffer(std::move(hold), start, length);
}

CallerBuffer CallerBuffer::split_off(size_t at) {
  if (at > len_) vorn_base::allocator::fatal("split index out of bounds");
  CallerBuffer tail(hold_, start_ + at, len_ - at);
  len_ = at;
  return tail;
}

std::expected<Bytes, StorageError> assembled(CallerBuffer buffer) {
  std::shared_ptr<Hold> hold = std::move(buffer.hold_);
  // A window shortened by `split_off` fails this even when it is the last, so reclaim through an
  // alias taken before splitting.
  const bool whole = hold && buffer.start_ == hold->data() && buffer.len_ == hold->size();
  if (!whole || hold.use_count() != 1) {
    return std::unexpected(StorageError::internal("failed to reclaim buffer after defragmenting"));
  }
  return std::move(hold->buffer_).freeze();
}

}  // namespace vorn_storage::caller_buffer
