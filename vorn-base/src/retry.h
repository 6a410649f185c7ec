// Exponential backoff with jitter for operations that fail transiently. A
// `Retry` is a plain value owned by one operation:
//
//   Retry retry = Retry::local_store();
//   while (auto r = op(); !r && is_transient(r.error())) {
//     if (!co_await retry.wait()) break;
//   }
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vorn_base::retry {

struct Retry {
  uint64_t interval_ms = 0;      // base delay of the next attempt
  uint64_t max_interval_ms = 0;  // cap of the base delay
  uint64_t attempt = 0;          // attempts made so far
  uint64_t max_attempts = 0;     // number of delays granted
  float jitter_factor = 0.0f;    // fraction of the base delay used as jitter bound

  static Retry make(uint64_t interval_ms, uint64_t max_interval_ms, uint64_t max_attempts, float jitter_factor) {
    return Retry{interval_ms, max_interval_ms, 0, max_attempts, jitter_factor};
  }
  // File operations of the local store: 10 ms doubling to 10 s, 100 retries.
  static Retry local_store() { return make(10, 10'000, 100, 0.5f); }
  // Reconnecting to a remote service: 1 s doubling to 30 s, 10 retries.
  static Retry reconnect() { return make(1'000, 30'000, 10, 0.5f); }

  // The next delay in milliseconds, or none once the attempts are used up.
  std::optional<uint64_t> next_interval();
  // The same with the 24-bit random draw given (0 <= random24 < 2^24).
  std::optional<uint64_t> next_interval_with(uint32_t random24);

  // Sleeps the next delay on the calling task's timer and answers true; false
  // at once when the attempts are used up.
  boost::asio::awaitable<bool> wait();
};

}  // namespace vorn_base::retry
