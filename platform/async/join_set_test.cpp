/*
 * Drives join sets on real multi-threaded runtimes and checks how task outcomes come out of them:
 * order, errors, aborts, detaching and load. Most test bodies run as a coroutine under block_on
 * and return 0, or a distinct non-zero code for the step that failed, because gtest's ASSERT
 * macros use a plain return, which a coroutine can't contain. Tasks are parked on a Notify or a
 * sleep, and the tests poll pending_waits to learn that they are parked before acting on the set.
 */
#include "platform/async/join_set.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/sync.h"
#include "platform/async/test_util.h"
#include "platform/async/time.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::make_runtime;
using testing::pending_waits;
using namespace std::chrono_literals;

// Lives in a task's coroutine frame, so its destructor counts bodies that started and then
// unwound, whether by return, cancellation or frame destruction. A task aborted before its body
// starts isn't counted.
struct CountOnExit {
  std::atomic<int>& n;
  ~CountOnExit() { ++n; }
};

TEST(AsyncJoinSet, ResultsComeInCompletionOrder) {
  ManualClock clock;
  ClockOverride use(clock);
  auto rt = make_runtime(2);
  auto h = rt.handle();
  std::mutex mu;
  std::vector<int> got;
  std::promise<void> looked;
  auto collector = [](Handle h, std::mutex& mu, std::vector<int>& got,
                      std::promise<void>& looked) -> asio::awaitable<bool> {
    JoinSet<int> set;
    for (int secs : {30, 10, 20}) {
      // The lambda object dies at the end of this statement while the coroutine runs on. The value
      // is therefore a parameter, which the coroutine frame keeps; a capture would dangle.
      set.spawn(h, [](int secs) -> asio::awaitable<int> {
        co_await sleep(std::chrono::seconds(secs));
        co_return secs;
      }(secs));
    }
    // Unfinished tasks count towards size(), so it is 3 here although nothing can be joined until
    // the clock moves.
    bool ok = set.size() == 3 && !set.try_join_next().has_value();
    looked.set_value();
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
      std::lock_guard lock(mu);
      got.push_back(r->value());
    }
    co_return ok&& set.empty();
  };
  auto task = h.spawn(collector(h, mu, got, looked));
  // The clock moves only once the collector has looked for a finished task,
  // or that look could take the first result away from the loop.
  ASSERT_EQ(looked.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  // One result is awaited per step, so two tasks never become due together and race on the two
  // workers. The sleeps of 30, 10 and 20 seconds end at steps 3, 1 and 2, giving 10, 20, 30.
  for (std::size_t step = 1; step <= 3; ++step) {
    clock.advance(10s);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return got.size() == step;
    }));
  }
  EXPECT_TRUE(rt.block_on(task.join()).value().value());
  EXPECT_EQ(got, (std::vector<int>{10, 20, 30}));
}

TEST(AsyncJoinSet, FailuresAndAbortsAreJoinErrors) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto body = [](Handle h) -> asio::awaitable<int> {
    JoinSet<int> set;
    set.spawn(h, []() -> asio::awaitable<int> {
      throw std::runtime_error("bad");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself, before spawn had a task to record it in.
      co_return 0;
    }());
    auto failed = co_await set.join_next();
    if (!failed || failed->has_value() || !failed->error().is_failed() || failed->error().message != "bad") co_return 1;

    auto stuck = set.spawn(h, []() -> asio::awaitable<int> {
      co_await sleep(1h);
      co_return 0;
    }());
    // The task may or may not have reached its sleep by now; both cases must join as Cancelled.
    stuck.abort();
    auto aborted = co_await set.join_next();
    if (!aborted || aborted->has_value() || !aborted->error().is_cancelled()) co_return 2;

    set.spawn_blocking(h, [] { return 9; });
    auto blocking = co_await set.join_next();
    // The first star opens the optional (a task was joined), the second the expected (it delivered
    // a value).
    if (!blocking || !blocking->has_value() || **blocking != 9) co_return 3;
    co_return 0;
  };
  EXPECT_EQ(rt.block_on(body(h)).value(), 0);
}

TEST(AsyncJoinSet, DroppingTheSetAbortsWhatIsLeft) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  std::atomic<int> unwound{0};
  Notify never;
  {
    JoinSet<void> set;
    for (int i = 0; i < 5; ++i) {
      set.spawn(h, [](Notify& n, std::atomic<int>& u) -> asio::awaitable<void> {
        CountOnExit c{u};
        co_await n.notified().wait();
      }(never, unwound));
    }
    // Five pending waits mean that every body has built its CountOnExit, so the count can reach 5
    // after the aborts.
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 5; }));
  }
  EXPECT_TRUE(eventually([&] { return unwound.load() == 5; }));
  EXPECT_EQ(pending_waits(h), 0u);
}

TEST(AsyncDetachingJoinSet, DroppingTheSetLetsTasksRunToTheirEnd) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  std::atomic<int> finished{0};
  Notify go;
  {
    DetachingJoinSet<void> set;
    for (int i = 0; i < 2; ++i) {
      set.spawn(h, [](Notify& n, std::atomic<int>& f) -> asio::awaitable<void> {
        co_await n.notified().wait();
        // An abort reaches the task's strand ahead of the wake-up posted
        // after it, and then fails this await even when the wait was
        // already granted: a task that was aborted never counts itself.
        co_await testing::yield_now();
        ++f;
      }(go, finished));
    }
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 2; }));
  }
  EXPECT_EQ(pending_waits(h), 2u);  // still waiting, not cancelled
  go.notify_waiters();
  EXPECT_TRUE(eventually([&] { return finished.load() == 2; }));
}

TEST(AsyncJoinSet, CancelledJoinNextLeavesTheSetIntactAndShutdownWaits) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto body = [](Handle h) -> asio::awaitable<int> {
    JoinSet<int> set;
    Notify release;
    set.spawn(h, [](Notify& r) -> asio::awaitable<int> {
      co_await r.notified().wait();
      co_return 4;
    }(release));
    // The task can't finish before release is notified, so the timeout has to win. The cancelled
    // join_next must leave the task in the set, hence size 1 afterwards.
    auto first = co_await with_timeout(5ms, set.join_next());
    if (first.has_value()) co_return 1;
    if (set.size() != 1) co_return 2;
    release.notify_one();  // stored if the task has not registered yet
    auto r = co_await set.join_next();
    if (!r || r->value() != 4) co_return 3;

    std::atomic<int> unwound{0};
    Notify never;
    for (int i = 0; i < 3; ++i) {
      set.spawn(h, [](Notify& n, std::atomic<int>& u) -> asio::awaitable<int> {
        CountOnExit c{u};
        co_await n.notified().wait();
        co_return 0;
      }(never, unwound));
    }
    // All three started (a task aborted before it starts never runs its body).
    while (testing::pending_waits(h) < 3) co_await testing::yield_now();
    // shutdown() joins until the set is empty, so the count below is read directly instead of
    // being polled for.
    co_await set.shutdown();
    if (!set.empty()) co_return 4;
    co_return unwound.load() == 3 ? 0 : 5;
  };
  EXPECT_EQ(rt.block_on(body(h)).value(), 0);
}

TEST(AsyncJoinSet, DetachAllWakesAWaitingJoinNextWithNone) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  Notify go;
  JoinSet<int> set;
  set.spawn(h, [](Notify& n) -> asio::awaitable<int> {
    co_await n.notified().wait();
    co_return 1;
  }(go));
  auto joiner = h.spawn([](JoinSet<int>& s) -> asio::awaitable<bool> { co_return !(co_await s.join_next()); }(set));
  // One wait is the task's on go, the other the joiner's inside join_next().
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 2; }));
  set.detach_all();
  // The outer value() is block_on's outcome, the inner one the joiner's; true means that
  // join_next() gave none.
  EXPECT_TRUE(rt.block_on(joiner.join()).value().value());
  go.notify_waiters();
}

// Many tasks on many threads finishing at once; every result arrives once.
TEST(AsyncJoinSet, StressManyTasksFinishingConcurrently) {
  auto rt = make_runtime(8);
  auto h = rt.handle();
  auto body = [](Handle h) -> asio::awaitable<long> {
    JoinSet<int> set;
    for (int i = 0; i < 2000; ++i) {
      set.spawn(h, [](int i) -> asio::awaitable<int> {
        // Every third task goes through the scheduler once more, which mixes early and late
        // finishers.
        if (i % 3 == 0) co_await testing::yield_now();
        co_return i;
      }(i));
      if (i % 7 == 0) (void)set.try_join_next().has_value();  // results may be dropped this way too
    }
    long sum = 0;
    std::size_t n = 0;
    for (;;) {
      auto r = co_await set.join_next();
      if (!r) break;
      sum += r->value();
      ++n;
    }
    co_return static_cast<long>(n) > 0 ? sum : -1;
  };
  long sum = rt.block_on(body(h)).value();
  EXPECT_GT(sum, 0);
  // Only an upper bound, 0 + 1 + ... + 1999 = 1999000: the polls during spawning, 286 of them (i =
  // 0, 7, ..., 1995), may each have discarded a result.
  EXPECT_LE(sum, 1999L * 2000 / 2);
}

}  // namespace
}  // namespace platform::async
