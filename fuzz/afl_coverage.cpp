#include "fuzz/afl_coverage.h"

#include <cstdint>

// AFL++'s runtime (afl-compiler-rt.o): the map it shares with afl-fuzz, and a
// scratch map of its own until the fork server has attached the shared one.
extern "C" unsigned char* __afl_area_ptr;

namespace {

// The map size afl-fuzz is told when the runtime has no instrumented blocks
// of its own to count (the default of afl-compiler-rt).
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;

thread_local std::uintptr_t previous_block = 0;

}  // namespace

namespace quorrel_fuzz {

void restart_coverage_trace() { previous_block = 0; }

}  // namespace quorrel_fuzz

// Blocks are named by their return address: the same for every process forked
// from one fork server, which is all the map must agree on. The multiplier
// spreads addresses that differ in few bits over the whole map.
extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  __afl_area_ptr[(block ^ previous_block) & kMapMask]++;
  previous_block = block >> 1;
}
