/*
 * Checks the bounded and unbounded channels, oneshot and watch by driving both ends from the test
 * thread and from coroutines spawned on a runtime. Where a test needs an operation already
 * waiting, it spawns a coroutine, polls pending_waits until that coroutine is parked, and only
 * then acts on the other end. The outcome comes back by joining the task, so assertions stay on
 * the test thread. Ends are dropped by moving them into a local of a short inner scope, which
 * destroys them at a known point.
 */
#include "platform/async/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/async/test_util.h"
#include "platform/async/time.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::make_runtime;
using testing::pending_waits;
using namespace std::chrono_literals;

// Unwraps two layers: what block_on returns, and inside it what the join returns. A failure in
// either has no value to give, so value() fails there instead of passing a default result to the
// assertion.
template <typename T>
T join_channel_task(Runtime& rt, JoinHandle<T>& h) {
  return rt.block_on(h.join()).value().value();
}

// ---------------------------------------------------------------------------
// Queues

TEST(AsyncChannel, FifoAcrossSendersAndDrainAfterLastSenderGoes) {
  auto rt = make_runtime(2);
  auto [tx, rx] = unbounded_channel<int>();
  // Empty means that a sender still exists and a value may yet come. The same call at the end of
  // the test gives Closed, because by then no sender is left.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx2.send(2).has_value());
    ASSERT_TRUE(tx.send(3).has_value());
    // The moved-from tx stays in scope until the test ends, so the drain below can finish only if
    // the move took the sender's share with it and tx no longer counts.
    auto moved = std::move(tx);  // still one sender
    EXPECT_FALSE(moved.is_closed());
  }  // every sender gone
  EXPECT_EQ(rx.size(), 3u);
  auto drain = [](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  };
  EXPECT_EQ(rt.block_on(drain(rx)).value(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(AsyncChannel, WaitingReceiverWakesOnSendAndOnLastSenderGone) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto [tx, rx] = channel<std::string>(4);
  // The lambda captures nothing, because this closure is a temporary that dies with the statement
  // while the coroutine runs on. Parameters live in the coroutine frame instead. The receiver is
  // passed by reference, so rx has to outlive the task.
  auto reader = h.spawn([](Receiver<std::string>& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(std::move(*v));
    }
    co_return got;
  }(rx));
  // Without this wait the send could come before the receive and merely be buffered, and the
  // wake-up of a parked receiver would go untested.
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  ASSERT_TRUE(tx.try_send("a").has_value());
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  { auto gone = std::move(tx); }
  EXPECT_EQ(join_channel_task(rt, reader), (std::vector<std::string>{"a"}));
}

// Capacity 2: further senders wait and move in, oldest first, as room frees.
TEST(AsyncChannel, BoundedSendersWaitInOrder) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::Full);
  // A refused value travels back inside the error, so the caller doesn't lose it.
  EXPECT_EQ(full.error().value, 3);

  std::vector<JoinHandle<bool>> senders;
  // Each sender must be parked before the next is spawned, or the two could queue in either order.
  // The expected count follows the vector: 1 after sending 3, then 2 after sending 4.
  for (int v : {3, 4}) {
    senders.push_back(h.spawn(
        [](Sender<int> tx, int v) -> asio::awaitable<bool> { co_return (co_await tx.send(v)).has_value(); }(tx, v)));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == senders.size(); }));
  }
  EXPECT_EQ(tx.try_send(9).error().kind, TrySendError<int>::Kind::Full);  // no overtaking the waiters
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    // Taking 1 makes room for the waiting 3, and taking 2 makes room for 4. Polling size() lets
    // the test pass whether a waiter's value moves in during try_recv or a little later.
    ASSERT_TRUE(eventually([&] { return rx.size() > 0; }));
    got.push_back(rx.try_recv().value());
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  for (auto& s : senders) EXPECT_TRUE(join_channel_task(rt, s));
}

TEST(AsyncChannel, ReceiverCloseFailsSendsButKeepsTheBuffer) {
  auto rt = make_runtime(1);
  auto h = rt.handle();
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto blocked = h.spawn([](Sender<int> tx) -> asio::awaitable<int> {
    auto r = co_await tx.send(2);
    // Zero stands for a send that went through, so a result of 2 can only be the refused value.
    co_return r ? 0 : r.error().value;
  }(tx));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  rx.close();
  EXPECT_EQ(join_channel_task(rt, blocked), 2);  // the value came back
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error().kind, TrySendError<int>::Kind::Closed);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Closed straight after the 1 also shows that the blocked 2 never entered the buffer.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// Closing from elsewhere (a shutdown path) while the receive waits on an empty
// queue must end that receive rather than leave it waiting for good.
TEST(AsyncChannel, CloseEndsAReceiveWaitingOnAnEmptyQueue) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto [tx, rx] = channel<int>(2);
  auto reader = h.spawn([](Receiver<int>& rx) -> asio::awaitable<bool> {
    auto v = co_await rx.recv();
    co_return v.has_value();
  }(rx));
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  // tx is still alive here, so the end of the senders can't be what wakes the reader; only close()
  // can.
  rx.close();
  EXPECT_FALSE(join_channel_task(rt, reader));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(AsyncChannel, DroppedReceiverDiscardsTheBufferAndFailsSends) {
  auto value = std::make_shared<int>(5);
  // The pointer is moved into the channel, which leaves the buffer as its sole owner. The weak
  // pointer then expires exactly when the buffered value is destroyed, even though tx lives on.
  std::weak_ptr<int> weak = value;
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(std::move(value)).has_value());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(tx.is_closed());
  auto back = tx.send(std::make_shared<int>(6));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(*back.error().value, 6);
}

// A cancelled receive takes nothing and a cancelled send sends nothing.
TEST(AsyncChannel, CancelledOperationsLoseNothing) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(1);
  auto timed_recv = [](Receiver<int>& rx) -> asio::awaitable<bool> {
    // True means the timeout won: the outer result has no value, whatever the receive itself would
    // have said.
    co_return !(co_await with_timeout(5ms, rx.recv())).has_value();
  };
  EXPECT_TRUE(rt.block_on(timed_recv(rx)).value());
  ASSERT_TRUE(tx.try_send(7).has_value());
  // The 7 fills the single slot, so this send has to wait and can end only by its timeout.
  auto timed_send = [](Sender<int>& tx) -> asio::awaitable<bool> {
    co_return !(co_await with_timeout(5ms, tx.send(8))).has_value();
  };
  EXPECT_TRUE(rt.block_on(timed_send(tx)).value());
  // Both cancelled operations must have left the wait lists. A stale receive could otherwise
  // swallow the 7, and a stale send could still deliver the 8 after it.
  EXPECT_EQ(pending_waits(rt.handle()), 0u);
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(AsyncChannel, ReceiverWaitingWhenItsRuntimeShutsDown) {
  // The channel is declared outside the runtime's scope because it must outlive the runtime, whose
  // coroutine holds a reference to rx.
  auto [tx, rx] = unbounded_channel<int>();
  {
    auto rt = make_runtime(1);
    auto h = rt.handle();
    h.spawn([](Receiver<int>& rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(rx));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
  }
  ASSERT_TRUE(tx.send(1).has_value());  // nobody waits any more: buffered
  EXPECT_EQ(rx.try_recv().value(), 1);
}

// Producers on many threads through a small buffer: nothing lost or
// duplicated, and each producer's values arrive in its order.
TEST(AsyncChannel, StressManyProducersSmallBuffer) {
  auto rt = make_runtime(8);
  auto h = rt.handle();
  constexpr int kProducers = 8;
  constexpr int kEach = 5000;
  auto [tx, rx] = channel<std::pair<int, int>>(16);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(h.spawn([](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        if ((co_await tx.send({p, i})).has_value() == false) co_return;
      }
    }(tx, p)));
  }
  { auto last = std::move(tx); }
  // Each producer owns its own sender copy and the original is dropped above, so recv() reports
  // the end only once all producers have finished.
  auto consumer = h.spawn([](Receiver<std::pair<int, int>>& rx) -> asio::awaitable<bool> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      // next[p] is the index expected from producer p. If {3, 0} is followed by {3, 2}, next[3] is
      // 1 and the check fails; a repeated {3, 0} fails as well. Values missing from a producer's
      // tail show up only in the total, which must be 8 * 5000 = 40000.
      if (v->second != next[v->first]) co_return false;
      ++next[v->first];
      ++total;
    }
    co_return total == kProducers* kEach;
  }(rx));
  EXPECT_TRUE(join_channel_task(rt, consumer));
  for (auto& p : producers) (void)rt.block_on(p.join());
}

// ---------------------------------------------------------------------------
// oneshot

TEST(AsyncOneshot, ValueBeforeOrAfterTheReceiverWaits) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(tx.send(1).has_value());
    EXPECT_EQ(tx.send(2).error(), 2);  // once only
    // Still 1, so the refused second send did not overwrite the stored value.
    EXPECT_EQ(rt.block_on(rx.recv()).value().value(), 1);
    // Once the value is taken a oneshot has nothing more to give, hence Closed and not Empty.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    auto waiter = h.spawn([](OneshotReceiver<std::string>& rx) -> asio::awaitable<std::string> {
      co_return (co_await rx.recv()).value();
    }(rx));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
    ASSERT_TRUE(tx.send("late").has_value());
    EXPECT_EQ(join_channel_task(rt, waiter), "late");
  }
}

TEST(AsyncOneshot, EitherSideGoingIsSeenByTheOther) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = h.spawn([](OneshotReceiver<int>& rx) -> asio::awaitable<bool> {
      auto r = co_await rx.recv();
      co_return !r && r.error() == RecvError::Closed;
    }(rx));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(join_channel_task(rt, waiter));
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(3).error(), 3);
  }
}

// ---------------------------------------------------------------------------
// watch

TEST(AsyncWatch, LatestValueVersionsAndChanged) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto [tx, rx] = watch<std::string>("init");
  EXPECT_EQ(rx.borrow(), "init");
  EXPECT_EQ(rx.version(), 0u);
  // The initial value counts as already seen, so only a later send is a change.
  EXPECT_FALSE(rx.has_changed().value());

  std::vector<JoinHandle<std::string>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(h.spawn([](WatchReceiver<std::string> rx) -> asio::awaitable<std::string> {
      auto r = co_await rx.changed();
      co_return r ? rx.borrow() : "closed";
    }(rx)));
  }
  ASSERT_TRUE(eventually([&] { return pending_waits(h) == 3; }));
  // Three copies held in the waiters' frames plus rx itself.
  EXPECT_EQ(tx.receiver_count(), 4u);
  EXPECT_TRUE(tx.send("one"));
  // All waiters are joined before "two" is sent, because borrow() reads the current value and a
  // slow waiter would otherwise return "two".
  for (auto& w : waiters) EXPECT_EQ(join_channel_task(rt, w), "one");

  tx.send("two");
  EXPECT_EQ(rx.version(), 2u);
  // rx never marked "one" as seen, so both sends show as a single pending change, and only the
  // latest value can be read. borrow_and_update() then marks it seen.
  EXPECT_TRUE(rx.has_changed().value());
  EXPECT_EQ(rx.borrow_and_update(), "two");
  EXPECT_FALSE(rx.has_changed().value());
  // A new subscriber starts with the current value as seen, even though it never read it.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed().value());
}

TEST(AsyncWatch, SenderGoneEndsWaitsAfterTheLastValue) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  { auto gone = std::move(tx); }
  // The unseen value is still delivered, then Closed.
  EXPECT_TRUE(rt.block_on(rx.changed()).value().has_value());
  // The first changed() marked the 1 as seen, so nothing new is left and the missing sender now
  // decides the result.
  auto second = rt.block_on(rx.changed()).value();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), RecvError::Closed);
  EXPECT_EQ(rx.has_changed().error(), RecvError::Closed);
  // The last value stays readable after the sender has gone.
  EXPECT_EQ(rx.borrow(), 1);
}

// The shape a start signal takes: wait until the flag is true, or learn that
// the sender went.
TEST(AsyncWatch, WaitForAPredicate) {
  auto rt = make_runtime(2);
  auto h = rt.handle();
  {
    auto [tx, rx] = watch<bool>(false);
    auto waiter = h.spawn([](WatchReceiver<bool> rx) -> asio::awaitable<bool> {
      auto r = co_await rx.wait_for([](bool v) { return v; });
      co_return r.has_value() && *r;
    }(rx));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
    tx.send(false);  // wakes it, predicate still false: waits again
    // The count alone would also be 1 before the send took effect, so the version is checked too.
    // version() on this separate copy follows the channel's sends, not what the copy has seen.
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1 && rx.version() == 1; }));
    tx.send(true);
    EXPECT_TRUE(join_channel_task(rt, waiter));
    // Already true: at once.
    EXPECT_TRUE(rt.block_on(rx.wait_for([](bool v) { return v; })).value().value());
  }
  {
    auto [tx, rx] = watch<bool>(false);
    // The flag never becomes true here, so only the loss of the sender can end the wait.
    auto waiter = h.spawn([](WatchReceiver<bool> rx) -> asio::awaitable<bool> {
      auto r = co_await rx.wait_for([](bool v) { return v; });
      co_return !r && r.error() == RecvError::Closed;
    }(rx));
    ASSERT_TRUE(eventually([&] { return pending_waits(h) == 1; }));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(join_channel_task(rt, waiter));
  }
}

TEST(AsyncWatch, SendWithoutReceiversStillStores) {
  auto [tx, rx] = watch<int>(1);
  { auto gone = std::move(rx); }
  // False reports that no receiver was there, not that the value was refused. Unlike a queue whose
  // receiver is gone, a watch can gain receivers again, and the new subscriber below reads the 2.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(tx.borrow(), 2);
  EXPECT_EQ(tx.subscribe().borrow(), 2);
}

}  // namespace
}  // namespace platform::async
