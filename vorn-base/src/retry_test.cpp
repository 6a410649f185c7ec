/*
 * Tests the backoff arithmetic with fixed draws, and the random path only by its bounds. The
 * sleeping tests run `wait` on an event loop, with delays of 1 ms or none at all, so the suite
 * stays quick.
 */
#include "vorn-base/src/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn-base/src/test_util.h"

namespace {

using vorn_base::retry::Retry;

TEST(VornRetry, BaseDelaysDoubleUpToTheCapWithinTheJitterBound) {
  Retry r = Retry::reconnect();
  // Doubling 16000 would give 32000, so the cap of 30000 takes over from the sixth delay on. The
  // ten entries use up all the delays that `reconnect` grants.
  const uint64_t bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
  for (uint64_t base : bases) {
    auto d = r.next_interval();
    ASSERT_TRUE(d.has_value());
    // The lower bound is inclusive and the upper one exclusive because u can be 0 but never
    // reaches 1.
    EXPECT_GE(*d, base - 100);
    EXPECT_LT(*d, base + 100);
  }
  EXPECT_FALSE(r.next_interval().has_value());
  EXPECT_EQ(r.attempt, 10u);
}

TEST(VornRetry, JitterFollowsTheRandomDraw) {
  struct Case {
    uint64_t interval;
    uint32_t random24;
    uint64_t want;
  } cases[] = {
      {10, 0, 5},          // u = 0: -j, j = 0.5 * 10
      {10, 1u << 23, 10},  // u = 0.5: no offset
      {10, 0xFFFFFF, 14},  // just below +j, truncated toward zero
      {40, 0, 20},         // j = 20
      {1000, 0, 900},      // j capped at 100
      {1000, 0xFFFFFF, 1099},
      {1, 0, 1},  // j = 0.5 truncates to 0
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    Retry r = Retry::make(c.interval, 10'000, 5, 0.5f);
    EXPECT_EQ(r.next_interval_with(c.random24), c.want) << c.interval << " " << c.random24;
    // The stored base is doubled whatever the draw was, so jitter does not build up.
    EXPECT_EQ(r.interval_ms, std::min<uint64_t>(c.interval * 2, 10'000));
  }
}

TEST(VornRetry, DoublingSaturatesAtTheCap) {
  // This interval is 2^63; doubling it in 64 bits would wrap to 0, so the code must take the cap
  // instead.
  Retry r = Retry::make(UINT64_MAX / 2 + 1, UINT64_MAX, 3, 0.0f);
  EXPECT_EQ(r.next_interval_with(0), UINT64_MAX / 2 + 1);
  EXPECT_EQ(r.interval_ms, UINT64_MAX);
  EXPECT_EQ(r.next_interval_with(0), UINT64_MAX);
}

TEST(VornRetry, NoAttemptsGivesNothingAndWaitDoesNotSleep) {
  Retry r = Retry::make(10'000, 10'000, 0, 0.5f);
  EXPECT_FALSE(r.next_interval().has_value());
  EXPECT_EQ(r.interval_ms, 10'000u);
  // poll() runs only what is ready: an answer that waited on the timer would
  // not be in when it returns, however fast the machine.
  boost::asio::io_context ctx;
  // Empty means the coroutine has not finished, which differs from finishing with false.
  std::optional<bool> granted;
  boost::asio::co_spawn(ctx, r.wait(), [&](std::exception_ptr e, bool g) {
    if (!e) granted = g;
  });
  ctx.poll();
  ASSERT_TRUE(granted.has_value()) << "wait() slept";
  EXPECT_FALSE(*granted);
}

TEST(VornRetry, WaitSleepsAndCountsTheAttempt) {
  Retry r = Retry::make(1, 1, 2, 0.0f);
  // All three calls share `r`, so the two granted delays are used up by the time of the third.
  EXPECT_TRUE(vorn_base::testing::run_async(r.wait()));
  EXPECT_TRUE(vorn_base::testing::run_async(r.wait()));
  EXPECT_FALSE(vorn_base::testing::run_async(r.wait()));
}

}  // namespace
