/*
 * Runs HeapBuf over an allocator that counts calls and bytes, so a test can see when a block is
 * taken and that its bytes are returned, and checks that HeapBox hands out zeroed values. The
 * count uses requested sizes, not what the system allocator really sets aside, so the expected
 * figures are exact.
 */
#include "vorn-base/src/allocator/heapbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "vorn-base/src/allocator/heapbox.h"

namespace {

using namespace vorn_base::allocator;
using heapbuf::HeapBuf;

// Counts what passes through, forwarding to the system allocator.
class CountingAllocator final : public Allocator {
 public:
  void* allocate(size_t size, size_t align) noexcept override {
    ++allocations;
    held += size;
    return STANDARD_ALLOCATOR.allocate(size, align);
  }
  void* allocate_zeroed(size_t size, size_t align) noexcept override {
    ++allocations;
    held += size;
    return STANDARD_ALLOCATOR.allocate_zeroed(size, align);
  }
  void release(void* p, size_t size, size_t align) noexcept override {
    held -= size;
    STANDARD_ALLOCATOR.release(p, size, align);
  }
  void* reallocate(void* p, size_t old_size, size_t align, size_t new_size) noexcept override {
    // Unsigned arithmetic wraps when a block shrinks, and adding the wrapped difference still
    // gives the right total: a 10-byte block cut to 4 leaves 4.
    held += new_size - old_size;
    return STANDARD_ALLOCATOR.reallocate(p, old_size, align, new_size);
  }
  size_t usable_size(const void* p) const noexcept override { return STANDARD_ALLOCATOR.usable_size(p); }
  int allocations = 0;
  size_t held = 0;
};

std::span<const uint8_t> bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

TEST(VornHeapBuf, GrowthFollowsDoubling) {
  CountingAllocator counting;
  {
    HeapBuf buf = HeapBuf::with_capacity_in(0, &counting);
    buf.extend_from_slice({});
    EXPECT_EQ(counting.allocations, 0);
    EXPECT_EQ(buf.capacity(), 0u);
    // From nothing, the need of 5 beats twice 0; the next byte needs 6, and twice 5 wins.
    buf.extend_from_slice(bytes("hello"));
    EXPECT_EQ(buf.capacity(), 5u);
    buf.extend_from_slice(bytes("!"));
    EXPECT_EQ(buf.capacity(), 10u);
    EXPECT_EQ(std::string(buf.contents().begin(), buf.contents().end()), "hello!");
    // The 5-byte block was returned when the bytes moved, so only the new 10 count.
    EXPECT_EQ(counting.held, 10u);
    buf.release();
    EXPECT_TRUE(buf.contents().empty());
    EXPECT_EQ(counting.held, 0u);
    // The buffer is still bound to the counting allocator, and its destructor gives this block
    // back at the end of the scope.
    buf.extend_from_slice(bytes("again"));
    EXPECT_EQ(std::string(buf.contents().begin(), buf.contents().end()), "again");
  }
  EXPECT_EQ(counting.held, 0u);
}

TEST(VornHeapBuf, CapacityUpFrontAndTheSwitchAsDefault) {
  HeapBuf buf = HeapBuf::with_capacity_in(64, nullptr);
  EXPECT_EQ(buf.capacity(), 64u);
  EXPECT_TRUE(buf.contents().empty());
  buf.extend_from_slice(bytes("abc"));
  EXPECT_EQ(buf.capacity(), 64u);
}

TEST(VornHeapBufDeathTest, LayoutOverflow) {
  EXPECT_DEATH(HeapBuf::layout(std::numeric_limits<size_t>::max()), "node name buffer capacity overflows a layout");
}

struct NodeBlock {
  uint64_t ids[16];
  uint32_t count;
};

TEST(VornHeapBox, ZeroedInTheNodeBlockHeap) {
  auto box = vorn_base::types::ZeroHeapAlloc<NodeBlock>::new_from_heap_zeroed();
  // Holds with or without a dedicated heap, since the box keeps the pointer it was given, null
  // included.
  EXPECT_EQ(box.allocator(), node_block_allocator());
  for (uint64_t id : box->ids) EXPECT_EQ(id, 0u);
  EXPECT_EQ(box->count, 0u);
  box->count = 3;
  auto moved = std::move(box);
  EXPECT_EQ(moved->count, 3u);
}

}  // namespace
