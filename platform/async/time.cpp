/*
 * Supplies now() and the sleeps from either the steady clock or a hand-moved clock held in one
 * process-wide slot. sleep() turns its duration into a deadline, and sleep_until() then looks at
 * the slot: if it is empty it awaits an Asio timer, otherwise it waits on the ManualClockCore
 * until advance() reaches the deadline. Each core's mutex guards its time and its list of
 * sleepers, while g_clock_mu guards the slot. ClockOverride puts the previous clock back when it
 * ends, so nested overrides must end in reverse order.
 */
#include "platform/async/time.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/detail/wait.h"
#include "platform/async/detail/wait_handler.h"
#include "platform/async/timer.h"
#include "platform/lifetime/keep_until_exit.h"

namespace asio = boost::asio;

namespace platform::async {

namespace detail {

class ManualClockCore final : public WaitOwner {
 public:
  struct SleepOp {
    TimePoint deadline;
  };

  TimePoint now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(Duration d) {
    // Declared before the lock so that it is destroyed after the mutex is released.
    ReadyList ready;
    std::lock_guard lock(mu_);
    now_ += d;
    while (WaitNode* w = sleepers_.front()) {
      // The list is sorted, so the first later deadline ends the scan. With deadlines 10, 30 and
      // 40, moving from 0 to 30 takes out 10 and 30, since a deadline equal to now counts as
      // reached.
      if (static_cast<SleepOp*>(w->op())->deadline > now_) break;
      sleepers_.remove(*w);
      // A node leaves the list whether or not the claim succeeds, but only a claimed one is made
      // ready.
      if (w->claim()) ready.push(*w);
    }
  }

  std::size_t sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }

  std::optional<TimePoint> next_deadline() const {
    std::lock_guard lock(mu_);
    WaitNode* w = sleepers_.front();
    if (!w) return std::nullopt;
    return static_cast<SleepOp*>(w->op())->deadline;
  }

  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
  }

  std::optional<TimePoint> wait_for_deadline(TimePoint earliest, TimePoint latest,
                                             std::chrono::milliseconds limit) const {
    std::optional<TimePoint> found;
    // Runs under the lock and stops at the first deadline in range, which is the earliest because
    // of the list order. For deadlines 5, 20 and 40 and the range 10 to 30 it skips 5 and finds
    // 20. After a timeout found stays empty.
    auto find = [&] {
      for (WaitNode* w = sleepers_.front(); w; w = WaitList::next(*w)) {
        TimePoint d = static_cast<SleepOp*>(w->op())->deadline;
        if (d > latest) break;
        if (d >= earliest) {
          found = d;
          return true;
        }
      }
      return false;
    };
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, find);
    return found;
  }

  bool wait_for_deadlines(TimePoint earliest, TimePoint latest, std::size_t n, std::chrono::milliseconds limit) const {
    // Both bounds are inclusive: deadlines 5, 20, 20 and 40 with the range 10 to 20 count as two.
    // Asking for zero sleepers succeeds at once.
    auto enough = [&] {
      std::size_t seen = 0;
      for (WaitNode* w = sleepers_.front(); w; w = WaitList::next(*w)) {
        TimePoint d = static_cast<SleepOp*>(w->op())->deadline;
        if (d > latest) break;
        if (d >= earliest) ++seen;
      }
      return seen >= n;
    };
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, enough);
  }

 private:
  bool enqueue(WaitNode& node) override {
    std::lock_guard lock(mu_);
    TimePoint deadline = static_cast<SleepOp*>(node.op())->deadline;
    // A deadline already reached is refused instead of queued. The check shares the lock with
    // advance(), so the clock can't pass the deadline between the check and the insertion.
    if (deadline <= now_) return false;
    // Keep the list in deadline order; equal deadlines wake in arrival order.
    WaitNode* pos = sleepers_.front();
    while (pos && static_cast<SleepOp*>(pos->op())->deadline <= deadline) pos = WaitList::next(*pos);
    sleepers_.insert_before(pos, node);
    // Wakes all waiting threads because each may be waiting for a different count or range.
    // Removals need no notification, as a shorter list can't make any of those conditions true.
    cv_.notify_all();
    return true;
  }

  void unlink(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    sleepers_.remove(node);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_ = Clock::now();
  WaitList sleepers_;
};

namespace {

std::mutex g_clock_mu;
// Callers hold g_clock_mu while they use the returned reference.
std::shared_ptr<ManualClockCore>& clock_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::shared_ptr<ManualClockCore>>();
  return value;
}
std::atomic<bool> g_has_clock{false};

// The flag spares the mutex when no clock is installed. An override may end between the two steps,
// so the result can be null even after the flag read true.
std::shared_ptr<ManualClockCore> active_clock() {
  if (!g_has_clock.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_clock_mu);
  return clock_slot();
}

std::shared_ptr<ManualClockCore> swap_clock(std::shared_ptr<ManualClockCore> next) {
  std::lock_guard lock(g_clock_mu);
  std::swap(clock_slot(), next);
  // Updated under the same lock as the slot, so concurrent swaps can't leave the flag disagreeing
  // with it.
  g_has_clock.store(clock_slot() != nullptr, std::memory_order_release);
  return next;
}

}  // namespace

bool clock_overridden() noexcept { return g_has_clock.load(std::memory_order_acquire); }

asio::awaitable<std::size_t> race_void(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  // Deferred operations start only when the group is awaited. The first completion cancels the
  // other, and the wait ends once both are done.
  auto [order, ea, eb] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists completion order: if b ends first it is {1, 0}, so eb is examined. An exception
  // from the loser is dropped.
  std::size_t first = order[0];
  if (std::exception_ptr e = first == 0 ? ea : eb) std::rethrow_exception(e);
  co_return first;
}

}  // namespace detail

TimePoint now() {
  if (auto clock = detail::active_clock()) return clock->now();
  return Clock::now();
}

asio::awaitable<void> sleep(Duration d) {
  // The deadline counts from when the sleep is awaited, not when it was made.
  co_await sleep_until(now() + d);
}

asio::awaitable<void> sleep_until(TimePoint deadline) {
  if (auto clock = detail::active_clock()) {
    // The record can live in this frame because the coroutine stays suspended here until the wait
    // ends.
    detail::ManualClockCore::SleepOp op{deadline};
    co_await detail::wait_on(clock, &op);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualClock::ManualClock() : core_(std::make_shared<detail::ManualClockCore>()) {}
TimePoint ManualClock::now() const { return core_->now(); }
void ManualClock::advance(Duration d) { core_->advance(d); }
std::size_t ManualClock::sleepers() const { return core_->sleepers(); }
std::optional<TimePoint> ManualClock::next_deadline() const { return core_->next_deadline(); }
bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  return core_->wait_for_sleepers(n, limit);
}
std::optional<TimePoint> ManualClock::wait_for_deadline(TimePoint earliest, TimePoint latest,
                                                        std::chrono::milliseconds limit) const {
  return core_->wait_for_deadline(earliest, latest, limit);
}
bool ManualClock::wait_for_deadlines(TimePoint earliest, TimePoint latest, std::size_t n,
                                     std::chrono::milliseconds limit) const {
  return core_->wait_for_deadlines(earliest, latest, n, limit);
}

void Timer::wait_manual(TimePoint deadline, asio::any_io_executor ex,
                        asio::any_completion_handler<void(boost::system::error_code)> handler) {
  auto clock = detail::active_clock();
  if (!clock) {  // the override ended since the caller looked
    timer_.expires_at(deadline);
    timer_.async_wait(std::move(handler));
    return;
  }
  auto op = std::make_shared<detail::ManualClockCore::SleepOp>(deadline);
  // Read before op is moved from. This function returns while the wait is pending, so the record
  // is on the heap and its owner is handed to wait_on.
  void* record = op.get();
  detail::wait_on(std::move(clock), record, std::move(op), ex, manual_stop_.slot(), std::move(handler));
}

// Shares the clock's core, so the core stays alive while installed even if the ManualClock object
// is destroyed first.
ClockOverride::ClockOverride(const ManualClock& clock) : previous_(detail::swap_clock(clock.core_)) {}
ClockOverride::~ClockOverride() { detail::swap_clock(std::move(previous_)); }

}  // namespace platform::async
