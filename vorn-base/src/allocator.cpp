#include "vorn-base/src/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "vorn-base/src/allocator/growvec.h"
#include "vorn-base/src/allocator/rpmalloc.h"
#include "vorn-base/src/allocator/tracking.h"

namespace vorn_base::allocator {

namespace {

// malloc's own alignment on this platform.
constexpr size_t kMinAlign = alignof(std::max_align_t);

std::atomic<Allocator*> SELECTED_ALLOCATOR{nullptr};
std::atomic<const char*> UNSET_ENV_DEFAULT{nullptr};

constinit rpmalloc::RpmallocHeapAllocator RPMALLOC_HEAP_ALLOCATOR;
constinit rpmalloc::RpmallocHeapAllocator NODE_BLOCK_HEAP_ALLOCATOR;

bool stats_value_on(const char* v) noexcept { return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0; }

// VORN_ALLOCATOR, or the sanitizer builds' default when it is unset. The
// sanitizers watch the C library's allocator only: under the kit, memory one
// thread frees and another reuses looks unordered to the thread sanitizer,
// and the address sanitizer cannot see a use after free.
const char* allocator_choice() noexcept {
  const char* v = std::getenv("VORN_ALLOCATOR");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (v == nullptr) v = "system";
#endif
  return v;
}

bool allocator_wants_system() noexcept {
  const char* v = allocator_choice();
  return v != nullptr && std::strstr(v, "system") != nullptr;
}

// Nothing here may allocate: the first request of the process lands here.
Allocator* select_once() noexcept {
  static Allocator* const chosen = [] {
    measure_from_environment();
    const char* chosen_by = allocator_choice();
    if (chosen_by == nullptr) chosen_by = UNSET_ENV_DEFAULT.load(std::memory_order_acquire);
    Selection sel = selection_for(chosen_by, nullptr);
    if (sel.tracking) TRACKING_ALLOCATIONS |= kTrackingFlag;
    return sel.system ? static_cast<Allocator*>(&STANDARD_ALLOCATOR)
                      : static_cast<Allocator*>(&rpmalloc::RPMALLOC_ALLOCATOR);
  }();
  SELECTED_ALLOCATOR.store(chosen, std::memory_order_release);
  return chosen;
}

void raise_peak(uint64_t live) noexcept {
  uint64_t peak = PEAK_BYTES.load(std::memory_order_relaxed);
  while (live > peak && !PEAK_BYTES.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace

constinit SystemAllocator STANDARD_ALLOCATOR;
constinit VornAllocator GLOBAL_ALLOCATOR;
uint8_t TRACKING_ALLOCATIONS = 0;
std::atomic<uint64_t> LIVE_BYTES{0};
std::atomic<uint64_t> PEAK_BYTES{0};

// --- system allocator ----------------------------------------------------------

void* SystemAllocator::allocate(size_t size, size_t align) noexcept {
  if (align <= kMinAlign && align <= size) return std::malloc(size);
  void* p = nullptr;
  return ::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? p : nullptr;
}

void* SystemAllocator::allocate_zeroed(size_t size, size_t align) noexcept {
  if (align <= kMinAlign && align <= size) return std::calloc(size, 1);
  void* p = allocate(size, align);
  if (p) std::memset(p, 0, size);
  return p;
}

void SystemAllocator::release(void* ptr, size_t, size_t) noexcept { std::free(ptr); }

void* SystemAllocator::reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept {
  if (align <= kMinAlign && align <= new_size) return std::realloc(ptr, new_size);
  void* fresh = allocate(new_size, align);
  if (fresh) {
    std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
    std::free(ptr);
  }
  return fresh;
}

size_t SystemAllocator::usable_size(const void* ptr) const noexcept {
  return ::malloc_usable_size(const_cast<void*>(ptr));
}

// --- selection -------------------------------------------------------------------

Selection selection_for(const char* vorn_allocator, const char* vorn_memory_stats) noexcept {
  Selection sel;
  sel.statistics = stats_value_on(vorn_memory_stats);
  if (vorn_allocator != nullptr) {
    sel.tracking = std::strstr(vorn_allocator, "tracking") != nullptr;
    sel.system = std::strstr(vorn_allocator, "system") != nullptr;
  }
  return sel;
}

void measure_from_environment() noexcept {
  if (stats_value_on(std::getenv("VORN_MEMORY_STATS"))) TRACKING_ALLOCATIONS |= kStatisticsFlag;
}

bool memory_stats_requested() noexcept {
  static const bool requested = stats_value_on(std::getenv("VORN_MEMORY_STATS"));
  return requested;
}

void set_unset_env_default(const char* value) noexcept { UNSET_ENV_DEFAULT.store(value, std::memory_order_release); }

Allocator& default_allocator() noexcept {
  Allocator* a = SELECTED_ALLOCATOR.load(std::memory_order_acquire);
  if (a == nullptr) [[unlikely]]
    a = select_once();
  return *a;
}

// --- the switch ------------------------------------------------------------------

void count_allocated(uint64_t bytes) noexcept {
  uint64_t live = LIVE_BYTES.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  raise_peak(live);
}

void count_released(uint64_t bytes) noexcept { LIVE_BYTES.fetch_sub(bytes, std::memory_order_relaxed); }

namespace {
[[gnu::cold]] void note_allocated(void* p, size_t size) noexcept {
  uint8_t flags = TRACKING_ALLOCATIONS;
  if (flags & kStatisticsFlag) count_allocated(size);
  if (flags & kTrackingFlag) tracking::track_alloc(flags, p, size);
}
[[gnu::cold]] void note_released(void* p, size_t size) noexcept {
  uint8_t flags = TRACKING_ALLOCATIONS;
  if (flags & kStatisticsFlag) count_released(size);
  if (flags & kTrackingFlag) tracking::track_dealloc(p);
}
}  // namespace

void* VornAllocator::allocate(size_t size, size_t align) noexcept {
  Allocator& a = default_allocator();
  void* p = a.allocate(size, align);
  if (p && TRACKING_ALLOCATIONS) [[unlikely]]
    note_allocated(p, size);
  return p;
}

void* VornAllocator::allocate_zeroed(size_t size, size_t align) noexcept {
  Allocator& a = default_allocator();
  void* p = a.allocate_zeroed(size, align);
  if (p && TRACKING_ALLOCATIONS) [[unlikely]]
    note_allocated(p, size);
  return p;
}

void VornAllocator::release(void* ptr, size_t size, size_t align) noexcept {
  Allocator& a = default_allocator();
  if (ptr && TRACKING_ALLOCATIONS) [[unlikely]]
    note_released(ptr, size);
  a.release(ptr, size, align);
}

void* VornAllocator::reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept {
  Allocator& a = default_allocator();
  void* p = a.reallocate(ptr, old_size, align, new_size);
  if (p && TRACKING_ALLOCATIONS) [[unlikely]] {
    uint8_t flags = TRACKING_ALLOCATIONS;
    if (flags & kStatisticsFlag) {
      // For this moment the peak counts the old and the new block together.
      count_allocated(new_size);
      count_released(old_size);
    }
    if (flags & kTrackingFlag) tracking::track_realloc(flags, ptr, p, new_size);
  }
  return p;
}

size_t VornAllocator::usable_size(const void* ptr) const noexcept { return default_allocator().usable_size(ptr); }

// --- dedicated allocators ----------------------------------------------------------

Allocator& growvec_allocator() noexcept {
  static Allocator* const chosen = allocator_wants_system() ? static_cast<Allocator*>(&STANDARD_ALLOCATOR)
                                                            : static_cast<Allocator*>(&RPMALLOC_HEAP_ALLOCATOR);
  return *chosen;
}

Allocator* node_block_allocator() noexcept {
  static Allocator* const chosen =
      allocator_wants_system() ? nullptr : static_cast<Allocator*>(&NODE_BLOCK_HEAP_ALLOCATOR);
  return chosen;
}

std::string memory_summary() {
  constexpr int kMiB = 20;
  rpmalloc::GlobalStatistics kit = rpmalloc::global_statistics();
  return fmt::format(
      "memory: held {} MiB (peak {}); rpmalloc active {} MiB (peak {}), mapped {} MiB (peak {}), committed {} MiB, "
      "huge allocations peak {} MiB, heaps {}; growvec used {} MiB of {} MiB allocated; node blocks {} MiB allocated",
      LIVE_BYTES.load() >> kMiB, PEAK_BYTES.load() >> kMiB, kit.active >> kMiB, kit.active_peak >> kMiB,
      kit.mapped >> kMiB, kit.mapped_peak >> kMiB, kit.committed >> kMiB, kit.huge_alloc_peak >> kMiB, kit.heap_count,
      growvec::GROWVEC_MEMORY_USED.load() >> kMiB, RPMALLOC_HEAP_ALLOCATOR.held_bytes() >> kMiB,
      NODE_BLOCK_HEAP_ALLOCATOR.held_bytes() >> kMiB);
}

void fatal(std::string_view message) noexcept {
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

void handle_alloc_error(size_t size) noexcept {
  // Formatted on the stack: the heap just failed.
  char buf[96];
  auto r = fmt::format_to_n(buf, sizeof buf, "memory allocation of {} bytes failed", size);
  fatal(std::string_view(buf, r.size < sizeof buf ? r.size : sizeof buf));
}

}  // namespace vorn_base::allocator

// --- the global operators -------------------------------------------------------------
//
// Every form of operator new and delete goes through the switch. Blocks are
// counted by the bytes they really hold: an unsized delete (delete[] of
// trivially destructible arrays, for one) does not say how large the block
// was, so both sides ask the allocator instead.
//
// Sanitizer builds keep the sanitizer's own operators, which is how they
// see every C++ allocation.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

using vorn_base::allocator::Allocator;
using vorn_base::allocator::TRACKING_ALLOCATIONS;

void* global_allocate(size_t size, size_t align) noexcept {
  Allocator& a = vorn_base::allocator::default_allocator();
  if (size == 0) size = 1;  // every new gives a distinct block
  void* p = a.allocate(size, align);
  if (p && TRACKING_ALLOCATIONS) [[unlikely]] {
    uint8_t flags = TRACKING_ALLOCATIONS;
    if (flags & vorn_base::allocator::kStatisticsFlag) vorn_base::allocator::count_allocated(a.usable_size(p));
    if (flags & vorn_base::allocator::kTrackingFlag) vorn_base::allocator::tracking::track_alloc(flags, p, size);
  }
  return p;
}

void global_release(void* p, size_t align) noexcept {
  if (p == nullptr) return;
  Allocator& a = vorn_base::allocator::default_allocator();
  if (TRACKING_ALLOCATIONS) [[unlikely]] {
    uint8_t flags = TRACKING_ALLOCATIONS;
    if (flags & vorn_base::allocator::kStatisticsFlag) vorn_base::allocator::count_released(a.usable_size(p));
    if (flags & vorn_base::allocator::kTrackingFlag) vorn_base::allocator::tracking::track_dealloc(p);
  }
  a.release(p, 0, align);
}

// Without a new_handler a failed allocation ends the process with its size
// on standard error instead of throwing: nothing up the stack can do better
// than die, and a std::bad_alloc caught at some boundary would only hide why.
// An installed handler still gets its turns, and may throw.
void* throwing_allocate(size_t size, size_t align) {
  for (;;) {
    if (void* p = global_allocate(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) vorn_base::allocator::handle_alloc_error(size);
    handler();
  }
}

// The nothrow forms answer null where the throwing ones would end the process.
void* nothrow_allocate(size_t size, size_t align) noexcept {
  for (;;) {
    if (void* p = global_allocate(size, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (...) {
      return nullptr;
    }
  }
}

// Plain new asks for no particular alignment: what malloc (or the kit) gives
// for a block of that size suits every object that fits in it.
constexpr size_t kNewAlign = 1;

}  // namespace

void* operator new(size_t size) { return throwing_allocate(size, kNewAlign); }
void* operator new[](size_t size) { return throwing_allocate(size, kNewAlign); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return nothrow_allocate(size, kNewAlign); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return nothrow_allocate(size, kNewAlign); }
void* operator new(size_t size, std::align_val_t al) { return throwing_allocate(size, static_cast<size_t>(al)); }
void* operator new[](size_t size, std::align_val_t al) { return throwing_allocate(size, static_cast<size_t>(al)); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return nothrow_allocate(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return nothrow_allocate(size, static_cast<size_t>(al));
}

void operator delete(void* p) noexcept { global_release(p, kNewAlign); }
void operator delete[](void* p) noexcept { global_release(p, kNewAlign); }
void operator delete(void* p, size_t) noexcept { global_release(p, kNewAlign); }
void operator delete[](void* p, size_t) noexcept { global_release(p, kNewAlign); }
void operator delete(void* p, const std::nothrow_t&) noexcept { global_release(p, kNewAlign); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { global_release(p, kNewAlign); }
void operator delete(void* p, std::align_val_t al) noexcept { global_release(p, static_cast<size_t>(al)); }
void operator delete[](void* p, std::align_val_t al) noexcept { global_release(p, static_cast<size_t>(al)); }
void operator delete(void* p, size_t, std::align_val_t al) noexcept { global_release(p, static_cast<size_t>(al)); }
void operator delete[](void* p, size_t, std::align_val_t al) noexcept { global_release(p, static_cast<size_t>(al)); }
void operator delete(void* p, std::align_val_t al, const std::nothrow_t&) noexcept {
  global_release(p, static_cast<size_t>(al));
}
void operator delete[](void* p, std::align_val_t al, const std::nothrow_t&) noexcept {
  global_release(p, static_cast<size_t>(al));
}

#endif
