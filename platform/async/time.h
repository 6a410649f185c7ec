#pragma once
// Time for tasks: now(), sleep(), sleep_until(); race() of two awaitables and
// with_timeout() built on it; ManualClock, a clock that only moves when a test
// says so.
//
// now() and sleep() read the process-wide clock: the real steady clock, or the
// ManualClock that a ClockOverride installed. Code whose timings are seconds
// to minutes (back-off, expiry, ticks) should use them rather than raw Asio
// timers, so that its tests can run it in no time:
//
//   ManualClock clock;
//   ClockOverride use(clock);
//   auto task = rt.spawn(retry_with_backoff());   // sleeps 30 s between tries
//   clock.wait_for_sleepers(1);                   // it is asleep now
//   clock.advance(std::chrono::seconds(30));      // and awake again
//
// With other sleepers on the clock, wait for the one meant instead:
//   clock.wait_for_deadline(clock.now() + 30s, clock.now() + 30s);
//
// race(a, b) runs both on the calling task's strand (sharing its locals) and
// answers the first to finish; the other is cancelled and waited for before
// race returns, so it never outlives what the caller lent it. If the winner
// threw, race rethrows. An operation that ignores cancellation (a computation
// that never awaits) delays race until it ends. A value the loser produced in
// the same instant is dropped, so race a channel receive only where losing a
// message is acceptable.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/async/errors.h"

namespace platform::async {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

TimePoint now();
boost::asio::awaitable<void> sleep(Duration d);
boost::asio::awaitable<void> sleep_until(TimePoint deadline);

namespace detail {
class ManualClockCore;

// Runs both on the caller's executor; answers 0 or 1, the first to finish.
boost::asio::awaitable<std::size_t> race_void(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
boost::asio::awaitable<void> store_value(std::optional<ValueOf<T>>& out, boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out.emplace();
  } else {
    out.emplace(co_await std::move(body));
  }
}
}  // namespace detail

// The first of two to finish: index 0 holds a's value, index 1 b's (void
// becomes std::monostate).
template <typename A, typename B>
boost::asio::awaitable<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> race(boost::asio::awaitable<A> a,
                                                                                  boost::asio::awaitable<B> b) {
  using Result = std::variant<detail::ValueOf<A>, detail::ValueOf<B>>;
  std::optional<detail::ValueOf<A>> ra;
  std::optional<detail::ValueOf<B>> rb;
  std::size_t first =
      co_await detail::race_void(detail::store_value<A>(ra, std::move(a)), detail::store_value<B>(rb, std::move(b)));
  if (first == 0) co_return Result(std::in_place_index<0>, std::move(*ra));
  co_return Result(std::in_place_index<1>, std::move(*rb));
}

// `body`'s value, or Elapsed when `limit` passed first (body is then cancelled).
template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> with_timeout(Duration limit, boost::asio::awaitable<T> body) {
  auto r = co_await race(std::move(body), sleep(limit));
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

class ManualClock {
 public:
  // Starts at the real current time and stands still.
  ManualClock();
  TimePoint now() const;
  // Moves the clock forward and wakes every sleeper whose deadline is reached,
  // earliest first.
  void advance(Duration d);
  // Tasks asleep on this clock right now.
  std::size_t sleepers() const;
  // The earliest deadline among those tasks; none while nothing sleeps.
  std::optional<TimePoint> next_deadline() const;
  // Blocks the calling thread until at least `n` tasks sleep on this clock;
  // false if that did not happen within `limit` (real time).
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks the calling thread until a task sleeps on this clock with a deadline
  // in [earliest, latest] and answers the earliest such deadline; none if that
  // did not happen within `limit` (real time). Where other sleepers share the
  // clock (an HTTP request's limits, say), a test waits for the one it means
  // before it moves the clock past it.
  std::optional<TimePoint> wait_for_deadline(TimePoint earliest, TimePoint latest,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until at least `n` tasks sleep with a deadline in [earliest,
  // latest]; false if that did not happen within `limit` (real time). For
  // tasks that start their waits side by side, each of which must be asleep
  // before the clock moves.
  bool wait_for_deadlines(TimePoint earliest, TimePoint latest, std::size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  friend class ClockOverride;
  std::shared_ptr<detail::ManualClockCore> core_;
};

// Makes now() and sleep() use `clock` for the whole process while alive
// (meant for tests; sleeps already under way keep their clock).
class ClockOverride {
 public:
  explicit ClockOverride(const ManualClock& clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::shared_ptr<detail::ManualClockCore> previous_;
};

}  // namespace platform::async
