#pragma once
// Helpers for the toolkit's own tests.
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.h"

namespace platform::async::testing {

inline Runtime make_runtime(std::size_t threads, std::string name = "test") {
  RuntimeOptions o;
  o.name = std::move(name);
  o.worker_threads = threads;
  return std::move(Runtime::create(std::move(o)).value());
}

// Lets other work of the runtime run before continuing.
inline boost::asio::awaitable<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Polls `cond` until it holds or `limit` passes (a bound against hangs, not a timing).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace platform::async::testing
