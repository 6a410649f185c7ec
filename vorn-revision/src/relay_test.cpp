/*
 * Exercises the dispatcher from outside: events are sent, the command is completed or drained on
 * the core runtime, and what the callback recorded is compared with the expected sequence. The
 * later tests run a command inside an execution context, so that code without a dispatcher
 * argument still reaches the callback. Recorded events can be compared right after complete
 * because it joins the forwarding task when no hold is outstanding; the hold test has to poll
 * instead.
 */
#include "vorn-revision/src/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/runtime.h"

namespace {

using namespace vorn_revision;
using event::VornEvent;
using relay::EventDispatcher;

// What the caller's callback saw: (index, the u32 or u64 it carried).
class Seen {
 public:
  // The returned function captures this, so the object must stay in place and outlive the
  // forwarding task. The lock is needed because the callback runs on the core runtime while the
  // test thread may be reading.
  EventDispatcher::Callback callback() {
    return [this](const VornEvent& e) {
      std::lock_guard lock(mu_);
      // Stays 0 for an event of any kind not handled below, which is then told apart by its index
      // alone.
      uint64_t value = 0;
      if (auto p = e.get_if<0>()) value = p->f0;
      if (auto p = e.get_if<event::VornEventIndex::StreamEnd>()) value = p->value;
      if (auto p = e.get_if<event::VornEventIndex::Complete>()) value = p->status;
      seen_.emplace_back(e.index(), value);
    };
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::pair<uint32_t, uint64_t>> get() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint32_t, uint64_t>> seen_;
};

VornEvent numbered(uint32_t n) { return VornEvent::make<0>(event::VornEvent0Data{n}); }

template <class T>
T on_core(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

// With no forwarding task to join, complete can return only because make has already cancelled the
// token that drain waits on. The inert dispatcher is only sent to, not completed, because nothing
// cancels its token.
TEST(EventDispatcher, WithoutCallbackCompletesAtOnceAndDropsEverything) {
  auto dispatcher = EventDispatcher::make(std::nullopt);
  dispatcher.send(numbered(1));
  EXPECT_EQ(on_core(dispatcher.complete(event::VornErrorDetail::success())), 0);
  auto inert = EventDispatcher::inert();
  inert.send(numbered(2));
}

TEST(EventDispatcher, DeliversInQueueOrderThenCompletionThenEnd) {
  Seen seen;
  auto dispatcher = EventDispatcher::make(seen.callback());
  auto body = [](const EventDispatcher& d) -> boost::asio::awaitable<int32_t> {
    for (uint32_t i = 1; i <= 3; ++i) d.send(numbered(i));
    co_return co_await d.complete(event::VornErrorDetail::success());
  };
  EXPECT_EQ(on_core(body(dispatcher)), 0);
  using P = std::pair<uint32_t, uint64_t>;
  // Index 2 is the completion event with status 0, and index 5 is the end of the stream.
  EXPECT_EQ(seen.get(), (std::vector<P>{{0, 1}, {0, 2}, {0, 3}, {2, 0}, {5, 0}}))
      << "complete returns only after the end-of-stream event was delivered";

  // The drain has dropped the strong sender, so the weak reference no longer locks and the event
  // is released.
  dispatcher.send(numbered(4));
  EXPECT_EQ(seen.get().size(), 5u) << "an event sent after complete is never delivered";
}

// Order is promised per sender only, as the four tasks may interleave freely. Each sender numbers
// its events from its own base, such as 2000 to 2199 for the third, so a value reveals both its
// origin and its position.
TEST(EventDispatcher, ManySendersKeepEachSendersOrder) {
  Seen seen;
  auto dispatcher = EventDispatcher::make(seen.callback());
  auto sender = [](const EventDispatcher& d, uint32_t base) -> boost::asio::awaitable<void> {
    for (uint32_t i = 0; i < 200; ++i) d.send(numbered(base + i));
    co_return;
  };
  auto all = [&]() -> boost::asio::awaitable<int32_t> {
    std::vector<platform::async::JoinHandle<void>> tasks;
    for (uint32_t t = 0; t < 4; ++t)
      tasks.push_back(vorn_base::runtime::core_runtime().spawn(sender(dispatcher, t * 1000)));
    // All senders are joined before complete; otherwise a late send could land behind the
    // completion event or find the queue closed.
    for (auto& t : tasks) (void)co_await t.join();
    co_return co_await dispatcher.complete(event::VornErrorDetail::success());
  };
  on_core(all());
  auto got = seen.get();
  // Four senders with 200 events each make 800, plus the completion and end-of-stream events.
  ASSERT_EQ(got.size(), 802u);
  std::vector<uint64_t> last(4, 0);
  std::vector<bool> started(4, false);
  for (size_t i = 0; i < 800; ++i) {
    ASSERT_EQ(got[i].first, 0u);
    // Integer division recovers the sender: 3199 / 1000 is 3.
    size_t t = got[i].second / 1000;
    // The first value of a sender has no predecessor; for sender 0 it is 0, which would fail a
    // strict comparison with the initial 0.
    if (started[t]) {
      EXPECT_GT(got[i].second, last[t]);
    }
    started[t] = true;
    last[t] = got[i].second;
  }
  EXPECT_EQ(got[800].first, 2u);
  EXPECT_EQ(got[801].first, 5u);
}

TEST(EventDispatcher, CompleteLogsOnlyAFailure) {
  vorn_base::testing::LogCapture log;
  auto quiet = EventDispatcher::make(std::nullopt);
  on_core(quiet.complete(event::VornErrorDetail::success()));
  EXPECT_TRUE(log.records().empty());

  auto failing = EventDispatcher::make(std::nullopt);
  // The trace is left empty, so the logged text is expected to equal the bare message.
  event::VornErrorDetail detail{57, interface::VornString::from_bytes(std::string_view("it broke")), {}};
  EXPECT_EQ(on_core(failing.complete(std::move(detail))), 57);
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vorn_base::log::Level::Error);
  EXPECT_EQ(records[0].target, "vorn_revision::relay");
  EXPECT_EQ(records[0].message, "it broke");
}

// The outstanding hold makes settle answer false, so drain returns without joining the task. The
// queue is closed by then all the same, and the single event that arrives is the end of the
// stream, since complete was not called.
TEST(EventDispatcher, AnOutstandingHoldLetsTheDrainReturnEarly) {
  Seen seen;
  auto dispatcher = EventDispatcher::make(seen.callback());
  auto hold = std::make_optional(dispatcher.hold());
  EXPECT_FALSE(dispatcher.settle());
  on_core(dispatcher.drain());
  hold.reset();
  EXPECT_TRUE(dispatcher.settle());
  EXPECT_TRUE(vorn_base::testing::eventually([&] { return seen.get().size() == 1; }))
      << "the forwarding task still ends once the queue closes";
  EXPECT_EQ(seen.get()[0].first, 5u);
}

TEST(EventDispatcher, MakeLogIsAnErrorLineStampedNow) {
  // Taken first, in the same unit as the event's timestamp, to give a lower bound.
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto log = EventDispatcher::make_log("service gone");
  EXPECT_EQ(log.level, event::VornLogLevel::Error);
  EXPECT_EQ(log.reserved, 0u);
  EXPECT_GE(static_cast<int64_t>(log.timestamp), before);
  EXPECT_TRUE(log.target.empty());
  EXPECT_EQ(log.message.as_bytes(), "service gone");
}

TEST(VornEventSend, ReachesTheRunningCommandsDispatcher) {
  Seen seen;
  auto context = runtime::ExecutionContext::new_client({}, EventDispatcher::make(seen.callback()));
  auto command = []() -> boost::asio::awaitable<int32_t> {
    // No dispatcher is passed here; the event finds it through the context that the scope below
    // installs.
    numbered(9).send();
    auto ctx = runtime::execution_context();
    co_return co_await ctx->dispatcher.complete(event::VornErrorDetail::success());
  };
  auto scoped = vorn_base::runtime::VORN_CONTEXT.scope(std::shared_ptr<const vorn_base::runtime::ContextValue>(context),
                                                       command());
  EXPECT_EQ(on_core(std::move(scoped)), 0);
  using P = std::pair<uint32_t, uint64_t>;
  EXPECT_EQ(seen.get(), (std::vector<P>{{0, 9}, {2, 0}, {5, 0}}));
}

}  // namespace

#include "vorn-revision/src/path.h"
#include "vorn-revision/src/util/path.h"

namespace {

TEST(EmitPathIgnore, SendsThePathAsItsOnlyField) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto context = vorn_revision::runtime::ExecutionContext::new_client(
      {}, vorn_revision::relay::EventDispatcher::make([&](const vorn_revision::event::VornEvent& e) {
        // Other kinds, including the completion and end events, are passed over, so the list holds
        // ignored paths only.
        if (auto p = e.get_if<vorn_revision::event::VornEventIndex::PathIgnore>()) {
          std::lock_guard lock(mu);
          seen.push_back(p->f0.to_string());
        }
      }));
  auto body = []() -> boost::asio::awaitable<int> {
    auto p = vorn_revision::util::path::RelativePath::from_str("Dir/ignored.bin");
    co_await vorn_revision::path::emit_path_ignore(vorn_revision::util::path::vorn_string(p).to_string());
    // Drains the queue, so the callback has finished with seen and mu before they are read below.
    co_await vorn_revision::runtime::execution_context()->dispatcher.complete({});
    co_return 0;
  };
  ASSERT_TRUE(vorn_base::runtime::core_runtime().block_on(vorn_base::runtime::VORN_CONTEXT.scope(
      std::shared_ptr<const vorn_base::runtime::ContextValue>(context), body())));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"Dir/ignored.bin"});
}

}  // namespace
