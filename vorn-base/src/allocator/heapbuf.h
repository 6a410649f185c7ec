// HeapBuf: a growable byte buffer that lives in a chosen allocator (the node
// block heap) instead of the general heap; the revision layer keeps the name
// tables of its node blocks in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn-base/src/allocator.h"

namespace vorn_base::allocator::heapbuf {

class HeapBuf {
 public:
  // An empty buffer bound to `allocator` (null: the switch), holding
  // `capacity` bytes when that is above 0.
  static HeapBuf with_capacity_in(size_t capacity, Allocator* allocator);

  HeapBuf() noexcept = default;
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf() { release(); }

  // Appends, growing to the larger of twice the capacity and what is needed.
  void extend_from_slice(std::span<const uint8_t> bytes);
  // Moves the bytes in use into a new block of `new_capacity` bytes.
  void grow_to(size_t new_capacity);
  // Gives the block back; the contents are empty afterwards.
  void release() noexcept;
  // The capacity, checked to fit a signed machine word (fatal otherwise).
  static size_t layout(size_t capacity) noexcept;

  std::span<const uint8_t> contents() const noexcept {
    return capacity_ == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(data_, len_);
  }
  // The bytes in use, for rewriting in place.
  std::span<uint8_t> contents_mut() noexcept {
    return capacity_ == 0 ? std::span<uint8_t>() : std::span<uint8_t>(data_, len_);
  }
  size_t size() const noexcept { return capacity_ == 0 ? 0 : len_; }
  size_t capacity() const noexcept { return capacity_; }

 private:
  Allocator& target() const noexcept;

  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t capacity_ = 0;
  Allocator* allocator_ = nullptr;
};

}  // namespace vorn_base::allocator::heapbuf
