// Everything at once on many threads, with tasks aborted at random moments
// and a runtime torn down mid-flight: whatever races between a grant, a
// cancellation and a shutdown must leave every primitive whole.
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/channel.h"
#include "platform/async/join_set.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/test_util.h"
#include "platform/async/time.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::make_runtime;
using testing::pending_waits;
using testing::yield_now;
using namespace std::chrono_literals;

constexpr std::size_t kPermits = 3;

struct Shared {
  Semaphore sem{kPermits};
  Mutex mutex;
  RwLock rw;
  Notify notify;
  Sender<int> tx;
  Receiver<int> rx;
  std::atomic<int> in_mutex{0};
  std::atomic<int> violations{0};
  std::atomic<int> began{0};  // tasks that started their first round
  std::atomic<long> rounds{0};

  explicit Shared(std::pair<Sender<int>, Receiver<int>> ch) : tx(std::move(ch.first)), rx(std::move(ch.second)) {}
};

asio::awaitable<void> churn(Shared& s, Handle h, unsigned seed, int rounds = 200) {
  std::minstd_rand rng(seed);
  ++s.began;
  for (int i = 0; i < rounds; ++i) {
    ++s.rounds;
    switch (rng() % 8) {
      case 0: {
        auto p = co_await s.sem.acquire_many(1 + rng() % 2);
        if (p) co_await yield_now();
        break;
      }
      case 1: {
        auto g = co_await s.mutex.lock();
        struct Inside {
          Shared& s;
          explicit Inside(Shared& sh) : s(sh) {
            if (s.in_mutex.fetch_add(1) != 0) ++s.violations;
          }
          ~Inside() { s.in_mutex.fetch_sub(1); }  // also when an abort unwinds from the yield
        } inside(s);
        co_await yield_now();
        break;
      }
      case 2: {
        auto w = co_await s.rw.write();
        co_await yield_now();
        break;
      }
      case 3: {
        auto r = co_await s.rw.read();
        break;
      }
      case 4: (void)co_await with_timeout(std::chrono::microseconds(rng() % 300), s.notify.notified().wait()); break;
      case 5:
        s.notify.notify_one();
        (void)s.tx.try_send(i);
        break;
      case 6: {
        (void)co_await with_timeout(200us, s.tx.send(i));
        break;
      }
      case 7: {
        JoinSet<int> set;
        set.spawn(
            h,
            [](Shared& s) -> asio::awaitable<int> {
              auto p = co_await s.sem.acquire();
              co_return p ? 1 : 0;
            }(s),
            Locals::current());
        set.spawn(h, [](Shared& s) -> asio::awaitable<int> {
          auto v = co_await with_timeout(100us, s.rx.recv());
          co_return v.has_value() ? 1 : 0;
        }(s));
        if (rng() % 2) (void)co_await set.join_next();
        break;  // the set aborts whatever is left
      }
    }
  }
}

TEST(AsyncStress, RandomAbortsLeaveEveryPrimitiveWhole) {
  auto rt = make_runtime(8);
  auto h = rt.handle();
  Shared s(channel<int>(4));
  // Each task waits at the finish line after its rounds, so an abort never
  // comes too late to land, however slowly the aborts follow each other.
  Semaphore finish_line(0);
  auto run = [](Shared& s, Handle h, unsigned seed, Semaphore& finish_line) -> asio::awaitable<void> {
    co_await churn(s, h, seed);
    auto pass = co_await finish_line.acquire();
  };
  std::vector<JoinHandle<void>> tasks;
  for (unsigned t = 0; t < 200; ++t) tasks.push_back(h.spawn(run(s, h, t * 2654435761u + 7u, finish_line)));
  std::minstd_rand rng(42);
  std::set<std::size_t> aborted;
  for (int i = 0; i < 60; ++i) {
    const std::size_t victim = rng() % tasks.size();
    tasks[victim].abort();
    aborted.insert(victim);
    // Only varies where the aborts land; any moment is a valid one.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
  }
  finish_line.add_permits(1);  // each passer hands its permit on
  int cancelled = 0;
  for (auto& t : tasks) {
    auto r = rt.block_on(t.join()).value();
    if (!r) {
      ASSERT_TRUE(r.error().is_cancelled()) << r.error().message;
      ++cancelled;
    }
  }
  EXPECT_EQ(s.violations.load(), 0);
  // Join sets abort their leftovers without waiting; give those a moment.
  EXPECT_TRUE(eventually([&] { return pending_waits(h) == 0 && s.sem.available_permits() == kPermits; }));
  EXPECT_TRUE(s.mutex.try_lock().has_value());
  EXPECT_TRUE(s.rw.try_write().has_value());
  EXPECT_EQ(cancelled, static_cast<int>(aborted.size()));
}

TEST(AsyncStress, ShutdownMidFlightLeavesEveryPrimitiveWhole) {
  Shared s(channel<int>(4));
  std::vector<JoinHandle<void>> tasks;
  {
    auto rt = make_runtime(8);
    auto h = rt.handle();
    // Rounds without end: the shutdown, not the machine's speed, ends every task.
    for (unsigned t = 0; t < 200; ++t) {
      tasks.push_back(h.spawn(churn(s, h, t * 40503u + 3u, std::numeric_limits<int>::max())));
    }
    ASSERT_TRUE(eventually([&] { return s.began.load() == 200 && s.rounds.load() >= 10 * 200; }));
  }  // every task still running is destroyed here, holders and waiters alike
  int dropped = 0;
  for (auto& t : tasks) {
    auto r = t.state()->take();
    if (!r && r.error().is_cancelled()) ++dropped;
  }
  EXPECT_EQ(dropped, 200);
  EXPECT_EQ(s.violations.load(), 0);
  EXPECT_EQ(s.sem.available_permits(), kPermits);
  EXPECT_TRUE(s.mutex.try_lock().has_value());
  EXPECT_TRUE(s.rw.try_write().has_value());
  // The queue still works for whoever is left.
  while (s.rx.try_recv()) {
  }
  EXPECT_TRUE(s.tx.try_send(1).has_value());
  EXPECT_EQ(s.rx.try_recv().value(), 1);
}

}  // namespace
}  // namespace platform::async
