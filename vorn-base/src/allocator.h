// The process allocator switch. Every C++ allocation of the executable
// (every form of global operator new and delete, replaced below the switch in
// allocator.cpp) goes through `VornAllocator`, which picks once, at the first
// request, between the allocator kit (mimalloc here) and the system
// allocator (the malloc family):
//
//   VORN_ALLOCATOR unset                  -> kit
//   contains "system" (case-sensitive)    -> system allocator
//   contains "tracking"                   -> also record every allocation and
//                                            release to "allocations.dmp"
//   VORN_MEMORY_STATS set, not "" or "0"  -> count live and peak bytes
//
// C `malloc` called by other libraries (GLib, curl, ICU, ...) does not pass
// through the switch; it stays with the C library's allocator whatever the
// choice.
//
// The application presets VORN_ALLOCATOR to "system" before anything
// allocates, so the kit serves only when the user asks for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_base::allocator {

// The four operations every allocator of the library offers. A null result
// means the request could not be served.
class Allocator {
 public:
  virtual void* allocate(size_t size, size_t align) noexcept = 0;
  virtual void* allocate_zeroed(size_t size, size_t align) noexcept = 0;
  virtual void release(void* ptr, size_t size, size_t align) noexcept = 0;
  virtual void* reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept = 0;
  // Bytes the block really holds (at least the size asked for).
  virtual size_t usable_size(const void* ptr) const noexcept = 0;

 protected:
  constexpr Allocator() = default;
  ~Allocator() = default;
};

// The malloc family of the C library.
class SystemAllocator final : public Allocator {
 public:
  constexpr SystemAllocator() = default;
  void* allocate(size_t size, size_t align) noexcept override;
  void* allocate_zeroed(size_t size, size_t align) noexcept override;
  void release(void* ptr, size_t size, size_t align) noexcept override;
  void* reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept override;
  size_t usable_size(const void* ptr) const noexcept override;
};

extern constinit SystemAllocator STANDARD_ALLOCATOR;

// Flag bits of TRACKING_ALLOCATIONS.
inline constexpr uint8_t kTrackingFlag = 2;
inline constexpr uint8_t kStatisticsFlag = 4;

// Written only while the allocator is selected, read freely afterwards.
extern uint8_t TRACKING_ALLOCATIONS;
extern std::atomic<uint64_t> LIVE_BYTES;
extern std::atomic<uint64_t> PEAK_BYTES;

// What the environment asks for.
struct Selection {
  bool system = false;
  bool tracking = false;
  bool statistics = false;
  bool operator==(const Selection&) const = default;
};
// null stands for an unset variable.
Selection selection_for(const char* vorn_allocator, const char* vorn_memory_stats) noexcept;

// The selected allocator (selected at the first call) and the flags.
Allocator& default_allocator() noexcept;

// The value the switch reads when VORN_ALLOCATOR is unset at its first
// request. For a program that wants another default than the allocator kit:
// shared libraries may allocate before the program's own constructors can set
// the variable, so it is set from a pre-initialiser, before any of them.
void set_unset_env_default(const char* value) noexcept;
// Sets the statistics flag from VORN_MEMORY_STATS (part of the selection).
void measure_from_environment() noexcept;
// VORN_MEMORY_STATS set, not empty and not "0"; computed once.
bool memory_stats_requested() noexcept;

// The switch: forwards to the selected allocator and keeps the counters and
// the allocation record when their flags are set.
class VornAllocator final : public Allocator {
 public:
  constexpr VornAllocator() = default;
  void* allocate(size_t size, size_t align) noexcept override;
  void* allocate_zeroed(size_t size, size_t align) noexcept override;
  void release(void* ptr, size_t size, size_t align) noexcept override;
  void* reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) noexcept override;
  size_t usable_size(const void* ptr) const noexcept override;
};

extern constinit VornAllocator GLOBAL_ALLOCATOR;

// Counter updates of the statistics flag, exposed for the switch's users.
void count_allocated(uint64_t bytes) noexcept;
void count_released(uint64_t bytes) noexcept;

// Allocator of chunked-vector chunks: with "system" in VORN_ALLOCATOR the
// system allocator itself (neither counted nor tracked), else a dedicated
// heap of the kit.
Allocator& growvec_allocator() noexcept;
// Allocator of node blocks and node-name buffers: none with "system" (they go
// through the switch), else a dedicated heap of the kit.
Allocator* node_block_allocator() noexcept;

// "memory: held <L> MiB (peak <P>); rpmalloc active ... node blocks <NB> MiB allocated"
std::string memory_summary();

// Ends the process with "memory allocation of <n> bytes failed".
[[noreturn]] void handle_alloc_error(size_t size) noexcept;
// Ends the process with the message on standard error.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace vorn_base::allocator
