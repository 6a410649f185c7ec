#pragma once
// Polling for tests that watch another thread or process reach a state they
// cannot be told about. The limit only bounds a hang; no test may depend on
// how soon the condition holds.
//
//   ASSERT_TRUE(test_support::eventually([&] { return pool.idle_workers() == 1; }));
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `cond` until it holds (true) or `limit` passes (false).
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
