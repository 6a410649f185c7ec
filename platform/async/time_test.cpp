/*
 * Exercises the toolkit's clock, with_timeout, race and the handler-based Timer. A test that moves
 * a ManualClock under running tasks first puts a ClockOverride over it, builds the runtime, spawns
 * the work and waits until the clock reports the sleepers, and only then calls advance(). Tests on
 * the real clock watch progress through pending_waits() polled by eventually(). Cancellation is
 * checked from two sides: the cancelled coroutine has destroyed its locals, and no wait is left
 * behind.
 */
#include "platform/async/time.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/task_local.h"
#include "platform/async/test_util.h"
#include "platform/async/timer.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::make_runtime;
using testing::nap;
using testing::pending_waits;
using namespace std::chrono_literals;

// Placed as a local of a coroutine, it records that the frame was left, whether by co_return or by
// an exception out of a cancelled await. The flag is held by reference and must outlive the
// coroutine; it is atomic because a worker thread sets it while others may read it.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

TEST(AsyncManualClock, SleepersWakeOnlyWhenTheirDeadlineIsReachedInOrder) {
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(1);  // one worker runs woken tasks in wake order
  auto h = rt.handle();
  TimePoint start = now();
  EXPECT_EQ(start, clock.now());

  std::mutex mu;
  std::vector<int> woke;
  auto sleeper = [](std::mutex& mu, std::vector<int>& woke, int id, Duration d) -> asio::awaitable<void> {
    co_await sleep(d);
    std::lock_guard lock(mu);
    woke.push_back(id);
  };
  auto a = h.spawn(sleeper(mu, woke, 1, 60s));
  auto b = h.spawn(sleeper(mu, woke, 2, 30s));
  auto c = h.spawn(sleeper(mu, woke, 3, 90s));
  // A sleep counts from the moment it starts, so all three must be asleep before the clock moves.
  // One that started after the 29 s step would fall due at 29 s plus its own duration.
  ASSERT_TRUE(clock.wait_for_sleepers(3));

  // One second short of the shortest sleep (30 s), so nobody may wake.
  clock.advance(29s);
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(31s);  // t = 60 s: b and a
  (void)rt.block_on(a.join());
  (void)rt.block_on(b.join());
  // The 60 s sleeper woke at exactly 60 s, so reaching the deadline is enough; only the 90 s one
  // is left.
  EXPECT_EQ(clock.sleepers(), 1u);
  {
    std::lock_guard lock(mu);
    // One advance() passed both deadlines, yet id 2 (30 s) comes before id 1 (60 s): wake order
    // follows the deadlines, not the spawn order.
    EXPECT_EQ(woke, (std::vector<int>{2, 1}));
  }
  clock.advance(1h);
  (void)rt.block_on(c.join());
  // 29 s + 31 s + 1 h. The clock stands where advance() put it, not at the 90 s deadline that the
  // last step jumped over.
  EXPECT_EQ(now() - start, 1h + 60s);
  // A deadline already passed does not wait.
  EXPECT_TRUE(rt.block_on(sleep(0s)).has_value());
}

TEST(AsyncManualClock, WaitForDeadlineAnswersTheSleeperInItsRangeAmongOthers) {
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(1);
  auto h = rt.handle();
  const TimePoint start = clock.now();
  auto before = h.spawn(sleep(5s));
  auto after = h.spawn(sleep(90s));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // A limit of 0 ms asks about the present state only. The deadlines at 5 s and 90 s lie on either
  // side of the range 8 s to 12 s, so there is no answer.
  EXPECT_EQ(clock.wait_for_deadline(start + 8s, start + 12s, 0ms), std::nullopt);

  auto meant = h.spawn(sleep(10s));
  // Called without a limit of 0 ms, so that the task spawned just above has time to reach its
  // sleep.
  EXPECT_EQ(clock.wait_for_deadline(start + 8s, start + 12s), start + 10s);
  // Both ends of the range are inclusive: a range of one instant still finds the sleeper due then.
  EXPECT_EQ(clock.wait_for_deadline(start + 10s, start + 10s, 0ms), start + 10s);
  EXPECT_EQ(clock.wait_for_deadline(start, start + 1h, 0ms), start + 5s) << "the earliest in the range";
  clock.advance(1h);
  (void)rt.block_on(before.join());
  (void)rt.block_on(meant.join());
  (void)rt.block_on(after.join());
  EXPECT_EQ(clock.wait_for_deadline(start, start + 1h, 0ms), std::nullopt);
}

TEST(AsyncManualClock, WaitForDeadlinesCountsOnlyTheSleepersInItsRange) {
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(1);
  auto h = rt.handle();
  const TimePoint start = clock.now();
  const TimePoint due = start + 10s;
  auto first = h.spawn(sleep(10s));
  auto second = h.spawn(sleep(10s));
  auto elsewhere = h.spawn(sleep(90s));
  // All three asleep, so that what follows counts deadlines, not late starts.
  ASSERT_TRUE(clock.wait_for_deadlines(start, start + 1h, 3));
  // Equal deadlines count separately: two sleepers at 10 s make 2, although the range is a single
  // instant.
  EXPECT_TRUE(clock.wait_for_deadlines(due, due, 2, 0ms));
  // The 20 ms give a third sleeper the chance to appear, so the refusal is not just an early
  // reading.
  EXPECT_FALSE(clock.wait_for_deadlines(due, due, 3, 20ms)) << "the third sleeps past the range";
  clock.advance(10s);
  (void)rt.block_on(first.join());
  (void)rt.block_on(second.join());
  EXPECT_FALSE(clock.wait_for_deadlines(due, due, 1, 0ms)) << "woken sleepers are no longer counted";
  clock.advance(80s);
  (void)rt.block_on(elsewhere.join());
}

TEST(AsyncManualClock, OverrideRestoresThePreviousClock) {
  ManualClock outer;
  ManualClock inner;
  {
    // Overrides nest like a stack: leaving b's scope brings back outer, and leaving a's scope
    // brings back the real clock. They have to be destroyed in reverse order of construction,
    // which the scopes ensure.
    ClockOverride a(outer);
    outer.advance(5s);
    {
      ClockOverride b(inner);
      EXPECT_EQ(now(), inner.now());
    }
    EXPECT_EQ(now(), outer.now());
  }
  auto real = now();
  EXPECT_LE(real - Clock::now(), 1s);
}

TEST(AsyncWithTimeout, ValueWhenBodyIsFirst) {
  // The limit never passes on its own: the body is first however slow it is.
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(2);
  auto body = []() -> asio::awaitable<int> {
    // nap() has to pass without the manual clock, which is not advanced in this test.
    co_await nap(1ms);
    co_return 5;
  };
  // The value() here unwraps what block_on returns; whether the limit elapsed is told by r itself.
  auto r = rt.block_on(with_timeout(10s, body())).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
  auto v = rt.block_on(with_timeout(10s, []() -> asio::awaitable<void> { co_return; }())).value();
  EXPECT_TRUE(v.has_value());
}

// The body is cancelled at the awaited operation and has unwound before
// with_timeout answers.
TEST(AsyncWithTimeout, ElapsedCancelsTheBodyFirst) {
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(2);
  Notify never;
  std::atomic<bool> unwound{false};
  // The state is passed as parameters instead of captures. The lambda is a temporary that is gone
  // after this statement, while the coroutine frame keeps its own parameters, here references to
  // locals of the test.
  auto task = rt.spawn([](Notify& never, std::atomic<bool>& unwound) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(30s, [](Notify& never, std::atomic<bool>& unwound) -> asio::awaitable<int> {
      SetOnExit s{unwound};
      co_await never.notified().wait();
      co_return 1;
    }(never, unwound));
    co_return !r.has_value() && unwound.load();
  }(never, unwound));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock has reported only the limit's sleep. The body may not have reached its wait yet, and
  // advancing now could cancel it before it gets there.
  ASSERT_TRUE(eventually([&] { return pending_waits(rt.handle()) == 2; }));  // the sleep and the notify
  clock.advance(30s);
  EXPECT_TRUE(rt.block_on(task.join()).value().value());
  EXPECT_EQ(pending_waits(rt.handle()), 0u);
}

TEST(AsyncWithTimeout, RealClockAroundAJoinLeavesTheJoinedTaskRunning) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  Notify release;
  auto slow = h.spawn([](Notify& r) -> asio::awaitable<int> {
    co_await r.notified().wait();
    co_return 3;
  }(release));
  // Makes sure the task is suspended on release before the join is timed.
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  auto r = rt.block_on(with_timeout(20ms, slow.join())).value();
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(slow.is_finished());
  release.notify_waiters();
  // The join that timed out did not use up the handle: a second join still gets the value.
  EXPECT_EQ(rt.block_on(slow.join()).value().value(), 3);
}

TEST(AsyncRace, FirstWinsLoserIsCancelledAndBothShareTheTask) {
  // Static, so that the lambdas below can name it without a capture.
  static const TaskLocal<int> kId;
  auto rt = make_runtime(4);
  Mutex m;
  auto held = m.try_lock();
  std::atomic<bool> loser_unwound{false};
  auto body = [](Mutex& m, std::atomic<bool>& unwound) -> asio::awaitable<std::string> {
    auto r = co_await race(
        [](Mutex& m, std::atomic<bool>& unwound) -> asio::awaitable<int> {
          SetOnExit s{unwound};
          auto g = co_await m.lock();  // never granted
          co_return 1;
        }(m, unwound),
        []() -> asio::awaitable<std::string> {
          co_await nap(2ms);
          // Finding 7 here shows that a branch sees the locals given to the whole task by
          // block_on.
          co_return "b:" + std::to_string(*kId.get());
        }());
    if (r.index() != 1) co_return "wrong winner";
    co_return std::get<1>(r);
  };
  auto got = rt.block_on(body(m, loser_unwound), Locals().with(kId, std::make_shared<int>(7))).value();
  EXPECT_EQ(got, "b:7");
  EXPECT_TRUE(loser_unwound);
  EXPECT_EQ(pending_waits(rt.handle()), 0u);  // the lock wait is gone
  held->unlock();
  // Succeeds only if the cancelled waiter was not handed the mutex by the unlock.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncRace, WinnerExceptionIsRethrownAndVoidIsMonostate) {
  // The sleeps never end on their own, so the other branch wins.
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(2);
  auto throws = []() -> asio::awaitable<bool> {
    try {
      (void)co_await race(
          []() -> asio::awaitable<void> {
            co_await nap(1ms);
            throw std::runtime_error("first");
          }(),
          sleep(10s));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "first";
    }
    co_return false;
  };
  // The clock stands still, so the losing sleep(10s) can end only by being cancelled.
  EXPECT_TRUE(rt.block_on(throws()).value());
  auto voids = []() -> asio::awaitable<std::size_t> {
    auto r = co_await race(sleep(10s), []() -> asio::awaitable<void> { co_return; }());
    co_return r.index();
  };
  EXPECT_EQ(rt.block_on(voids()).value(), 1u);
}

TEST(AsyncRace, AbortingTheTaskCancelsBothBranches) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  Notify never;
  auto t =
      h.spawn([](Notify& n) -> asio::awaitable<void> { (void)co_await race(n.notified().wait(), sleep(1h)); }(never));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));  // the notify (the timer is Asio's)
  t.abort();
  EXPECT_TRUE(rt.block_on(t.join()).value().error().is_cancelled());
  EXPECT_EQ(pending_waits(h), 0u);
}

// The handler-based timer runs on one io_context driven by the test's own
// thread, so each outcome is read after exactly one handler ran.
TEST(AsyncTimer, ManualClockWakesAtTheDeadlineAndCancelOrDestructionAborts) {
  ManualClock clock;
  ClockOverride use(clock);
  asio::io_context io;
  // An io_context that runs out of work stops, and later run_one() calls would return 0 at once.
  // The guard keeps it usable between waits.
  auto keep_running = asio::make_work_guard(io);
  std::vector<boost::system::error_code> seen;
  auto record = [&](boost::system::error_code ec) { seen.push_back(ec); };
  EXPECT_TRUE(Timer::on_manual_clock());
  {
    Timer timer(io.get_executor());
    timer.async_wait_until(clock.now() + 30s, record);
    EXPECT_EQ(clock.next_deadline(), clock.now() + 30s);
    clock.advance(29s);
    EXPECT_EQ(io.poll(), 0u);
    clock.advance(1s);
    // advance() does not count as running the handler; it is queued on io and runs here.
    EXPECT_EQ(io.run_one(), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]);

    timer.async_wait_until(clock.now() + 10s, record);
    timer.cancel();
    // cancel() takes the sleeper off the clock at once; the handler follows through io.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(io.run_one(), 1u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], asio::error::operation_aborted);

    // Left pending, so that the end of the scope destroys the timer with a wait in flight.
    timer.async_wait_until(clock.now() + 10s, record);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(io.run_one(), 1u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], asio::error::operation_aborted);
  // A wait that was cancelled after it fired changes nothing.
  clock.advance(1h);
  EXPECT_EQ(io.poll(), 0u);
}

TEST(AsyncTimer, RealClockDeadlineAlreadyPassedFires) {
  asio::io_context io;
  EXPECT_FALSE(Timer::on_manual_clock());
  Timer timer(io.get_executor());
  std::optional<boost::system::error_code> seen;
  timer.async_wait_until(now(), [&](boost::system::error_code ec) { seen = ec; });
  // No work guard is needed: the pending wait itself keeps run_one() blocking until the handler
  // has run.
  EXPECT_EQ(io.run_one(), 1u);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(*seen);
}

}  // namespace
}  // namespace platform::async
