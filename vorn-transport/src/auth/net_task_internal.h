// Runs a body as its own task on the library's network runtime with the
// caller's execution context, and aborts it when the caller stops waiting
// (the waiting coroutine is dropped or cancelled).
//
//   auto joined = co_await run_on_net(fetch(issuer));
//   if (!joined) /* the task was cancelled or threw */;
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async/errors.h"
#include "platform/async/runtime.h"
#include "vorn-base/src/runtime.h"

namespace vorn_transport::auth::detail {

class AbortOnDrop {
 public:
  explicit AbortOnDrop(platform::async::AbortHandle handle) : handle_(std::move(handle)) {}
  ~AbortOnDrop() {
    if (!handle_.is_finished()) handle_.abort();
  }
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;

 private:
  platform::async::AbortHandle handle_;
};

template <class T>
boost::asio::awaitable<std::expected<T, platform::async::JoinError>> run_on_net(boost::asio::awaitable<T> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  auto handle = vorn_base::runtime::net_runtime().spawn(std::move(task).into_awaitable());
  AbortOnDrop guard(handle.abort_handle());
  auto joined = co_await handle.join();
  co_return joined;
}

inline std::string join_error_text(const platform::async::JoinError& error) {
  if (error.is_cancelled()) return "task was cancelled";
  return "task failed: " + error.message;
}

}  // namespace vorn_transport::auth::detail
