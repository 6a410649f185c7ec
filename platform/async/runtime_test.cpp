/*
 * Exercises the runtime from a plain test thread: coroutines go in through spawn or block_on,
 * closures through spawn_blocking, and results come back either by awaiting join() or by
 * wait_blocking() followed by take() on the handle's state. Atomics and latches shared with the
 * tasks fix the order of events, so an abort or a shutdown lands at a known point of a task's
 * life. Small guard objects inside coroutine bodies count frames that were really torn down.
 * Results are expected values whose error tells a cancelled task from a failed one.
 */
#include "platform/async/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/test_util.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::make_runtime;
using namespace std::chrono_literals;

asio::awaitable<int> answer(int v) { co_return v; }

// The timer lives in this coroutine's frame, so destroying the frame also ends the wait. With
// use_awaitable a cancelled wait throws, which unwinds the caller's locals as well.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Linux limits a thread name to 15 characters and a terminator, so 32 bytes always suffice; the
// zeroed buffer gives an empty string if the call fails.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(AsyncRuntime, SpawnJoinAndBlockOn) {
  auto rt = make_runtime(2);
  auto outer = [](Handle h) -> asio::awaitable<int> {
    auto a = h.spawn(answer(20));
    auto b = h.spawn(answer(22));
    // join() yields an expected, and value() throws if the task has no value, so a failed child
    // would make this task fail too. Here 20 + 22 gives 42.
    co_return (co_await a.join()).value() + (co_await b.join()).value();
  };
  EXPECT_EQ(rt.block_on(outer(rt.handle())).value(), 42);
}

TEST(AsyncRuntime, VoidTaskAndFailure) {
  auto rt = make_runtime(1);
  std::atomic<bool> ran{false};
  auto v = [](std::atomic<bool>& r) -> asio::awaitable<void> {
    r = true;
    co_return;
  };
  EXPECT_TRUE(rt.block_on(v(ran)).has_value());
  EXPECT_TRUE(ran);

  // The unreachable co_return makes this lambda a coroutine. Without it the throw would happen at
  // the call itself, before block_on had anything to run.
  auto thrower = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 1;
  };
  auto r = rt.block_on(thrower());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_failed());
  EXPECT_EQ(r.error().message, "boom");
}

TEST(AsyncRuntime, AbortCancelsTheAwaitedOperation) {
  auto rt = make_runtime(2);
  std::atomic<bool> began{false};
  std::atomic<bool> unwound{false};
  // Its destructor runs when the sleeper's frame is unwound or destroyed, so the flag proves the
  // body was torn down rather than left suspended.
  struct Flag {
    std::atomic<bool>& f;
    ~Flag() { f = true; }
  };
  auto sleeper = [](std::atomic<bool>& b, std::atomic<bool>& u) -> asio::awaitable<int> {
    Flag flag{u};
    b = true;
    co_await sleep_for(1h);
    co_return 1;
  };
  auto h = rt.spawn(sleeper(began, unwound));
  // An abort before the body began would keep it from starting. Once it has
  // begun, the abort is posted to the task's strand, which the body holds
  // until it suspends on the timer: the cancellation always finds the timer.
  ASSERT_TRUE(eventually([&] { return began.load(); }));
  h.abort();
  // Two results are nested here: the outer one belongs to the coroutine that block_on ran for the
  // join and must succeed, the inner one is the aborted task's own outcome.
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_TRUE(unwound);
}

TEST(AsyncRuntime, AbortBeforeStartKeepsBodyFromRunning) {
  auto rt = make_runtime(1);
  std::latch gate(1);
  std::atomic<bool> ran{false};
  // Occupy the only worker so the second task cannot start before abort().
  auto blocker = rt.spawn([](std::latch& g) -> asio::awaitable<void> {
    g.wait();
    co_return;
  }(gate));
  // Captureless lambda with its state passed as a parameter: the closure is a temporary that dies
  // after this statement, while parameters are kept in the coroutine frame.
  auto victim = rt.spawn([](std::atomic<bool>& r) -> asio::awaitable<void> {
    r = true;
    co_return;
  }(ran));
  // The abort must come before the latch opens; in the other order the freed worker could start
  // the victim first.
  victim.abort();
  gate.count_down();
  victim.state()->wait_blocking();
  auto r = victim.state()->take();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(ran);
}

TEST(AsyncRuntime, AbortAfterFinishKeepsTheValue) {
  auto rt = make_runtime(1);
  auto h = rt.spawn(answer(7));
  // Waiting first guarantees that the value is already stored when abort() arrives, so the abort
  // has to leave it alone.
  h.state()->wait_blocking();
  h.abort();
  EXPECT_EQ(h.state()->take().value(), 7);
}

TEST(AsyncRuntime, DroppedJoinHandleDetaches) {
  auto rt = make_runtime(2);
  std::atomic<int> done{0};
  {
    // The handle goes out of scope while the task is still in its 20 ms sleep, so the later write
    // to done can only come from a task that outlived its handle.
    auto h = rt.spawn([](std::atomic<int>& d) -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      d = 1;
    }(done));
  }
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
}

TEST(AsyncRuntime, ThreadsAreNamedAndKnowTheirRuntime) {
  // Declared before the runtime because the naming callback refers to it, and the runtime's
  // threads must be gone before it is.
  std::atomic<int> n{0};
  RuntimeOptions o;
  o.name = "named";
  o.worker_threads = 3;
  o.thread_name = [&n] { return "tst-w-" + std::to_string(n.fetch_add(1)); };
  auto rt = std::move(Runtime::create(std::move(o)).value());

  EXPECT_FALSE(Handle::try_current().has_value());
  auto probe = [](Handle expected) -> asio::awaitable<std::string> {
    auto cur = Handle::try_current();
    if (!cur || !(*cur == expected)) co_return "wrong runtime";
    co_return thread_name();
  };
  auto name = rt.block_on(probe(rt.handle())).value();
  // rfind with position 0 can match only at the start, which makes this a prefix test. It also
  // shows that block_on runs the body on a runtime thread, not on the caller.
  EXPECT_EQ(name.rfind("tst-w-", 0), 0u) << name;

  auto h = rt.handle();
  auto blocking = rt.spawn_blocking([h] {
    auto cur = Handle::try_current();
    return std::string(cur && *cur == h ? thread_name() : "wrong runtime");
  });
  auto bname = rt.block_on(blocking.join()).value().value();
  EXPECT_EQ(bname.rfind("tst-w-", 0), 0u) << bname;
  EXPECT_GE(n.load(), 4);  // three workers and one blocking thread
}

TEST(AsyncRuntime, DefaultThreadNamesCount) {
  auto rt = make_runtime(2, "rtname");
  auto name = rt.block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }()).value();
  EXPECT_TRUE(name == "rtname-0" || name == "rtname-1") << name;
}

// The default worker count follows the creating thread's CPU affinity (as
// taskset sets it), not the machine's processor count.
TEST(AsyncRuntime, DefaultWorkersFollowTheCpuAffinity) {
  cpu_set_t original;
  CPU_ZERO(&original);
  // The mask is saved here and put back right after create(), before anything is asserted about
  // the runtime, so a failed check does not leave this thread narrowed for later tests.
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &original)) cpus.push_back(c);
  }
  for (std::size_t allowed : {std::size_t{1}, std::size_t{2}}) {
    // A machine that grants only one CPU skips the two-worker case.
    if (cpus.size() < allowed) continue;
    SCOPED_TRACE(allowed);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    // Called once per thread before it starts; the blocking pool starts none
    // until a job comes, so every call here is a worker.
    auto named = std::make_shared<std::atomic<int>>(0);
    auto rt = Runtime::create(RuntimeOptions{.name = "affinity", .thread_name = [named] {
                                               named->fetch_add(1);
                                               return std::string("affinity");
                                             }});
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(named->load(), static_cast<int>(allowed));
    EXPECT_EQ(rt->block_on(answer(7)).value(), 7);
  }
}

// Both runtimes are alive at once, so the current handle has to depend on the thread that asks,
// not on which runtime was created last.
TEST(AsyncRuntime, TaskOnOneRuntimeSeesItselfNotTheOther) {
  auto a = make_runtime(1, "a");
  auto b = make_runtime(1, "b");
  auto which = []() -> asio::awaitable<std::string> { co_return Handle::try_current()->name(); };
  EXPECT_EQ(a.block_on(which()).value(), "a");
  EXPECT_EQ(b.block_on(which()).value(), "b");
}

TEST(AsyncRuntime, BlockingPoolRespectsCapAndRetiresIdleThreads) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 2;
  // Short enough that idle threads retire while eventually() is still polling.
  o.blocking_keep_alive = 50ms;
  auto rt = std::move(Runtime::create(std::move(o)).value());
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::latch gate(1);
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 6; ++i) {
    hs.push_back(rt.spawn_blocking([&] {
      int now = ++running;
      int p = peak.load();
      // Raises peak to the highest count seen. With now = 2 and p = 1 the exchange stores 2; if
      // another thread got in first, p is reloaded and the loop ends once p is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.wait();
      --running;
    }));
  }
  // The first two jobs hold their threads; the other four queue for them.
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(rt.handle().blocking_threads(), 2u);
  gate.count_down();
  for (auto& h : hs) {
    h.state()->wait_blocking();
    EXPECT_TRUE(h.state()->take().has_value());
  }
  EXPECT_LE(peak.load(), 2);
  EXPECT_TRUE(eventually([&] { return rt.handle().blocking_threads() == 0; }));
  // A later job starts a fresh thread.
  auto again = rt.spawn_blocking([] { return 5; });
  again.state()->wait_blocking();
  EXPECT_EQ(again.state()->take().value(), 5);
}

TEST(AsyncRuntime, BlockingAbortBeforeStart) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 1;
  auto rt = std::move(Runtime::create(std::move(o)).value());
  std::latch gate(1);
  std::atomic<bool> ran{false};
  auto first = rt.spawn_blocking([&] { gate.wait(); });
  auto second = rt.spawn_blocking([&] { ran = true; });
  second.abort();
  gate.count_down();
  second.state()->wait_blocking();
  EXPECT_TRUE(second.state()->take().error().is_cancelled());
  EXPECT_FALSE(ran);
  // The first job uses the latch by reference, and the latch is destroyed before the runtime, so
  // the job has to finish before this scope ends.
  first.state()->wait_blocking();
}

TEST(AsyncRuntime, BlockOnFromBlockingThread) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  // block_on parks the blocking thread, which leaves the single worker free to run the coroutine.
  auto job = rt.spawn_blocking([h] { return h.block_on(answer(9)).value(); });
  job.state()->wait_blocking();
  EXPECT_EQ(job.state()->take().value(), 9);
}

TEST(AsyncRuntime, ShutdownEndsEveryTask) {
  std::atomic<int> unwound{0};
  std::atomic<int> started{0};
  struct Count {
    std::atomic<int>& c;
    ~Count() { ++c; }
  };
  std::vector<JoinHandle<int>> hs;
  // The runtime is local to this lambda, so returning destroys it while the handle and the join
  // handles in hs live on to be inspected.
  Handle handle = [&] {
    auto rt = make_runtime(2);
    for (int i = 0; i < 10; ++i) {
      hs.push_back(rt.spawn([](std::atomic<int>& u, std::atomic<int>& s) -> asio::awaitable<int> {
        Count c{u};
        ++s;
        co_await sleep_for(1h);
        co_return 1;
      }(unwound, started)));
    }
    // One task waits on the join of another (a wait of our own, not Asio's).
    auto first = hs.front();
    hs.push_back(rt.spawn([](JoinHandle<int> other, std::atomic<int>& u, std::atomic<int>& s) -> asio::awaitable<int> {
      Count c{u};
      ++s;
      // If shutdown resumed this body with the other task's error, it would finish with -1 and
      // fail the has_value check below; it must be destroyed while still waiting.
      auto r = co_await other.join();
      co_return r ? *r : -1;
    }(first, unwound, started)));
    // Every body has begun (so each holds its Count) before the runtime goes.
    EXPECT_TRUE(eventually([&] { return started.load() == 11; }));
    return rt.handle();
  }();  // the runtime is destroyed here
  // Ten sleepers and one joiner make 11. The count is read without polling, so the runtime's
  // destructor must have torn down every frame before it returned.
  EXPECT_EQ(unwound.load(), 11);
  for (auto& h : hs) {
    ASSERT_TRUE(h.is_finished());
    auto r = h.state()->take();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
  }
  EXPECT_TRUE(handle.is_shut_down());
  // Spawning on a runtime that has shut down gives a handle that is already finished as cancelled,
  // so nobody can wait on it forever.
  auto late = handle.spawn(answer(1));
  ASSERT_TRUE(late.is_finished());
  EXPECT_TRUE(late.state()->take().error().is_cancelled());
}

}  // namespace
}  // namespace platform::async
