// Everything at once on many threads, with tasks aborted at random moments
// and a runtime torn down mid-flight: whatever races between a grant, a
// cancellation and a shutdown must leave every primitive whole.
#include <atomic>
#include <chrono>
#include <random>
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

  explicit Shared(std::pair<Sender<int>, Receiver<int>> ch) : tx(std::move(ch.first)), rx(std::move(ch.second)) {}
};

asio::awaitable<void> churn(Shared& s, Handle h, unsigned seed, int rounds = 200) {
  std::minstd_rand rng(seed);
  for (int i = 0; i < rounds; ++i) {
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
  std::vector<JoinHandle<void>> tasks;
  for (unsigned t = 0; t < 200; ++t) tasks.push_back(h.spawn(churn(s, h, t * 2654435761u + 7u)));
  std::minstd_rand rng(42);
  for (int i = 0; i < 60; ++i) {
    tasks[rng() % tasks.size()].abort();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
  }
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
  EXPECT_GT(cancelled, 0);
}

TEST(AsyncStress, ShutdownMidFlightLeavesEveryPrimitiveWhole) {
  Shared s(channel<int>(4));
  std::vector<JoinHandle<void>> tasks;
  {
    auto rt = make_runtime(8);
    auto h = rt.handle();
    for (unsigned t = 0; t < 200; ++t) tasks.push_back(h.spawn(churn(s, h, t * 40503u + 3u, 100000)));
    std::this_thread::sleep_for(20ms);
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
