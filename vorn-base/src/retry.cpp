/*
 * Computes jittered backoff delays and sleeps them on an asio timer. `wait` asks `next_interval`
 * for a delay, which draws the random bits and leaves the arithmetic to `next_interval_with`. That
 * step also doubles the stored base and counts the attempt, so an attempt is used up before its
 * sleep begins.
 */
#include "vorn-base/src/retry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn_base::retry {

namespace {

// Float to unsigned the saturating way: NaN and negatives give 0.
uint64_t float_to_u64(float v) {
  // Negated because NaN fails every comparison; testing `v <= 0` would let it through to the cast,
  // which is undefined for it.
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

int64_t float_to_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncates toward zero
}

// Keeps the upper 24 bits, as many as a float represents exactly, so the draw divided by 2^24
// stays below 1.
uint32_t random24() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng() >> 8);
}

}  // namespace

std::optional<uint64_t> Retry::next_interval() {
  if (attempt >= max_attempts) return std::nullopt;
  return next_interval_with(random24());
}

std::optional<uint64_t> Retry::next_interval_with(uint32_t r) {
  if (attempt >= max_attempts) return std::nullopt;
  const uint64_t base = interval_ms;
  const float u = static_cast<float>(r & 0xFFFFFFu) / 16777216.0f;

  // The next base doubles from this one, not from the jittered delay.
  interval_ms = base > std::numeric_limits<uint64_t>::max() / 2 ? max_interval_ms : std::min(base * 2, max_interval_ms);
  attempt += 1;

  // Base 1000 with factor 0.5 gives 500, capped at 100; a draw of 2^22 makes u 0.25, the offset
  // -50 and the delay 950.
  const uint64_t bound = std::min<uint64_t>(float_to_u64(jitter_factor * static_cast<float>(base)), 100);
  const int64_t offset = float_to_i64((2.0f * u - 1.0f) * static_cast<float>(bound));
  if (offset < 0) {
    const uint64_t down = static_cast<uint64_t>(-offset);
    return base > down ? base - down : 0;
  }
  const uint64_t up = static_cast<uint64_t>(offset);
  return base > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max() : base + up;
}

boost::asio::awaitable<bool> Retry::wait() {
  std::optional<uint64_t> delay = next_interval();
  if (!delay) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Capped so that the delay still fits a signed 64-bit count of nanoseconds.
  timer.expires_after(
      std::chrono::milliseconds(std::min<uint64_t>(*delay, std::numeric_limits<int64_t>::max() / 1'000'000)));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace vorn_base::retry
