#pragma once
// Helpers for the toolkit's own tests.
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.h"
#include "tests/support/eventually.h"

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

// A real-time pause (Asio timer), independent of any clock override.
inline boost::asio::awaitable<void> nap(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits of the toolkit's primitives pending on the runtime right now.
inline std::size_t pending_waits(const Handle& h) {
  return detail::pending_waits(detail::registry_of(boost::asio::query(h.executor(), boost::asio::execution::context)));
}

using test_support::eventually;

}  // namespace platform::async::testing
