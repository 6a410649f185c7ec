// HeapBox<T>: one zero-initialised plain value in the node block heap (or in
// the switch when there is none); the revision layer keeps its node blocks
// and file-metadata blocks in it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "vorn-base/src/allocator.h"

namespace vorn_base::allocator::heapbox {

template <class T>
class HeapBox {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>,
                "a heap box holds plain data; nothing runs when it is dropped");

 public:
  // T's bytes all zero.
  static HeapBox new_from_heap_zeroed() {
    Allocator* from = node_block_allocator();
    Allocator& a = from ? *from : static_cast<Allocator&>(GLOBAL_ALLOCATOR);
    void* p = a.allocate_zeroed(sizeof(T), alignof(T));
    if (p == nullptr) handle_alloc_error(sizeof(T));
    return HeapBox(static_cast<T*>(p), from);
  }

  HeapBox(HeapBox&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)), from_(other.from_) {}
  HeapBox& operator=(HeapBox&& other) noexcept {
    if (this != &other) {
      free();
      ptr_ = std::exchange(other.ptr_, nullptr);
      from_ = other.from_;
    }
    return *this;
  }
  HeapBox(const HeapBox&) = delete;
  HeapBox& operator=(const HeapBox&) = delete;
  ~HeapBox() { free(); }

  T& operator*() noexcept { return *ptr_; }
  const T& operator*() const noexcept { return *ptr_; }
  T* operator->() noexcept { return ptr_; }
  const T* operator->() const noexcept { return ptr_; }
  T* get() noexcept { return ptr_; }
  const T* get() const noexcept { return ptr_; }
  // The allocator the value came from; null for the switch.
  Allocator* allocator() const noexcept { return from_; }

 private:
  HeapBox(T* p, Allocator* from) noexcept : ptr_(p), from_(from) {}
  void free() noexcept {
    if (ptr_ == nullptr) return;
    Allocator& a = from_ ? *from_ : static_cast<Allocator&>(GLOBAL_ALLOCATOR);
    a.release(ptr_, sizeof(T), alignof(T));
    ptr_ = nullptr;
  }

  T* ptr_ = nullptr;
  Allocator* from_ = nullptr;
};

}  // namespace vorn_base::allocator::heapbox

namespace vorn_base::types {

// The way node block types are made: zeroed, in their dedicated heap.
template <class T>
struct ZeroHeapAlloc {
  static allocator::heapbox::HeapBox<T> new_from_heap_zeroed() {
    return allocator::heapbox::HeapBox<T>::new_from_heap_zeroed();
  }
};

}  // namespace vorn_base::types
