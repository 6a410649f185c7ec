// Helpers for the library's tests: run an awaitable to its end on a private
// io_context, and capture log records.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/eventually.h"
#include "vorn-base/src/log.h"

namespace vorn_base::testing {

// Results need not be default-constructible (co_spawn's own completion
// would ask for that).
template <class T>
T run_async(boost::asio::awaitable<T> body) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(body)); },
      [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

using test_support::eventually;

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs a sink for its lifetime and keeps what it receives.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink(std::make_shared<const log::Sink>([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lock(mu_);
      records_.push_back({l, std::string(t), std::string(m)});
    }));
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace vorn_base::testing
