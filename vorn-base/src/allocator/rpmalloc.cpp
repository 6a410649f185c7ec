#include "vorn-base/src/allocator/rpmalloc.h"

#include <mimalloc.h>

#include "vorn-base/src/allocator/tracking.h"

namespace vorn_base::allocator::rpmalloc {

namespace {
// mimalloc's plain calls align blocks to 8 bytes, and to 16 for every size
// that is a multiple of 16; anything stricter goes to the aligned calls.
constexpr size_t kNaturalAlign = 8;
}  // namespace

constinit RpmallocAllocator RPMALLOC_ALLOCATOR;

void* RpmallocAllocator::allocate(size_t size, size_t align) noexcept {
  return align <= kNaturalAlign ? mi_malloc(size) : mi_malloc_aligned(size, align);
}

void* RpmallocAllocator::allocate_zeroed(size_t size, size_t align) noexcept {
  return align <= kNaturalAlign ? mi_zalloc(size) : mi_zalloc_aligned(size, align);
}

void RpmallocAllocator::release(void* ptr, size_t, size_t) noexcept { mi_free(ptr); }

void* RpmallocAllocator::reallocate(void* ptr, size_t, size_t align, size_t new_size) noexcept {
  return align <= kNaturalAlign ? mi_realloc(ptr, new_size) : mi_realloc_aligned(ptr, new_size, align);
}

size_t RpmallocAllocator::usable_size(const void* ptr) const noexcept { return mi_usable_size(ptr); }

GlobalStatistics global_statistics() noexcept { return GlobalStatistics{}; }

// The dedicated heaps record their events like the switch does (their bytes
// are not counted), the release before the free.
void* RpmallocHeapAllocator::allocate(size_t size, size_t align) noexcept {
  created_.store(true, std::memory_order_release);
  void* p = mi_malloc_aligned(size, align);
  if (p && (TRACKING_ALLOCATIONS & kTrackingFlag)) tracking::track_alloc(TRACKING_ALLOCATIONS, p, size);
  return p;
}

void* RpmallocHeapAllocator::allocate_zeroed(size_t size, size_t align) noexcept {
  created_.store(true, std::memory_order_release);
  void* p = mi_zalloc_aligned(size, align);
  if (p && (TRACKING_ALLOCATIONS & kTrackingFlag)) tracking::track_alloc(TRACKING_ALLOCATIONS, p, size);
  return p;
}

void RpmallocHeapAllocator::release(void* ptr, size_t, size_t) noexcept {
  if (!created()) return;  // nothing was ever allocated here
  if (ptr && (TRACKING_ALLOCATIONS & kTrackingFlag)) tracking::track_dealloc(ptr);
  mi_free(ptr);
}

void* RpmallocHeapAllocator::reallocate(void* ptr, size_t, size_t align, size_t new_size) noexcept {
  created_.store(true, std::memory_order_release);
  void* p = mi_realloc_aligned(ptr, new_size, align);
  if (p && (TRACKING_ALLOCATIONS & kTrackingFlag)) tracking::track_realloc(TRACKING_ALLOCATIONS, ptr, p, new_size);
  return p;
}

size_t RpmallocHeapAllocator::usable_size(const void* ptr) const noexcept { return mi_usable_size(ptr); }

uint64_t RpmallocHeapAllocator::held_bytes() const noexcept { return 0; }

}  // namespace vorn_base::allocator::rpmalloc
