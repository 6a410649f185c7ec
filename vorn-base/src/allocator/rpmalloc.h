// The allocator kit behind the switch. It was rpmalloc where the library was
// designed; on this platform mimalloc stands in with the same roles: the
// process-wide kit allocator and dedicated heaps for long-lived records.
//
// mimalloc heaps may only allocate on the thread that made them, so a
// "dedicated heap" here forwards to mimalloc's process-wide, thread-safe
// functions; it keeps only its own created flag for the statistics call. The
// kit runs with its statistics off, so every figure it reports is 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vorn-base/src/allocator.h"

namespace vorn_base::allocator::rpmalloc {

class RpmallocAllocator final : public Allocator {
 public:
  constexpr RpmallocAllocator() = default;
  void* allocate(size_t size, size_t align) noexcept override;
  void* allocate_zeroed(size_t size, size_t align) noexcept override;
  void release(void* ptr, size_t size, size_t align) noexcept override;
  void* reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept override;
  size_t usable_size(const void* ptr) const noexcept override;
};

extern constinit RpmallocAllocator RPMALLOC_ALLOCATOR;

// Figures of the kit's global statistics call, in the order the memory
// summary shows them.
struct GlobalStatistics {
  uint64_t active = 0;
  uint64_t active_peak = 0;
  uint64_t mapped = 0;
  uint64_t mapped_peak = 0;
  uint64_t committed = 0;
  uint64_t huge_alloc_peak = 0;
  uint64_t heap_count = 0;
};
GlobalStatistics global_statistics() noexcept;

class RpmallocHeapAllocator final : public Allocator {
 public:
  constexpr RpmallocHeapAllocator() = default;
  void* allocate(size_t size, size_t align) noexcept override;
  void* allocate_zeroed(size_t size, size_t align) noexcept override;
  void release(void* ptr, size_t size, size_t align) noexcept override;
  void* reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept override;
  size_t usable_size(const void* ptr) const noexcept override;

  bool created() const noexcept { return created_.load(std::memory_order_acquire); }
  // Bytes the heap holds; 0 when never created (and with statistics off).
  uint64_t held_bytes() const noexcept;

 private:
  std::atomic<bool> created_{false};
};

}  // namespace vorn_base::allocator::rpmalloc
