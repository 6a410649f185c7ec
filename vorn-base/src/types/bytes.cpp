/*
 * Fills a uniquely owned BytesMut and hands its storage to shared, immutable Bytes. New storage is
 * allocated in grow_to, which with_capacity calls directly and extend and resize reach through
 * reserve. freeze moves the block out and leaves the builder empty.
 */
#include "vorn-base/src/types/bytes.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vorn_base::types::bytes {

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  BytesMut b = BytesMut::with_capacity(data.size());
  b.extend(data);
  return std::move(b).freeze();
}

Bytes Bytes::slice(size_t begin, size_t end) const noexcept {
  assert(begin <= end && end <= size_);
  // An empty slice drops the owner, so it neither keeps the block alive nor counts as sharing
  // storage.
  if (begin == end) return Bytes();
  return Bytes(owner_, data_ + begin, end - begin);
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

BytesMut BytesMut::with_capacity(size_t capacity) {
  BytesMut b;
  if (capacity > 0) b.grow_to(capacity);
  return b;
}

void BytesMut::grow_to(size_t capacity) {
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (len_ > 0) std::memcpy(fresh.get(), buf_.get(), len_);
  buf_ = std::move(fresh);
  cap_ = capacity;
}

void BytesMut::reserve(size_t additional) {
  size_t need = len_ + additional;
  if (need <= cap_) return;
  // Doubling keeps repeated small appends from copying each time: full at 64, one more byte gives
  // 128.
  grow_to(std::max(need, cap_ * 2));
}

void BytesMut::extend(std::span<const uint8_t> data) {
  if (data.empty()) return;
  reserve(data.size());
  std::memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
}

void BytesMut::resize(size_t len) {
  if (len > len_) {
    reserve(len - len_);
    std::memset(buf_.get() + len_, 0, len - len_);
  }
  len_ = len;
}

void BytesMut::set_len(size_t len) noexcept {
  assert(len <= cap_);
  len_ = len;
}

Bytes BytesMut::freeze() && {
  if (len_ == 0) {
    buf_.reset();
    cap_ = 0;
    return Bytes();
  }
  // Read before the move below, which leaves buf_ null.
  const uint8_t* data = buf_.get();
  size_t len = len_;
  std::shared_ptr<const uint8_t[]> owner(std::move(buf_));
  len_ = 0;
  cap_ = 0;
  return Bytes(std::move(owner), data, len);
}

}  // namespace vorn_base::types::bytes
