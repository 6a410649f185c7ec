/*
 * Keeps bytes in one block and, when an append does not fit, takes a larger block, copies the
 * bytes in use and returns the old one. A capacity of 0 means no block is held, and len_ is then
 * ignored. The allocator stays bound through release, so an emptied buffer can be filled again.
 */
#include "vorn-base/src/allocator/heapbuf.h"

#include <cstring>
#include <limits>
#include <utility>

namespace vorn_base::allocator::heapbuf {

namespace {
constexpr size_t kMaxLayout = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());
}  // namespace

HeapBuf HeapBuf::with_capacity_in(size_t capacity, Allocator* allocator) {
  HeapBuf buf;
  buf.allocator_ = allocator;
  if (capacity > 0) buf.grow_to(capacity);
  return buf;
}

HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      allocator_(other.allocator_) {}

HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  if (this != &other) {
    // The old block goes back through the old allocator_, so this comes before allocator_ is
    // replaced.
    release();
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    allocator_ = other.allocator_;
  }
  return *this;
}

Allocator& HeapBuf::target() const noexcept {
  return allocator_ ? *allocator_ : static_cast<Allocator&>(GLOBAL_ALLOCATOR);
}

size_t HeapBuf::layout(size_t capacity) noexcept {
  if (capacity > kMaxLayout) fatal("node name buffer capacity overflows a layout");
  return capacity;
}

void HeapBuf::grow_to(size_t new_capacity) {
  layout(new_capacity);
  auto* fresh = static_cast<uint8_t*>(target().allocate(new_capacity, 1));
  if (fresh == nullptr) handle_alloc_error(new_capacity);
  if (capacity_ > 0 && len_ > 0) std::memcpy(fresh, data_, len_);
  // release() leaves len_ standing, so with no block the old count is stale and must not be
  // carried over.
  const size_t len = capacity_ > 0 ? len_ : 0;
  release();
  data_ = fresh;
  capacity_ = new_capacity;
  len_ = len;
}

void HeapBuf::extend_from_slice(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t used = size();
  // Sums past size_t and doublings past kMaxLayout become the largest size_t, which layout()
  // rejects, instead of wrapping to a small block. From capacity 5, one more byte needs 6 and gets
  // 10.
  const size_t needed = used > std::numeric_limits<size_t>::max() - bytes.size() ? std::numeric_limits<size_t>::max()
                                                                                 : used + bytes.size();
  if (needed > capacity_) {
    const size_t doubled = capacity_ > kMaxLayout / 2 ? std::numeric_limits<size_t>::max() : capacity_ * 2;
    grow_to(doubled > needed ? doubled : needed);
  }
  std::memcpy(data_ + used, bytes.data(), bytes.size());
  len_ = needed;
}

void HeapBuf::release() noexcept {
  if (capacity_ == 0) return;
  target().release(data_, layout(capacity_), 1);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace vorn_base::allocator::heapbuf
