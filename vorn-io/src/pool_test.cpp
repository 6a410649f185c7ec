#include "vorn-io/src/pool.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "tests/support/sanitizer.h"
#include "vorn-base/src/test_util.h"

namespace {

using namespace vorn_io::pool;
using asio_awaitable_void = boost::asio::awaitable<void>;
using vorn_base::testing::eventually;
using vorn_base::testing::run_async;
using namespace std::chrono_literals;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

size_t name_number(const std::string& name) { return std::stoul(name.substr(std::string("vorn-io-").size())); }

TEST(VornSyscallPool, JobRunsOnANamedWorkerAndDeliversItsValue) {
  auto pool = SyscallPool::with_options({.max_threads = 2});
  auto name = run_async(pool.submit([] { return thread_name(); }).wait());
  EXPECT_EQ(name.rfind("vorn-io-", 0), 0u) << name;
}

TEST(VornSyscallPool, EscapingFailureReachesTheAwaiterAndTheWorkerGoesOn) {
  auto pool = SyscallPool::with_options({.max_threads = 1});
  EXPECT_THROW(run_async(pool.submit([]() -> int { throw std::runtime_error("boom"); }).wait()), std::runtime_error);
  EXPECT_EQ(run_async(pool.submit([] { return 7; }).wait()), 7);
  EXPECT_EQ(pool.counters().live_workers, 1u);
}

TEST(VornSyscallPool, GrowsOnDemandUpToTheCap) {
  auto pool = SyscallPool::with_options({.max_threads = 3});
  std::latch release(1);
  std::atomic<int> running{0};
  std::vector<SyscallTask<int>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(pool.submit([&] {
      running.fetch_add(1);
      release.wait();
      return 1;
    }));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  // Only gives a worker beyond the cap time to show; the outcome is the same either way.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running.load(), 3);  // the other two wait for a busy worker
  auto c = pool.counters();
  EXPECT_EQ(c.live_workers, 3u);
  EXPECT_EQ(c.queue.size(), 2u);
  release.count_down();
  int sum = 0;
  for (auto& t : tasks) sum += run_async(std::move(t).wait());
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(pool.counters().live_workers, 3u);
}

TEST(VornSyscallPool, OneWorkerRunsJobsInSubmissionOrder) {
  auto pool = SyscallPool::with_options({.max_threads = 1});
  std::mutex mu;
  std::vector<int> order;
  std::set<std::string> names;
  std::vector<SyscallTask<int>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(pool.submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      names.insert(thread_name());
      return i;
    }));
  }
  for (auto& t : tasks) run_async(std::move(t).wait());
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  EXPECT_EQ(names.size(), 1u);
}

TEST(VornSyscallPool, IdleWorkerIsReusedAndRetiresAfterItsKeepAlive) {
  auto pool = SyscallPool::with_options({.max_threads = 4, .keep_alive = 200ms});
  const std::string first = run_async(pool.submit([] { return thread_name(); }).wait());
  ASSERT_TRUE(eventually([&] { return pool.counters().idle_workers == 1; }));
  const std::string second = run_async(pool.submit([] { return thread_name(); }).wait());
  EXPECT_EQ(second, first);  // no thread was started for it
  EXPECT_EQ(pool.counters().live_workers, 1u);

  ASSERT_TRUE(eventually([&] { return pool.counters().live_workers == 0; }));
  const std::string third = run_async(pool.submit([] { return thread_name(); }).wait());
  EXPECT_GT(name_number(third), name_number(first));  // numbers are never reused
}

TEST(VornSyscallPool, TheWatchingWorkerTakesTheNextJobItself) {
  auto pool = SyscallPool::with_options({.max_threads = 2, .keep_alive = 200ms, .watch = 2s});
  const std::string first = run_async(pool.submit([] { return thread_name(); }).wait());
  ASSERT_TRUE(eventually([&] { return pool.counters().watching_workers == 1; }));
  EXPECT_EQ(pool.counters().idle_workers, 1u);  // the watching worker counts as idle
  const std::string second = run_async(pool.submit([] { return thread_name(); }).wait());
  EXPECT_EQ(second, first);
  EXPECT_EQ(pool.counters().live_workers, 1u);
}

TEST(VornSyscallPool, JobsBeyondTheWatchingWorkerStillGetWorkers) {
  // Two jobs that can only finish together: the second must not wait for
  // the watching worker to be done with the first.
  auto pool = SyscallPool::with_options({.max_threads = 2, .keep_alive = 200ms, .watch = 2s});
  run_async(pool.submit([] { return 0; }).wait());
  ASSERT_TRUE(eventually([&] { return pool.counters().watching_workers == 1; }));
  std::latch both(2);
  auto meet = [&both] {
    both.arrive_and_wait();
    return 1;
  };
  auto a = pool.submit(meet);
  auto b = pool.submit(meet);
  EXPECT_EQ(run_async(std::move(a).wait()) + run_async(std::move(b).wait()), 2);
  EXPECT_EQ(pool.counters().live_workers, 2u);
}

TEST(VornSyscallPool, JobsSubmittedBeforeASleepingWorkerWakesStillGetWorkers) {
  // One sleeping worker, two jobs that can only finish together, submitted
  // back to back: the second must not count on the worker the first one
  // woke. A pool that did would run the second only after the first gave up
  // waiting for it.
  auto pool = SyscallPool::with_options({.max_threads = 2, .keep_alive = 30s, .watch = std::chrono::nanoseconds(0)});
  run_async(pool.submit([] { return 0; }).wait());
  ASSERT_TRUE(eventually([&] { return pool.counters().idle_workers == 1; }));
  std::mutex mu;
  std::condition_variable arrived;
  int here = 0;
  auto meet = [&] {
    std::unique_lock held(mu);
    ++here;
    arrived.notify_all();
    return arrived.wait_for(held, 30s, [&] { return here == 2; }) ? 1 : 0;
  };
  auto a = pool.submit(meet);
  auto b = pool.submit(meet);
  EXPECT_EQ(run_async(std::move(a).wait()) + run_async(std::move(b).wait()), 2);
  EXPECT_EQ(pool.counters().live_workers, 2u);
}

TEST(VornSyscallPool, WithoutWatchingIdleWorkersSleepAtOnce) {
  auto pool = SyscallPool::with_options({.max_threads = 1, .watch = std::chrono::nanoseconds(0)});
  run_async(pool.submit([] { return 0; }).wait());
  ASSERT_TRUE(eventually([&] { return pool.counters().idle_workers == 1; }));
  EXPECT_EQ(pool.counters().watching_workers, 0u);
  EXPECT_EQ(run_async(pool.submit([] { return 4; }).wait()), 4);
}

TEST(VornSyscallPool, DroppedHandleDoesNotStopTheJob) {
  auto pool = SyscallPool::with_options({.max_threads = 1});
  std::latch gate(1);
  std::atomic<bool> ran{false};
  auto blocker = pool.submit([&] {
    gate.wait();
    return 0;
  });
  {
    auto dropped = pool.submit([&] {
      ran = true;
      return 0;
    });
  }
  gate.count_down();
  run_async(std::move(blocker).wait());
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { *flag = true; }
};

asio_awaitable_void wait_for_job(SyscallPool& pool, std::latch& gate, std::atomic<bool>& frame_gone) {
  SetOnDestroy guard{&frame_gone};
  auto task = pool.submit([&gate] {
    gate.wait();
    return 0;
  });
  co_await std::move(task).wait();
}

TEST(VornSyscallPool, WaitersOfAContextThatShutsDownAreLetGo) {
  auto pool = SyscallPool::with_options({.max_threads = 1});
  std::latch gate(1);
  std::atomic<bool> frame_gone{false};
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, wait_for_job(pool, gate, frame_gone), boost::asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(frame_gone.load());
  }  // the waiting task goes with its context, before the job ends
  EXPECT_TRUE(frame_gone.load());
  gate.count_down();
  // The job ends later and finds nobody to wake; the pool goes on.
  EXPECT_EQ(run_async(pool.submit([] { return 3; }).wait()), 3);
}

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(VornSyscallPool, WithoutAnyWorkerTheSubmitterRunsTheJob) {
  auto pool = SyscallPool::with_options({.max_threads = 2, .create_thread = refuse_thread});
  const auto me = std::this_thread::get_id();
  std::thread::id ran_on;
  auto task = pool.submit([&] {
    ran_on = std::this_thread::get_id();
    return 5;
  });
  EXPECT_EQ(ran_on, me);  // before submit returned
  EXPECT_EQ(pool.counters().live_workers, 0u);
  EXPECT_EQ(run_async(std::move(task).wait()), 5);
}

// A result that is there when the waiter looks is taken at once: the
// waiting task goes on inside the handler that ran it, without a second
// trip through its executor. A failure travels the same way.
TEST(VornSyscallPool, AFinishedJobIsTakenWithoutResumingThroughTheExecutor) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"value", false}, Case{"failure", true}}) {
    SCOPED_TRACE(c.name);
    auto pool = SyscallPool::with_options({.max_threads = 1, .create_thread = refuse_thread});
    boost::asio::io_context ctx;
    std::optional<int> got;
    bool caught = false;
    const bool throws = c.throws;
    boost::asio::co_spawn(
        ctx,
        [&pool, &got, &caught, throws]() -> boost::asio::awaitable<void> {
          auto task = pool.submit([throws]() -> int {  // runs before submit returns: no worker can start
            if (throws) throw std::runtime_error("boom");
            return 5;
          });
          try {
            got = co_await std::move(task).wait();
          } catch (const std::runtime_error&) {
            caught = true;
          }
        },
        boost::asio::detached);
    EXPECT_EQ(ctx.run_one(), 1u);
    EXPECT_EQ(got, throws ? std::nullopt : std::optional<int>(5));
    EXPECT_EQ(caught, throws);
  }
}

TEST(VornSyscallPool, ManyAwaitersOnManyThreads) {
  auto pool = SyscallPool::with_options({.max_threads = 8});
  boost::asio::io_context ctx;
  std::atomic<int> sum{0};
  for (int i = 0; i < 2000; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> boost::asio::awaitable<void> {
          auto task = pool.submit([i] { return i; });
          sum += co_await std::move(task).wait();
        },
        boost::asio::detached);
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t) runners.emplace_back([&] { ctx.run(); });
  for (auto& r : runners) r.join();
  EXPECT_EQ(sum.load(), 1999 * 2000 / 2);
}

// Submitters and workers held to one processor, as in a process pinned to
// one core: a worker that watches for jobs and a waiter that looks for its
// result there only make progress when the spinning side lets the other run,
// and every result still arrives once, whether a watching worker took the
// job or a sleeping one was woken for it.
TEST(VornSyscallPool, SubmittersSharingOneProcessorWithTheWorkersGetEveryResult) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  auto pool = SyscallPool::with_options({.max_threads = 3, .keep_alive = 200ms});
  constexpr int kSubmitters = 6;
  constexpr int kRounds = 300;
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      // Workers this thread starts inherit the processor.
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
      boost::asio::io_context ctx;
      boost::asio::co_spawn(
          ctx,
          [&, t]() -> boost::asio::awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
              auto task = pool.submit([v = t * kRounds + r] { return v; });
              sum += co_await std::move(task).wait();
            }
          },
          boost::asio::detached);
      ctx.run();
    });
  }
  for (auto& s : submitters) s.join();
  constexpr int64_t n = kSubmitters * kRounds;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_LE(pool.counters().live_workers, 3u);
}

// A test runs code as another user in a forked child while the parent's
// workers live on: one idle, one in the middle of a job. Those stayed with
// the parent, and the child's job is run by a worker of the child's own.
TEST(VornSyscallPool, AForkedChildRunsItsJobsOnWorkersOfItsOwn) {
  if (test_support::kThreadSanitizerBuild)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork that starts a thread";
  auto& pool = SyscallPool::global();
  std::latch release(1);
  std::atomic<bool> busy{false};
  auto held = pool.submit([&] {
    busy = true;
    release.wait();
    return 2;
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  ASSERT_EQ(run_async(pool.submit([] { return 1; }).wait()), 1);
  ASSERT_TRUE(eventually([&] { return pool.counters().idle_workers >= 1; }));

  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    const pid_t ran_in = run_async(SyscallPool::global().submit([] { return ::getpid(); }).wait());
    ::_exit(ran_in == ::getpid() ? 0 : 1);
  }
  ::close(done[1]);
  release.count_down();
  EXPECT_EQ(run_async(std::move(held).wait()), 2);
  // The pipe closes when the child ends; a limit for a child that hangs, far beyond a job.
  pollfd ended{done[0], POLLIN, 0};
  const bool ended_in_time = ::poll(&ended, 1, 60'000) == 1;
  ::close(done[0]);
  if (!ended_in_time) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ended_in_time) << "the child's job never ran";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
}  // namespace
// The sanitizers' runtimes have it; GCC's headers do not declare it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
std::atomic<uint64_t> allocations_seen{0};
void count_allocation(const volatile void*, size_t) { allocations_seen.fetch_add(1, std::memory_order_relaxed); }
void ignore_free(const volatile void*) {}
#endif

// A child of a fork has only the forking thread: a lock the parent's other
// threads held at that moment, the sanitizers' allocator's among them, is
// never let go there, so the pool's start-over in the child must not
// allocate. The child's count of allocations is the one the parent had
// before the fork (a round may differ by what a thread of the parent
// allocated in between, or by the parent's own preparation for a first fork).
TEST(VornSyscallPool, AForkedChildStartsThePoolOverWithoutAllocating) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only the sanitizers' allocator tells of each allocation";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(&count_allocation, &ignore_free) != 0;
  ASSERT_TRUE(hooked);
  auto& pool = SyscallPool::global();
  ASSERT_EQ(run_async(pool.submit([] { return 1; }).wait()), 1);
  bool unchanged = false;
  for (int round = 0; round < 20 && !unchanged; ++round) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const uint64_t before = allocations_seen.load();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char same = allocations_seen.load() == before ? 1 : 0;
      ::_exit(::write(result[1], &same, 1) == 1 ? 0 : 1);
    }
    ::close(result[1]);
    // A limit for a child that hangs, far beyond an exit.
    pollfd answered{result[0], POLLIN, 0};
    char same = 0;
    const bool in_time = ::poll(&answered, 1, 60'000) == 1 && ::read(result[0], &same, 1) == 1;
    ::close(result[0]);
    if (!in_time) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(in_time) << "the child never answered";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    unchanged = same == 1;
  }
  EXPECT_TRUE(unchanged) << "every child allocated before its first step";
#endif
}

}  // namespace
