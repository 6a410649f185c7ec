#pragma once
// Timer: a one-shot deadline wait on the toolkit's clock (time.h) for code
// that completes through handlers rather than coroutines, such as a driver
// of libcurl's callbacks. While a ClockOverride is in place the wait sleeps on
// that ManualClock, so a test passes the deadline with advance(); otherwise it
// is a plain steady_timer wait with nothing added.
//
//   platform::async::Timer watchdog(strand);
//   watchdog.async_wait_until(platform::async::now() + 30s, [](boost::system::error_code ec) { ... });
//   watchdog.cancel();   // the pending handler runs with operation_aborted
//
// Like the Asio timer it wraps: one wait at a time, started and cancelled on
// the timer's executor (a strand), and the destructor cancels.
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/async/time.h"

namespace platform::async {

namespace detail {
// A ManualClock is installed (see ClockOverride).
bool clock_overridden() noexcept;
}  // namespace detail

class Timer {
 public:
  explicit Timer(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls handler(error_code) on its associated executor once `deadline` is
  // reached, or with operation_aborted after cancel().
  template <typename Handler>
  void async_wait_until(TimePoint deadline, Handler&& handler) {
    if (detail::clock_overridden()) {
      boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, timer_.get_executor());
      wait_manual(deadline, std::move(ex),
                  boost::asio::any_completion_handler<void(boost::system::error_code)>(std::forward<Handler>(handler)));
      return;
    }
    timer_.expires_at(deadline);
    timer_.async_wait(std::forward<Handler>(handler));
  }

  // A wait started now would sleep on a ManualClock.
  static bool on_manual_clock() noexcept { return detail::clock_overridden(); }

  void cancel() {
    timer_.cancel();
    manual_stop_.emit(boost::asio::cancellation_type::all);
  }

 private:
  void wait_manual(TimePoint deadline, boost::asio::any_io_executor ex,
                   boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

  boost::asio::steady_timer timer_;
  // Cancels a wait on a ManualClock.
  boost::asio::cancellation_signal manual_stop_;
};

}  // namespace platform::async
