// Allocation tracking: with "tracking" in VORN_ALLOCATOR every allocation and
// release through the switch is sent, with the 8 innermost return addresses
// of its caller, to a thread that appends it to "allocations.dmp" in the
// current directory. The file is a sequence of 96-byte records in the
// machine's byte order, without header:
//
//   u64 timestamp   microseconds since the first tracked event
//   u64 address
//   u64 size        0xFFFFFFFFFFFFFFFF for a release
//   u64 slots       always 8
//   u64 stack[8]    innermost first, 0 where there is no frame
//
// Meant for diagnosis: each event costs a stack walk and a queue push.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn_base::allocator::tracking {

inline constexpr uint64_t kReleaseSize = ~uint64_t{0};
inline constexpr size_t kStackSlots = 8;
inline constexpr size_t kRecordBytes = 96;
inline constexpr const char* kDumpFileName = "allocations.dmp";

struct Record {
  uint64_t timestamp = 0;
  uint64_t address = 0;
  uint64_t size = 0;
  std::array<uint64_t, kStackSlots> stack{};
};

// Set while this thread records an event (and for the dump thread's whole
// life), so allocations made while recording are not recorded.
extern thread_local bool IN_ALLOCATOR;

void track_alloc(uint8_t flags, void* ptr, size_t size) noexcept;
void track_dealloc(void* ptr) noexcept;
// A release of the old block and an allocation of the new one, one stack.
void track_realloc(uint8_t flags, void* old_ptr, void* new_ptr, size_t new_size) noexcept;

// Return addresses of the caller's caller and up.
std::array<uint64_t, kStackSlots> callstack() noexcept;
// Microseconds since the first call.
uint64_t timestamp() noexcept;

// The sending end of the record queue; made, and the dump thread started, at
// the first call. Sending never blocks.
class AllocationDump {
 public:
  void send(const Record& record) noexcept;
};
AllocationDump& allocation_dump() noexcept;

// Starts the thread that writes records to the dump file; ends the process
// with "failed to spawn thread" when it cannot start.
void spawn_allocation_file_dump() noexcept;

}  // namespace vorn_base::allocator::tracking
