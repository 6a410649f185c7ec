// Helpers for the library's tests: run an awaitable to its end on a private
// io_context, and capture log records.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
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

// Installs a sink for its lifetime and keeps what it receives. The records
// go on to the sink it replaced, which it puts back at its end (records that
// a worker sends after that still find the kept ones alive). Given a level,
// it lets every record from that level up through the filter meanwhile.
class LogCapture {
 public:
  LogCapture() : previous_(log::sink()) {
    log::set_sink(std::make_shared<const log::Sink>(
        [kept = kept_, previous = previous_](log::Level l, std::string_view t, std::string_view m) {
          {
            std::lock_guard lock(kept->mu);
            kept->records.push_back({l, std::string(t), std::string(m)});
          }
          if (previous && *previous) (*previous)(l, t, m);
        }));
  }
  explicit LogCapture(log::Level at_least) : LogCapture() {
    filter_ = log::filter();
    log::set_filter(std::min(at_least, *filter_));
  }
  ~LogCapture() {
    log::set_sink(previous_);
    if (filter_) log::set_filter(*filter_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(kept_->mu);
    return kept_->records;
  }

 private:
  struct Kept {
    std::mutex mu;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  std::shared_ptr<const log::Sink> previous_;
  std::optional<log::Level> filter_;
};

}  // namespace vorn_base::testing
