/*
 * Runs the restore and bisect coordinators on the shared async runtime, with the test playing the
 * page, the agent and the restore itself. The callback given to a coordinator records each prompt,
 * a spawned task waits for the decision, and the test then answers by request id, moves a manual
 * clock to the deadline or aborts the task. Ids such as "restore-1" can be written out because
 * every fixture builds its own coordinator, whose numbering starts at 1. The waiting side and the
 * answering side are checked separately, since both must learn how a request ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/async/time.h"
#include "src/core/checkpoints/bisect_coordinator.h"
#include "src/core/checkpoints/restore_coordinator.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"

namespace app_lib::core::checkpoints {
namespace {

namespace pa = platform::async;
using namespace std::chrono_literals;
using boost::asio::awaitable;

using Resolved = std::expected<std::optional<restore::RestoreResult>, std::string>;

// Prompts in the order they were sent. The bisect callback runs inside a spawned task, so pushes
// take the mutex; tests index the vectors directly only after the prompt is known to have arrived.
struct Prompts {
  std::mutex mu;
  std::vector<RestorePrompt> restore;
  std::vector<BisectPrompt> bisect;
  // Takes the lock so that a test can poll the count while a task may still be pushing.
  std::size_t size() {
    std::lock_guard lock(mu);
    return restore.size() + bisect.size();
  }
};

// A restore the test finishes when it likes.
struct HeldRestore {
  // Raised when the executor's body begins. Tests poll it to know that the request has gone from
  // waiting for an answer to executing.
  std::atomic<bool> started{false};
  std::mutex mu;
  std::optional<pa::OneshotSender<std::expected<restore::RestoreResult, std::string>>> sender;
  std::shared_ptr<pa::OneshotReceiver<std::expected<restore::RestoreResult, std::string>>> receiver;
  HeldRestore() {
    auto [tx, rx] = pa::oneshot<std::expected<restore::RestoreResult, std::string>>();
    sender.emplace(std::move(tx));
    receiver = std::make_shared<pa::OneshotReceiver<std::expected<restore::RestoreResult, std::string>>>(std::move(rx));
  }
  // The returned coroutine reaches this object through the captured pointer, so the object must
  // outlive the task that runs it. Both string arguments are ignored. It parks on the receiver
  // until finish() sends a result; a sender dropped without one becomes the error "dropped".
  RestoreCoordinator::Execute execute() {
    return [this](std::string, std::string) -> awaitable<std::expected<restore::RestoreResult, std::string>> {
      started = true;
      auto got = co_await receiver->recv();
      if (!got) co_return std::unexpected(std::string("dropped"));
      co_return std::move(*got);
    };
  }
  // A oneshot carries a single value, so this is for one call per object.
  void finish(std::expected<restore::RestoreResult, std::string> r) {
    std::lock_guard lock(mu);
    (void)sender->send(std::move(r));
  }
};

restore::RestoreResult result_for(std::string id) {
  restore::RestoreResult r;
  r.project_id = "p";
  r.restored.id = std::move(id);
  r.reverted = true;
  return r;
}

// The coordinator is declared last and so destroyed first, while the prompts and the counter its
// callbacks write to still exist.
struct Fixture {
  Prompts prompts;
  std::atomic<int> changed{0};
  RestoreCoordinator coordinator{[this](const RestorePrompt& p) {
                                   std::lock_guard lock(prompts.mu);
                                   prompts.restore.push_back(p);
                                 },
                                 [this] { ++changed; }};

  // Moves the receiver out of begun, so a request can be waited for once. The wait runs as its own
  // task, which leaves the test thread free to answer, advance the clock or abort the handle.
  pa::JoinHandle<RestoreWait> wait(RestoreCoordinator::Begun begun) {
    return async_runtime().spawn(coordinator.wait_for_decision(begun.request_id, std::move(begun.receiver)));
  }
  // Blocks until the coordinator has answered. A runtime failure shows up as the error "runtime",
  // while the coordinator's own codes pass through unchanged; an empty optional inside a success
  // is a decline. The default empty execute is for calls that must end before a restore is run.
  Resolved resolve(const std::string& id, bool confirmed, RestoreCoordinator::Execute execute = {}) {
    auto done = async_runtime().block_on(coordinator.resolve_restore(id, confirmed, std::move(execute)));
    if (!done) return std::unexpected(std::string("runtime"));
    return std::move(*done);
  }
  // Both block_on and the task can fail. Either failure is recorded as a failed expectation, and a
  // default RestoreWait is returned so that an empty result is not dereferenced here.
  static RestoreWait joined(pa::JoinHandle<RestoreWait>& h) {
    auto r = async_runtime().block_on(h.join());
    EXPECT_TRUE(r && *r);
    return r && *r ? std::move(**r) : RestoreWait{};
  }
};

TEST(RestoreCoordinator, FirstIdInProgressAndDecline) {
  Fixture f;
  auto first = f.coordinator.begin_request("p", "c1", "Red cube", "2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id, "restore-1");
  ASSERT_EQ(f.prompts.restore.size(), 1u);
  EXPECT_EQ(f.prompts.restore[0].to_json(), (nlohmann::json{{"requestId", "restore-1"},
                                                            {"projectId", "p"},
                                                            {"checkpointId", "c1"},
                                                            {"title", "Red cube"},
                                                            {"time", "2025-01-01T00:00:00+00:00"}}));
  auto second = f.coordinator.begin_request("p", "c2", "", "");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "restore_in_progress");
  // The refusal comes before the page is told, so no second prompt was recorded.
  EXPECT_EQ(f.prompts.restore.size(), 1u);

  auto waiting = f.wait(std::move(*first));
  // A wrong id is refused without touching the open request: the decline on the next line still
  // finds it.
  EXPECT_EQ(f.resolve("restore-9", false).error(), "restore_request_expired");
  auto declined = f.resolve("restore-1", false);
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value()) << "a decline answers null";
  auto end = Fixture::joined(waiting);
  EXPECT_EQ(end.end, RestoreWait::End::decided);
  EXPECT_EQ(end.decision->kind, RestoreDecision::Kind::cancelled);
  // The ended request is forgotten, so even a yes with the same id counts as expired.
  EXPECT_EQ(f.resolve("restore-1", true).error(), "restore_request_expired") << "answered once";

  // This can begin only because the decline freed the slot.
  auto third = f.coordinator.begin_request("p", "c3", "", "");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->request_id, "restore-2") << "a refused request used no number";
}

TEST(RestoreCoordinator, UnansweredForTwoMinutesTimesOut) {
  // Installed before the fixture, so that the timer started by the wait runs on this clock, and
  // destroyed after it.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  Fixture f;
  auto waiting = f.wait(*f.coordinator.begin_request("p", "c1", "", ""));
  // The timer must be registered before time is moved. A wait that began after the advance would
  // count its two minutes from the later time and would not end here.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One second short of the limit. The next advance makes it exactly 120 s, so reaching the
  // deadline is enough to expire.
  clock.advance(119s);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1s);
  auto end = Fixture::joined(waiting);
  EXPECT_EQ(end.end, RestoreWait::End::timeout);
  EXPECT_EQ(f.resolve("restore-1", true).error(), "restore_request_expired");
  EXPECT_TRUE(f.coordinator.begin_request("p", "c1", "", "").has_value()) << "the slot is free again";
}

// Once a restore is executing, the deadline no longer decides. The waiter has to get the real
// outcome, since reporting a timeout for a restore that then succeeds would mislead the agent.
TEST(RestoreCoordinator, AConfirmationJustBeforeTheTimerGetsTheRestoresOutcome) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  Fixture f;
  HeldRestore held;
  auto waiting = f.wait(*f.coordinator.begin_request("p", "c1", "", ""));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 119.999 s have passed, so the request is still open when the confirmation comes in.
  clock.advance(120s - 1ms);
  auto resolving = async_runtime().spawn(f.coordinator.resolve_restore("restore-1", true, held.execute()));
  ASSERT_TRUE(test_support::eventually([&] { return held.started.load(); }));
  // A second yes during execution is told "in progress", not "expired", and its empty executor is
  // not called.
  EXPECT_EQ(f.resolve("restore-1", true).error(), "restore_in_progress");
  clock.advance(1ms);  // the timer finds the request executing
  EXPECT_FALSE(waiting.is_finished());
  held.finish(result_for("c1"));
  auto end = Fixture::joined(waiting);
  ASSERT_EQ(end.end, RestoreWait::End::decided);
  EXPECT_EQ(end.decision->kind, RestoreDecision::Kind::restored);
  EXPECT_EQ(end.decision->result->restored.id, "c1");
  auto answered = async_runtime().block_on(resolving.join());
  // The layers from the outside in: block_on, the joined task, the answer of resolve_restore, and
  // the optional that a decline leaves empty.
  ASSERT_TRUE(answered && *answered && **answered && (***answered).has_value());
  EXPECT_EQ((***answered)->restored.id, "c1");
}

// Each row pairs the executor's error text with the code expected on both sides. The two
// restore_project codes pass through; the free text of the io error is replaced by restore_failed,
// which keeps its detail from the agent.
TEST(RestoreCoordinator, FailuresReachTheAgentAsCodes) {
  struct Case {
    std::string error;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{"restore_project_changed", "restore_project_changed"},
                                         {"restore_project_unavailable", "restore_project_unavailable"},
                                         {"io error: disk full", "restore_failed"}}) {
    Fixture f;
    HeldRestore held;
    auto waiting = f.wait(*f.coordinator.begin_request("p", "c1", "", ""));
    auto resolving = async_runtime().spawn(f.coordinator.resolve_restore("restore-1", true, held.execute()));
    ASSERT_TRUE(test_support::eventually([&] { return held.started.load(); }));
    held.finish(std::unexpected(c.error));
    auto end = Fixture::joined(waiting);
    ASSERT_EQ(end.end, RestoreWait::End::decided);
    EXPECT_EQ(end.decision->kind, RestoreDecision::Kind::failed);
    EXPECT_EQ(end.decision->code, c.code);
    auto answered = async_runtime().block_on(resolving.join());
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ((*answered)->error(), c.code);
  }
}

TEST(RestoreCoordinator, TheAgentGoneWhileWaitingWithdrawsTheRequest) {
  // Time is never advanced here. The clock serves to show, by its registered sleeper, that the
  // task has reached its wait before it is aborted.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  Fixture f;
  auto waiting = f.wait(*f.coordinator.begin_request("p", "c1", "", ""));
  ASSERT_TRUE(clock.wait_for_sleepers(1)) << "the route is waiting";
  waiting.abort();
  ASSERT_TRUE(test_support::eventually([&] { return waiting.is_finished(); }));
  EXPECT_EQ(f.resolve("restore-1", true).error(), "restore_request_expired");
  EXPECT_TRUE(f.coordinator.begin_request("p", "c1", "", "").has_value());
}

// An executing request no longer depends on its waiter: losing the waiter neither stops the
// restore nor frees the slot early.
TEST(RestoreCoordinator, TheAgentGoneWhileExecutingLetsTheRestoreFinish) {
  Fixture f;
  HeldRestore held;
  auto waiting = f.wait(*f.coordinator.begin_request("p", "c1", "", ""));
  auto resolving = async_runtime().spawn(f.coordinator.resolve_restore("restore-1", true, held.execute()));
  ASSERT_TRUE(test_support::eventually([&] { return held.started.load(); }));
  waiting.abort();
  ASSERT_TRUE(test_support::eventually([&] { return waiting.is_finished(); }));
  EXPECT_FALSE(f.coordinator.begin_request("p", "c2", "", "").has_value()) << "still executing";
  held.finish(result_for("c1"));
  // Joined before the next begin_request, because the slot is held until the resolving side has
  // finished.
  auto answered = async_runtime().block_on(resolving.join());
  ASSERT_TRUE(answered && *answered && **answered);
  EXPECT_EQ((***answered)->restored.id, "c1") << "the page gets the outcome";
  EXPECT_TRUE(f.coordinator.begin_request("p", "c2", "", "").has_value());
}

// Aborting the resolving task ends the executor halfway, with no result to pass on. The waiter
// must still be woken, here with a failure and the general code.
TEST(RestoreCoordinator, AnExecutionThatEndsWithoutAnAnswerFails) {
  Fixture f;
  HeldRestore held;
  auto waiting = f.wait(*f.coordinator.begin_request("p", "c1", "", ""));
  auto resolving = async_runtime().spawn(f.coordinator.resolve_restore("restore-1", true, held.execute()));
  ASSERT_TRUE(test_support::eventually([&] { return held.started.load(); }));
  resolving.abort();
  auto end = Fixture::joined(waiting);
  ASSERT_EQ(end.end, RestoreWait::End::decided);
  EXPECT_EQ(end.decision->kind, RestoreDecision::Kind::failed);
  EXPECT_EQ(end.decision->code, "restore_failed");
}

// --- bisect -------------------------------------------------------------------------------

struct BisectFixture {
  // Declared before the coordinator, whose callback writes to it, so that it is destroyed after
  // it.
  Prompts prompts;
  BisectCoordinator coordinator{[this](const BisectPrompt& p) {
    std::lock_guard lock(prompts.mu);
    prompts.bisect.push_back(p);
  }};
  // Prompt and wait are one coroutine here, so the prompt appears some time after this returns and
  // tests have to poll for it.
  pa::JoinHandle<BisectAnswer> ask(std::string cid) {
    return async_runtime().spawn(coordinator.ask(std::move(cid), "Is it broken?"));
  }
  // A failed join is recorded as a test failure before fine is returned, so the fallback cannot
  // pass for a real answer.
  static BisectAnswer joined(pa::JoinHandle<BisectAnswer>& h) {
    auto r = async_runtime().block_on(h.join());
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : BisectAnswer::fine;
  }
};

TEST(BisectCoordinator, ANewerQuestionCancelsTheOlderAndAnswersAreExact) {
  BisectFixture f;
  auto first = f.ask("c1");
  // Without this wait the two spawned tasks could run in either order, and "c2" might become
  // bisect-1.
  ASSERT_TRUE(test_support::eventually([&] { return f.prompts.size() == 1; }));
  auto second = f.ask("c2");
  EXPECT_EQ(BisectFixture::joined(first), BisectAnswer::cancelled);
  ASSERT_TRUE(test_support::eventually([&] { return f.prompts.size() == 2; }));
  EXPECT_EQ(f.prompts.bisect[0].to_json(),
            (nlohmann::json{{"requestId", "bisect-1"}, {"checkpointId", "c1"}, {"question", "Is it broken?"}}));
  EXPECT_EQ(f.prompts.bisect[1].request_id, "bisect-2");
  f.coordinator.resolve("bisect-1", "broken");  // gone already: nothing
  EXPECT_FALSE(second.is_finished());
  f.coordinator.resolve("bisect-2", "broken");
  EXPECT_EQ(BisectFixture::joined(second), BisectAnswer::broken);
  f.coordinator.resolve("bisect-2", "fine");  // answered once

  auto third = f.ask("c3");
  ASSERT_TRUE(test_support::eventually([&] { return f.prompts.size() == 3; }));
  // An unknown spelling is not ignored: it ends the question as cancelled instead of leaving it
  // open until the timer.
  f.coordinator.resolve("bisect-3", "Fine");
  EXPECT_EQ(BisectFixture::joined(third), BisectAnswer::cancelled) << "answers are case-sensitive";
  EXPECT_EQ(answer_from_text("fine"), BisectAnswer::fine);
}

// The limit is the same 120 s as for a restore, but its end is the ordinary answer cancelled, with
// no separate timeout state.
TEST(BisectCoordinator, AnUnansweredQuestionIsCancelledAfterTwoMinutes) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  BisectFixture f;
  auto asked = f.ask("c1");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(119s);
  EXPECT_FALSE(asked.is_finished());
  clock.advance(1s);
  EXPECT_EQ(BisectFixture::joined(asked), BisectAnswer::cancelled);
  f.coordinator.resolve("bisect-1", "broken");  // late: nothing happens
  auto next = f.ask("c2");
  // Shows that the second question is open. An answer sent before that would find no such request
  // and be lost.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  f.coordinator.resolve("bisect-2", "fine");
  EXPECT_EQ(BisectFixture::joined(next), BisectAnswer::fine);
}

}  // namespace
}  // namespace app_lib::core::checkpoints
