/*
 * Checks that a slot's value belongs to the running task: it survives suspensions, ends with its
 * scope, and reaches spawned tasks and blocking jobs only through a Locals map handed to them.
 * Most tests build a map with Locals().with, run a coroutine under it through block_on, and
 * compare what number() reports before and after suspensions. The two slots below are shared by
 * the tests but store nothing themselves, because values sit in the map installed on the running
 * thread. The final test combines these paths and counts mismatches in atomics.
 */
#include "platform/async/task_local.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/test_util.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::make_runtime;
using testing::nap;
using testing::yield_now;
using namespace std::chrono_literals;

// Two separate slots let a test show that setting one leaves the other alone. kName has a const
// value type, so it also exercises the const cast inside Locals::with.
const TaskLocal<int> kNumber;
const TaskLocal<const std::string> kName;

// Maps an unset slot to -1. Tests store only values of zero or more, so -1 can't be confused with
// a real value.
int number() {
  auto v = kNumber.get();
  return v ? *v : -1;
}

TEST(AsyncTaskLocal, OutsideAnyScopeThereIsNoValue) {
  EXPECT_EQ(kNumber.get(), nullptr);
  EXPECT_TRUE(Locals::current().empty());
}

// Each sync_scope starts from the current map, so the kName scope still sees number 1 and the
// innermost scope replaces it with 2. Leaving a scope brings back the map that was installed
// before it, not an empty one.
TEST(AsyncTaskLocal, SyncScopeNestsAndRestores) {
  kNumber.sync_scope(std::make_shared<int>(1), [] {
    EXPECT_EQ(number(), 1);
    kName.sync_scope(std::make_shared<const std::string>("n"), [] {
      EXPECT_EQ(number(), 1);
      EXPECT_EQ(*kName.get(), "n");
      kNumber.sync_scope(std::make_shared<int>(2), [] { EXPECT_EQ(number(), 2); });
      EXPECT_EQ(number(), 1);
    });
    EXPECT_EQ(kName.get(), nullptr);
  });
  EXPECT_EQ(kNumber.get(), nullptr);
  // Restored when unwinding too.
  EXPECT_THROW(kNumber.sync_scope(std::make_shared<int>(3), []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(kNumber.get(), nullptr);
}

TEST(AsyncTaskLocal, SpawnInheritsOnlyWhenAsked) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  // The yield comes first so that number() is read after a resumption, not just in the coroutine's
  // first run.
  auto probe = []() -> asio::awaitable<int> {
    co_await yield_now();
    co_return number();
  };
  kNumber.sync_scope(std::make_shared<int>(5), [&] {
    // The calling thread has 5 installed here, yet the task reports -1, because block_on without a
    // map doesn't pick up the caller's values.
    EXPECT_EQ(rt.block_on(probe()).value(), -1);
    EXPECT_EQ(rt.block_on(probe(), Locals::current()).value(), 5);
  });
  // Grandchildren inherit again when their parent asks.
  auto parent = [](Handle h) -> asio::awaitable<std::vector<int>> {
    // The handle is passed as a parameter because parameters are copied into the coroutine frame.
    // A capture would live in the temporary lambda object, which is gone before the coroutine
    // finishes.
    auto inherit = h.spawn(
        [](Handle h) -> asio::awaitable<int> {
          co_await yield_now();
          auto g = h.spawn(
              []() -> asio::awaitable<int> {
                co_await nap(100us);
                co_return number();
              }(),
              Locals::current());
          co_return (co_await g.join()).value();
        }(h),
        Locals::current());
    auto plain = h.spawn([]() -> asio::awaitable<int> { co_return number(); }());
    // No co_await inside a braced initialiser (see "Coroutines and GCC 12" in docs/architecture.md).
    int a = (co_await inherit.join()).value();
    int b = (co_await plain.join()).value();
    std::vector<int> out{a, b, number()};
    co_return out;
  };
  auto got = rt.block_on(parent(h), Locals().with(kNumber, std::make_shared<int>(8))).value();
  // The inheriting child passes 8 on to its own child, the plain spawn sees nothing and gives -1,
  // and the parent still has 8 after both joins.
  EXPECT_EQ(got, (std::vector<int>{8, -1, 8}));
}

TEST(AsyncTaskLocal, ScopeSetsOneSlotAcrossSuspensionsAndRestores) {
  auto rt = make_runtime(4);
  auto body = []() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    seen.push_back(number());  // 1
    // Only kNumber changes in this scope, so kName must still read "outer" inside it; otherwise
    // the result is -100. The innermost scope returns 3, and after it ends number() is 2 again,
    // giving 3 * 10 + 2 = 32.
    int inner = co_await kNumber.scope(std::make_shared<int>(2), []() -> asio::awaitable<int> {
      co_await nap(200us);
      if (*kName.get() != "outer") co_return -100;
      int deeper = co_await kNumber.scope(std::make_shared<int>(3), []() -> asio::awaitable<int> {
        co_await yield_now();
        co_return number();
      }());
      co_await yield_now();
      co_return deeper * 10 + number();  // 32
    }());
    seen.push_back(inner);
    co_await nap(100us);
    seen.push_back(number());  // back to 1
    // An exception leaves the scope and the value is restored.
    try {
      co_await kNumber.scope(std::make_shared<int>(4), []() -> asio::awaitable<void> {
        co_await yield_now();
        throw std::runtime_error("inside");
      }());
    } catch (const std::runtime_error&) {
      seen.push_back(number());
    }
    co_return seen;
  };
  auto locals =
      Locals().with(kNumber, std::make_shared<int>(1)).with(kName, std::make_shared<const std::string>("outer"));
  EXPECT_EQ(rt.block_on(body(), locals).value(), (std::vector<int>{1, 32, 1, 1}));
}

// Unlike scope(), with_locals doesn't start from the caller's map. The body gets a map holding
// only kNumber, so kName is null inside and "kept" again once the call returns.
TEST(AsyncTaskLocal, WithLocalsReplacesEverySlot) {
  auto rt = make_runtime(1);
  auto body = []() -> asio::awaitable<bool> {
    bool replaced =
        co_await with_locals(Locals().with(kNumber, std::make_shared<int>(9)),
                             []() -> asio::awaitable<bool> { co_return number() == 9 && kName.get() == nullptr; }());
    co_return replaced&&* kName.get() == "kept";
  };
  auto locals =
      Locals().with(kNumber, std::make_shared<int>(1)).with(kName, std::make_shared<const std::string>("kept"));
  EXPECT_TRUE(rt.block_on(body(), locals).value());
}

TEST(AsyncTaskLocal, InheritanceIsASnapshot) {
  auto rt = make_runtime(2);
  auto body = [](Handle h) -> asio::awaitable<int> {
    // Taken while kNumber is 1, before the scope sets it to 2. The child is spawned inside that
    // scope but given this map, so it reports 1; passing Locals::current() there would give 2.
    auto snap = Locals::current();
    int seen_in_scope =
        co_await kNumber.scope(std::make_shared<int>(2), [](Handle h, Locals snap) -> asio::awaitable<int> {
          auto child = h.spawn(
              []() -> asio::awaitable<int> {
                co_await nap(100us);
                co_return number();
              }(),
              snap);
          co_return (co_await child.join()).value();
        }(h, snap));
    co_return seen_in_scope;
  };
  EXPECT_EQ(rt.block_on(body(rt.handle()), Locals().with(kNumber, std::make_shared<int>(1))).value(), 1);
}

TEST(AsyncTaskLocal, BlockingJobsSeeWhatTheyWereGiven) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 1;  // one thread: the second job runs where the first ran
  auto rt = std::move(Runtime::create(std::move(o)).value());
  auto with = rt.spawn_blocking([] { return number(); }, Locals().with(kNumber, std::make_shared<int>(4)));
  auto without = rt.spawn_blocking([] { return number(); });
  with.state()->wait_blocking();
  without.state()->wait_blocking();
  EXPECT_EQ(with.state()->take().value(), 4);
  // This job runs on the thread that has just run a job with 4 installed, so -1 shows that the
  // earlier map was removed from the thread.
  EXPECT_EQ(without.state()->take().value(), -1);
}

// Twenty tasks with values 0 to 19 take turns on one thread, each checking its value before each
// of its 200 yields. A map left installed by one task would show up as a wrong number in the next.
TEST(AsyncTaskLocal, TasksSharingOneWorkerNeverSeeEachOther) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  auto turn = [](int me) -> asio::awaitable<bool> {
    for (int i = 0; i < 200; ++i) {
      if (number() != me) co_return false;
      co_await yield_now();
    }
    co_return true;
  };
  std::vector<JoinHandle<bool>> hs;
  for (int i = 0; i < 20; ++i) hs.push_back(h.spawn(turn(i), Locals().with(kNumber, std::make_shared<int>(i))));
  // The outer value() unwraps block_on's result and the inner one the join's.
  for (auto& j : hs) EXPECT_TRUE(rt.block_on(j.join()).value().value());
  // And the worker is left clean for a task without locals.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return number(); }()).value(), -1);
}

TEST(AsyncTaskLocal, ValueOutlivesSpawnerAndIsReleasedAfterwards) {
  auto rt = make_runtime(2);
  auto value = std::make_shared<int>(11);
  // Observes the int without keeping it alive. Once value is moved into the map below, the test
  // holds no strong reference, so expiry depends only on the maps.
  std::weak_ptr<int> weak = value;
  JoinHandle<int> child;
  // The child runs on until the test lets it go, however slow the spawner.
  Notify release;
  auto spawner = [](Handle h, JoinHandle<int>& out, Notify& release) -> asio::awaitable<void> {
    out = h.spawn(
        [](Notify& release) -> asio::awaitable<int> {
          auto released = release.notified();
          co_await released.wait();
          co_return number();
        }(release),
        Locals::current());
    co_return;
  };
  ASSERT_TRUE(rt.block_on(spawner(rt.handle(), child, release), Locals().with(kNumber, std::move(value))).has_value());
  // The spawner has finished and its map argument is destroyed, so the value survives only through
  // the child that is still to be released.
  EXPECT_FALSE(weak.expired());
  release.notify_one();
  EXPECT_EQ(rt.block_on(child.join()).value().value(), 11);
  // The last reference may be dropped slightly after the join completes, so this polls instead of
  // checking once.
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
}

// No Locals are passed to co_spawn here. The inner coroutine sees 6 because the map belongs to the
// executor it is started on, and the yield makes it read the value after a resumption there.
TEST(AsyncTaskLocal, CoroutinesOnTheTaskExecutorShareItsLocals) {
  auto rt = make_runtime(2);
  auto body = []() -> asio::awaitable<int> {
    co_return co_await asio::co_spawn(
        co_await asio::this_coro::executor,
        []() -> asio::awaitable<int> {
          co_await yield_now();
          co_return number();
        }(),
        asio::use_awaitable);
  };
  EXPECT_EQ(rt.block_on(body(), Locals().with(kNumber, std::make_shared<int>(6))).value(), 6);
}

// Many tasks on many threads, each with its own value, suspending every way
// the toolkit offers and spawning inheriting children, scopes and blocking
// jobs; every observation must be the task's own value.
TEST(AsyncTaskLocal, StressManyTasksManyThreadsNestedSpawns) {
  auto rt = make_runtime(8);
  auto h = rt.handle();
  std::atomic<int> wrong{0};
  std::atomic<int> checks{0};

  // Shared by reference among all tasks and blocking jobs, so the counters are atomic. It lives on
  // the test's stack and has to outlast the tasks, which is why they are joined below.
  struct Ctx {
    Handle h;
    std::atomic<int>& wrong;
    std::atomic<int>& checks;
    void check(int want) {
      ++checks;
      if (number() != want) ++wrong;
    }
  };

  // Static, so the worker lambda can name it without a capture and the coroutines depend on no
  // lambda object's lifetime.
  static auto leaf = [](Ctx& c, int want) -> asio::awaitable<void> {
    c.check(want);
    co_await nap(50us);
    c.check(want);
  };

  // The seed fixes the sequence of actions for each task, so only thread timing varies between
  // runs.
  static auto worker = [](Ctx& c, int me, unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (int i = 0; i < 40; ++i) {
      c.check(me);
      switch (rng() % 5) {
        case 0: co_await yield_now(); break;
        case 1: co_await nap(std::chrono::microseconds(rng() % 200)); break;
        case 2: {
          // The child naps inside leaf while the parent naps here, so both can be suspended
          // together and resume on different workers.
          auto child = c.h.spawn(leaf(c, me), Locals::current());
          co_await nap(10us);
          (void)co_await child.join();
          break;
        }
        case 3: {
          // Task values run from 0 to 399, so 1000000 and above can't match any task's own value.
          // A leak into or out of the scope is therefore always a mismatch.
          int other = me + 1000000;
          co_await kNumber.scope(std::make_shared<int>(other), leaf(c, other));
          break;
        }
        case 4: {
          auto job = c.h.spawn_blocking([&c, me] { c.check(me); }, Locals::current());
          (void)co_await job.join();
          break;
        }
      }
      // Repeats the check after the action, which catches a scope or join that failed to bring
      // back the task's own value.
      c.check(me);
    }
  };

  Ctx ctx{h, wrong, checks};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 400; ++i) {
    hs.push_back(h.spawn(worker(ctx, i, static_cast<unsigned>(i) * 7919u + 1u),
                         Locals().with(kNumber, std::make_shared<int>(i))));
  }
  for (auto& j : hs) {
    auto r = rt.block_on(j.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message;
  }
  EXPECT_EQ(wrong.load(), 0);
  // The loop alone makes 400 tasks * 40 rounds * 2 checks = 32000. Exceeding that proves that
  // leaves or blocking jobs also ran their checks.
  EXPECT_GT(checks.load(), 400 * 80);
}

}  // namespace
}  // namespace platform::async
