/*
 * Runs the primitives on real runtimes: a test spawns coroutines that block, polls until the
 * runtime counts the expected pending waits, then releases, closes, notifies or aborts and checks
 * who went ahead. That poll has to come before the waking step, because a spawned task may not
 * have queued yet. Coroutine lambdas that are spawned directly take their state as parameters,
 * since a parameter lives in the coroutine frame while the temporary lambda and its captures do
 * not. What they take by reference is a local of the test, which has to outlive the task.
 */
#include "platform/async/sync.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/async/test_util.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::make_runtime;
using testing::nap;
using testing::pending_waits;
using testing::yield_now;
using namespace std::chrono_literals;

// Unwraps two layers: the outer one comes from block_on, the inner one is the task's own outcome,
// where an abort or an exception shows up as an error. Meant for tasks expected to finish with a
// value; tests of failing tasks look at the inner layer themselves.
template <typename T>
T join_sync_task(Runtime& rt, JoinHandle<T>& h) {
  return rt.block_on(h.join()).value().value();
}

// ---------------------------------------------------------------------------
// Semaphore

TEST(AsyncSemaphore, TryAcquireAndPermitLifetimes) {
  Semaphore s(3);
  {
    auto two = s.try_acquire_many(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(s.available_permits(), 1u);
    EXPECT_EQ(s.try_acquire_many(2).error(), TryAcquireError::NoPermits);

    // Splitting moves a permit between owners and leaves the semaphore alone: 2 held become 1 + 1,
    // with 1 still free.
    auto one = two->split(1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(two->count(), 1u);
    EXPECT_FALSE(two->split(2).has_value());
    one.reset();  // gives its permit back
    EXPECT_EQ(s.available_permits(), 2u);

    auto more = s.try_acquire();
    ASSERT_TRUE(more.has_value());
    // `more` took the free count from 2 to 1. After the merge its permit belongs to `two`, so
    // destroying the emptied `more` must give nothing back, or the count after the scope would
    // exceed 3.
    EXPECT_TRUE(two->merge(std::move(*more)));
    EXPECT_EQ(two->count(), 2u);
    Semaphore other(1);
    auto foreign = other.try_acquire();
    // std::move is just a cast, so a refused merge leaves `foreign` intact and its count can still
    // be read.
    EXPECT_FALSE(two->merge(std::move(*foreign)));
    EXPECT_EQ(foreign->count(), 1u);
  }
  // `two` returned its 2 permits to the 1 that was free; the foreign permit went back to `other`.
  EXPECT_EQ(s.available_permits(), 3u);
  {
    auto forgotten = s.try_acquire();
    // The destructor now has nothing to return, so the semaphore shrinks from 3 permits to 2 until
    // add_permits makes up for it.
    forgotten->forget();
  }
  EXPECT_EQ(s.available_permits(), 2u);
  s.add_permits(1);
  EXPECT_EQ(s.available_permits(), 3u);

  // An emptied permit that takes over another semaphore's permits gives them
  // back there.
  Semaphore a(1), b(1);
  auto from_a = a.try_acquire().value();
  // Splitting off the whole count leaves `from_a` with zero permits, which is what lets the next
  // merge accept a permit of `b`. The permit of `a` stays out in `all_of_a`, hence the 0 at the
  // end.
  auto all_of_a = from_a.split(1);
  EXPECT_TRUE(from_a.merge(b.try_acquire().value()));
  from_a.release();
  EXPECT_EQ(b.available_permits(), 1u);
  EXPECT_EQ(a.available_permits(), 0u);
}

// A large request at the head is not overtaken by small ones behind it; when
// it is cancelled, the ones behind it go ahead.
TEST(AsyncSemaphore, FifoAndCancelledHeadLetsOthersThrough) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  Semaphore s(2);
  auto held = s.try_acquire().value();  // 1 free
  auto big = h.spawn([](Semaphore& s) -> asio::awaitable<std::size_t> {
    auto p = co_await s.acquire_many(2);
    co_return p ? p->count() : 0;
  }(s));
  // `big` must be queued before `small` is spawned, otherwise the arrival order under test would
  // be left to chance.
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  auto small = h.spawn([](Semaphore& s) -> asio::awaitable<std::size_t> {
    auto p = co_await s.acquire();
    co_return p ? p->count() : 0;
  }(s));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 2; }));
  // One permit is free here, yet it is refused because `big` and `small` are queued. `small` would
  // fit as well but stays behind `big`, which needs 2.
  EXPECT_EQ(s.try_acquire().error(), TryAcquireError::NoPermits);  // queued waiters come first
  EXPECT_FALSE(small.is_finished());

  // Removing the head has to re-examine the queue: no permit is released at this point, so `small`
  // can proceed just on the one that was already free.
  big.abort();
  EXPECT_TRUE(rt.block_on(big.join()).value().error().is_cancelled());
  EXPECT_EQ(join_sync_task(rt, small), 1u);
  EXPECT_EQ(s.available_permits(), 1u);  // small's permit came back, `held` still out
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquires) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  Semaphore s(1);
  auto held = s.try_acquire().value();
  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(h.spawn([](Semaphore& s) -> asio::awaitable<bool> {
      auto p = co_await s.acquire();
      // Checks the reason as well as the failure, so a waiter that got a permit would return
      // false.
      co_return !p && p.error() == AcquireError::Closed;
    }(s)));
  }
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 3; }));
  s.close();
  for (auto& w : waiters) EXPECT_TRUE(join_sync_task(rt, w));
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(s.try_acquire().error(), TryAcquireError::Closed);
  auto late = h.spawn([](Semaphore& s) -> asio::awaitable<bool> { co_return !(co_await s.acquire()); }(s));
  EXPECT_TRUE(join_sync_task(rt, late));
  // Closing does not invalidate `held`: its permit is still counted as available afterwards,
  // though try_acquire reports Closed.
  held.release();
  EXPECT_EQ(s.available_permits(), 1u);
}

TEST(AsyncSemaphore, WaiterDestroyedByShutdownTakesNothing) {
  Semaphore s(1);
  auto held = s.try_acquire().value();
  {
    // The runtime dies at the end of this scope with the task still suspended, while the semaphore
    // lives on. Were the dead waiter still queued, the release below could hand it the permit and
    // the count would stay 0.
    auto rt = make_runtime(1);
    auto h = rt.handle();
    h.spawn([](Semaphore& s) -> asio::awaitable<void> { (void)co_await s.acquire(); }(s));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  }
  held.release();
  EXPECT_EQ(s.available_permits(), 1u);
  EXPECT_TRUE(s.try_acquire().has_value());
}

// ---------------------------------------------------------------------------
// Mutex

TEST(AsyncMutex, ExcludesAndServesInArrivalOrder) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  Mutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  std::vector<int> order;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 5; ++i) {
    hs.push_back(h.spawn([](Mutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      // Yields while holding the lock, which gives the other tasks a chance to run and to break
      // the order if the mutex let them in.
      co_await yield_now();
    }(m, order, i)));
    // Waiting for i + 1 queued tasks before spawning the next one fixes the arrival order as 0 to
    // 4.
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == static_cast<std::size_t>(i + 1); }));
  }
  // Starts the chain: the first waiter gets the lock, and the end of each coroutine destroys its
  // guard and lets the next one in.
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  for (auto& j : hs) (void)rt.block_on(j.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardMovesIntoAnotherTaskAndOutlivesTheMutex) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto m = std::make_unique<Mutex>();
  auto g = m->try_lock().value();
  auto waiter = h.spawn([](Mutex& m) -> asio::awaitable<bool> {
    auto g = co_await m.lock();
    co_return g.owns_lock();
  }(*m));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  // The guard travels by value into the coroutine frame, so the lock is released by a task that
  // did not take it. The nap keeps the lock held for a moment after the move.
  auto releaser = h.spawn([](MutexGuard g) -> asio::awaitable<void> {
    co_await nap(1ms);
    g.unlock();
  }(std::move(g)));
  EXPECT_TRUE(join_sync_task(rt, waiter));
  (void)rt.block_on(releaser.join());
  auto survivor = m->try_lock().value();
  m.reset();
  survivor.unlock();  // no crash: the guard owns the state
}

TEST(AsyncMutex, StressManyThreadsNoOverlap) {
  auto rt = make_runtime(8);
  auto h = rt.handle();
  Mutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 64; ++t) {
    hs.push_back(h.spawn([](Mutex& m, std::atomic<int>& inside, std::atomic<int>& overlaps, long& counter,
                            int t) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        MutexGuard g;
        // About a third of the rounds try the non-waiting path first, shifted by `t` so that tasks
        // differ. On failure `g` stays empty and the round falls back to lock(), so both paths
        // compete for the same mutex.
        if ((i + t) % 3 == 0) {
          if (auto tg = m.try_lock()) g = std::move(*tg);
        }
        if (!g.owns_lock()) g = co_await m.lock();
        // fetch_add returns the previous value; anything but 0 means another task is inside the
        // critical section.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // The increment is split into a read and a write, sometimes with a yield between them, so
        // an overlap could lose an update. `counter` is a plain long and relies on the mutex for
        // ordering between threads.
        long c = counter;
        if (i % 16 == 0) co_await yield_now();
        counter = c + 1;
        // Must come before `g` is destroyed at the end of the round, or the next holder could
        // still see a count of 1 and report a false overlap.
        inside.fetch_sub(1);
      }
    }(m, inside, overlaps, counter, t)));
  }
  for (auto& j : hs) ASSERT_TRUE(rt.block_on(j.join()).value().has_value());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 64 * 200);
}

// ---------------------------------------------------------------------------
// RwLock

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAreNotStarved) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  RwLock l;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_write().has_value());

  auto writer = h.spawn([](RwLock& l) -> asio::awaitable<bool> {
    auto w = co_await l.write();
    co_return w.owns_lock();
  }(l));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  // The lock is held by readers alone, so this would succeed but for the queued writer.
  EXPECT_FALSE(l.try_read().has_value());  // a waiting writer holds back new readers
  auto reader = h.spawn([](RwLock& l) -> asio::awaitable<bool> {
    auto r = co_await l.read();
    co_return r.owns_lock();
  }(l));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 2; }));
  // One reader remains, so the writer must keep waiting; resetting `r2` drops the last read guard
  // and lets it in. The queued reader follows once the writer's guard dies with its coroutine.
  r1->unlock();
  EXPECT_FALSE(writer.is_finished());
  r2.reset();
  EXPECT_TRUE(join_sync_task(rt, writer));
  EXPECT_TRUE(join_sync_task(rt, reader));
  EXPECT_TRUE(l.try_write().has_value());
}

TEST(AsyncRwLock, StressReadersSeeConsistentState) {
  auto rt = make_runtime(8);
  auto h = rt.handle();
  RwLock l;
  int a = 0, b = 0;  // the writer keeps a == b
  std::atomic<int> torn{0};
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 32; ++t) {
    hs.push_back(h.spawn([](RwLock& l, int& a, int& b, std::atomic<int>& torn, int t) -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        // Among 100 consecutive values of i, exactly 20 satisfy this whatever `t` is, so 32 tasks
        // make 32 * 20 = 640 writes.
        if ((i + t) % 5 == 0) {
          auto w = co_await l.write();
          ++a;
          // Suspends with a == b + 1, a state that a reader would notice if it were admitted now.
          co_await yield_now();
          ++b;
        } else {
          auto r = co_await l.read();
          int x = a;
          co_await yield_now();
          // `x != b` catches a writer that ran during the yield, even one that finished; `a != b`
          // catches one halfway through.
          if (x != b || a != b) ++torn;
        }
      }
    }(l, a, b, torn, t)));
  }
  for (auto& j : hs) ASSERT_TRUE(rt.block_on(j.join()).value().has_value());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 32 * 20);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// Notify

TEST(AsyncNotify, NotifyOneWithoutWaiterStoresOneNotification) {
  Notify n;
  n.notify_one();
  n.notify_one();
  // Registration takes the stored notification at once, so `a` is notified before any wait and
  // nothing is left for `b`.
  auto a = n.notified();
  auto b = n.notified();
  EXPECT_TRUE(a.is_notified());
  EXPECT_FALSE(b.is_notified());
}

TEST(AsyncNotify, RegistrationBeforeCheckLosesNoWake) {
  auto rt = make_runtime(2);
  Notify n;
  auto reg = n.notified();
  n.notify_waiters();  // between the registration and the wait
  auto done = rt.block_on([](Notified& reg) -> asio::awaitable<bool> {
    co_await reg.wait();
    co_return true;
  }(reg));
  EXPECT_TRUE(done.value());
  // notify_waiters stores nothing for later registrations.
  EXPECT_FALSE(n.notified().is_notified());
}

TEST(AsyncNotify, NotifyWaitersWakesAllCurrentlyRegistered) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  Notify n;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 10; ++i) {
    // The temporary Notified lives until the end of the full co_await expression, so the
    // registration lasts as long as the wait.
    hs.push_back(h.spawn([](Notify& n) -> asio::awaitable<void> { co_await n.notified().wait(); }(n)));
  }
  // notify_waiters stores nothing, so a task that registered after the call would stay asleep and
  // its join would not return.
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 10; }));
  n.notify_waiters();
  for (auto& j : hs) EXPECT_TRUE(rt.block_on(j.join()).value().has_value());
}

TEST(AsyncNotify, NotifyOneWakesOldestAndUnconsumedNotificationIsPassedOn) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  Notify n;
  std::vector<int> woke;
  auto waiter = [](Notify& n, std::vector<int>& woke, int id) -> asio::awaitable<void> {
    co_await n.notified().wait();
    woke.push_back(id);
  };
  auto w0 = h.spawn(waiter(n, woke, 0));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  auto w1 = h.spawn(waiter(n, woke, 1));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 2; }));
  n.notify_one();
  (void)rt.block_on(w0.join());
  EXPECT_EQ(woke, std::vector<int>{0});

  // A registration notified but dropped without waiting passes it on to w1.
  {
    // Third in line at first. The notify_one below goes to w1; once w1 has finished, `reg` is the
    // sole registration and receives the next one.
    auto reg = n.notified();  // registered after w1
    n.notify_one();           // goes to w1 (older)
    (void)rt.block_on(w1.join());
    EXPECT_FALSE(reg.is_notified());
    n.notify_one();
    EXPECT_TRUE(reg.is_notified());
  }  // dropped unconsumed: stored as a permit since nobody else waits
  EXPECT_TRUE(n.notified().is_notified());
}

TEST(AsyncNotify, CancelledWaitKeepsTheRegistration) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  Notify n;
  auto w = h.spawn([](Notify& n) -> asio::awaitable<void> { co_await n.notified().wait(); }(n));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  w.abort();
  EXPECT_TRUE(rt.block_on(w.join()).value().error().is_cancelled());
  EXPECT_EQ(pending_waits(h), 0u);
  // The cancelled registration is gone: a notify_one now is stored.
  n.notify_one();
  // Had the aborted task's registration stayed in the queue, it would have absorbed the
  // notification and this new one would not be notified.
  EXPECT_TRUE(n.notified().is_notified());
}

// ---------------------------------------------------------------------------
// CancellationToken

TEST(AsyncCancellationToken, WakesWaitersAndChildrenButNotParents) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  // The token is passed by value, which works because copies share state. The waiter sits two
  // levels below `root`, so waking it needs the cancel to pass through `child`.
  auto waiter = h.spawn([](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(grandchild));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));

  CancellationToken sibling = root.child_token();
  sibling.cancel();
  EXPECT_FALSE(root.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(rt.block_on(waiter.join()).value().has_value());
  // A child made after the cancel starts out cancelled, so late creation does not miss it.
  EXPECT_TRUE(root.child_token().is_cancelled());
  EXPECT_TRUE(rt.block_on(root.cancelled()).has_value());  // already cancelled: at once
}

// ---------------------------------------------------------------------------
// SingleFlight

TEST(AsyncSingleFlight, ConcurrentCallersShareOneComputation) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  SingleFlight<std::string, int> flights;
  std::atomic<int> computed{0};
  Notify release;
  auto call = [](SingleFlight<std::string, int>& f, std::atomic<int>& computed,
                 Notify& release) -> asio::awaitable<int> {
    // Capturing by reference works here: the closure is moved into the coroutine run() creates,
    // and the references lead to locals of the test.
    co_return co_await f.run("k", [&]() -> asio::awaitable<int> {
      ++computed;
      auto reg = release.notified();
      co_await reg.wait();
      co_return 42;
    });
  };
  std::vector<JoinHandle<int>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(h.spawn(call(flights, computed, release)));
  // One leader waiting on `release`, seven followers waiting on the flight.
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 8; }));
  EXPECT_EQ(flights.in_flight(), 1u);
  // Just the leader is registered here, as the followers' own `make` has not been called. Its 42
  // is then copied to the seven followers, which is why `computed` stays at 1.
  release.notify_waiters();
  for (auto& j : hs) EXPECT_EQ(join_sync_task(rt, j), 42);
  EXPECT_EQ(computed.load(), 1);
  EXPECT_EQ(flights.in_flight(), 0u);
  // Nothing cached.
  EXPECT_EQ(rt.block_on(flights.run("k", []() -> asio::awaitable<int> { co_return 7; })).value(), 7);
}

// The leader goes away without a value (struct case: cancelled, or `make`
// throws); the oldest follower takes over with its own computation.
TEST(AsyncSingleFlight, DroppedLeaderHandsOver) {
  struct Case {
    const char* name;
    bool abort_leader;
  };
  for (Case c : {Case{"cancelled", true}, Case{"threw", false}}) {
    SCOPED_TRACE(c.name);
    auto rt = make_runtime(2);
    auto h = rt.handle();
    SingleFlight<int, std::string> flights;
    Notify gate;
    auto leader =
        h.spawn([](SingleFlight<int, std::string>& f, Notify& gate, bool abort) -> asio::awaitable<std::string> {
          co_return co_await f.run(1, [&gate, abort]() -> asio::awaitable<std::string> {
            co_await gate.notified().wait();
            // Reached when the gate opens, which happens in the "threw" case; in the "cancelled"
            // case the abort ends the wait above.
            if (!abort) throw std::runtime_error("leader failed");
            co_return "leader";
          });
        }(flights, gate, c.abort_leader));
    // The leader must be inside its `make` first, or the follower might find no flight and become
    // the leader itself.
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
    auto follower = h.spawn([](SingleFlight<int, std::string>& f) -> asio::awaitable<std::string> {
      co_return co_await f.run(1, []() -> asio::awaitable<std::string> { co_return "follower"; });
    }(flights));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 2; }));
    // Both branches leave `make` without a value, so the leader's turn ends unpublished and its
    // destructor hands the lead to the queued follower.
    if (c.abort_leader) {
      leader.abort();
    } else {
      gate.notify_waiters();
    }
    auto lr = rt.block_on(leader.join()).value();
    EXPECT_FALSE(lr.has_value());
    // The follower wakes with the lead instead of a value and runs its own `make`, hence its own
    // string.
    EXPECT_EQ(join_sync_task(rt, follower), "follower");
    EXPECT_EQ(flights.in_flight(), 0u);
  }
}

}  // namespace
}  // namespace platform::async
