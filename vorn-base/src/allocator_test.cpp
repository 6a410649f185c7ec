/*
 * These tests pin down which allocator a pair of environment strings selects, how the byte
 * counters move, what each allocator object must deliver, and where operator new and the C
 * library's calloc get their memory. The counters, the default allocator and the environment
 * belong to the whole process, so the tests compare against starting values or work out the
 * expected result from VORN_ALLOCATOR. Most checks can therefore run under either choice of
 * allocator, while the summary test needs statistics to be off.
 */
#include "vorn-base/src/allocator.h"

#include <gtest/gtest.h>

#include <mimalloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/support/operator_new_checks.h"
#include "vorn-base/src/allocator/growvec.h"
#include "vorn-base/src/allocator/rpmalloc.h"

namespace {

using namespace vorn_base::allocator;

// Both strings are passed in directly, so the table covers unset values without touching the
// process environment. The "mysystemx" row fixes that the name is matched as a substring, not as a
// whole word. For statistics, only unset, empty and exactly "0" mean off, so "00" and "false" turn
// them on.
TEST(VornAllocatorSelection, EnvironmentValues) {
  struct Case {
    const char* allocator;
    const char* stats;
    Selection want;
  } cases[] = {
      {nullptr, nullptr, {false, false, false}},
      {"system", nullptr, {true, false, false}},
      {"System", nullptr, {false, false, false}},  // case-sensitive
      {"mysystemx", nullptr, {true, false, false}},
      {"system,tracking", nullptr, {true, true, false}},
      {"tracking+system", nullptr, {true, true, false}},
      {"tracking", nullptr, {false, true, false}},
      {"rpmalloc", nullptr, {false, false, false}},
      {"", nullptr, {false, false, false}},
      {nullptr, "0", {false, false, false}},
      {nullptr, "", {false, false, false}},
      {nullptr, "00", {false, false, true}},
      {nullptr, "1", {false, false, true}},
      {nullptr, "false", {false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selection_for(c.allocator, c.stats), c.want)
        << (c.allocator ? c.allocator : "<unset>") << " / " << (c.stats ? c.stats : "<unset>");
  }
}

TEST(VornAllocatorCounters, LiveAndPeak) {
  // The counters may already hold earlier allocations, so the test measures changes from this
  // value. The peak is compared with >= because an earlier moment may have reached a higher one.
  const uint64_t live = LIVE_BYTES.load();
  count_allocated(100);
  EXPECT_EQ(LIVE_BYTES.load(), live + 100);
  EXPECT_GE(PEAK_BYTES.load(), live + 100);
  count_released(100);
  EXPECT_EQ(LIVE_BYTES.load(), live);
  EXPECT_GE(PEAK_BYTES.load(), live + 100);
}

class VornAllocatorBackends : public ::testing::TestWithParam<Allocator*> {};

TEST_P(VornAllocatorBackends, AlignmentZeroingAndReallocation) {
  Allocator& a = *GetParam();
  // The pairs include sizes far below their alignment, such as 1 byte at 4096, where the size
  // alone would not lead an allocator to a suitable address.
  for (size_t align : {1, 8, 16, 64, 4096}) {
    for (size_t size : {1, 24, 100, 5000}) {
      auto* p = static_cast<unsigned char*>(a.allocate_zeroed(size, align));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << size << "/" << align;
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << "/" << align;
      EXPECT_GE(a.usable_size(p), size);
      std::memset(p, 0xAB, size);
      // Growing to three times the size must keep the old bytes and the alignment. The bytes past
      // the old size are not checked, since nothing here requires them to be zero.
      auto* q = static_cast<unsigned char*>(a.reallocate(p, size, align, size * 3));
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % align, 0u);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(q[i], 0xAB);
      // The release passes the size after growth, 15000 for the 5000-byte case, because q is now a
      // block of that size.
      a.release(q, size * 3, align);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SystemAndKit, VornAllocatorBackends,
                         ::testing::Values(static_cast<Allocator*>(&STANDARD_ALLOCATOR),
                                           static_cast<Allocator*>(&rpmalloc::RPMALLOC_ALLOCATOR),
                                           static_cast<Allocator*>(&GLOBAL_ALLOCATOR)));

TEST(VornAllocatorSwitch, CMallocStaysWithTheCLibrary) {
  void* p = std::calloc(64, 1);
  EXPECT_FALSE(mi_is_in_heap_region(p));
  std::free(p);
}

TEST(VornAllocatorSwitch, OperatorNewGoesToTheSelectedAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds keep the sanitizer's own operator new, so there is no switch to test";
#endif
  const bool system = selection_for(std::getenv("VORN_ALLOCATOR"), nullptr).system;
  auto small = std::make_unique<int>(3);
  auto big = std::make_unique<char[]>(1 << 20);
  // An alignment of 64 exceeds the usual default for operator new, so this object goes through the
  // overload that takes an alignment, a separate path from the two allocations above.
  struct alignas(64) Wide {
    char c[64];
  };
  auto wide = std::make_unique<Wide>();
  for (const void* p : {static_cast<const void*>(small.get()), static_cast<const void*>(big.get()),
                        static_cast<const void*>(wide.get())}) {
    // Whatever the other backend is called, its blocks are recognised by mimalloc's own region
    // check, which must fail for blocks from the system allocator.
    EXPECT_EQ(mi_is_in_heap_region(p), !system);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 64, 0u);
  EXPECT_EQ(&default_allocator(), system ? static_cast<Allocator*>(&STANDARD_ALLOCATOR)
                                         : static_cast<Allocator*>(&rpmalloc::RPMALLOC_ALLOCATOR));
}

TEST(VornAllocatorSwitch, SummaryWithStatisticsOff) {
  if (memory_stats_requested()) GTEST_SKIP() << "VORN_MEMORY_STATS is set for this run";
  // This is the one figure not expected to be zero, so it is read before the summary is built. The
  // shift rounds down to whole MiB: 3000000 bytes count as 2.
  const uint64_t growvec_mib = growvec::GROWVEC_MEMORY_USED.load() >> 20;
  EXPECT_EQ(memory_summary(),
            "memory: held 0 MiB (peak 0); rpmalloc active 0 MiB (peak 0), mapped 0 MiB (peak 0), committed 0 MiB, "
            "huge allocations peak 0 MiB, heaps 0; growvec used " +
                std::to_string(growvec_mib) + " MiB of 0 MiB allocated; node blocks 0 MiB allocated");
}

TEST(VornAllocatorSwitch, DedicatedAllocatorsFollowTheChoice) {
  const char* v = std::getenv("VORN_ALLOCATOR");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer builds' default is the system allocator, for these as well.
  const bool system = v == nullptr || std::strstr(v, "system") != nullptr;
#else
  const bool system = v != nullptr && std::strstr(v, "system") != nullptr;
#endif
  // Comparing against the flag tests both directions: the system allocator must appear when chosen
  // and must not appear otherwise. For node blocks, the system choice shows as a null pointer.
  EXPECT_EQ(&growvec_allocator() == static_cast<Allocator*>(&STANDARD_ALLOCATOR), system);
  EXPECT_EQ(node_block_allocator() == nullptr, system);
}

TEST(VornAllocatorDeathTest, FailedAllocationMessage) {
  EXPECT_DEATH(handle_alloc_error(12345), "memory allocation of 12345 bytes failed");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizer builds keep the sanitizer's own operators.
TEST(VornAllocatorDeathTest, OperatorNewEndsTheProcessWhenNoHandlerIsSet) {
  test_support::check_operator_new_contract();
}
#endif

}  // namespace
