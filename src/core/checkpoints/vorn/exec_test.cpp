/*
 * Drives the executor with lambdas and hand-built events in place of library commands. The
 * in-process tests share one executor, started by whichever `block_on` comes first, so none of
 * them may leave it broken for the next. The case that needs a dead executor runs in a child
 * process, because a queue once published stays for the life of its process. The `run_op` tests
 * send their events from inside the command, so collection is finished before the result code is
 * looked at.
 */
#include "src/core/checkpoints/vorn/exec.h"

#include <pthread.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/core/checkpoints/vorn/exec_test_hooks.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/expected.h"

namespace app_lib::core::checkpoints::vorn {
namespace {

namespace event = vorn_revision::event;

// Threads of this process named "vorn-exec".
int executor_threads() {
  // `executor` names the thread before it publishes the queue, so the name can be relied on once
  // any `block_on` has returned.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "vorn-exec";
  }
  return n;
}

TEST(CheckpointExecutor, ConcurrentFirstCallsShareOneThreadAndEachGetsItsResult) {
  constexpr int kCallers = 8;
  std::latch go(kCallers);
  std::mutex mu;
  std::set<pthread_t> ran_on;
  // -1 is no caller's index: a caller whose `block_on` fails leaves its slot at -1 and the
  // comparison below catches it.
  std::vector<std::int32_t> codes(kCallers, -1);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Holds the callers until all eight have arrived, so that they race to start the executor.
      go.arrive_and_wait();
      auto code = exec::block_on([&, i] {
        // `fetch_add` gives the count before the increment: anything but 0 means another command
        // was still between its add and its sub.
        if (running.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard held(mu);
          ran_on.insert(pthread_self());
        }
        running.fetch_sub(1);
        return static_cast<std::int32_t>(i);
      });
      ASSERT_OK(code);
      codes[i] = *code;
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(codes[i], i);
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(static_cast<unsigned long>(*ran_on.begin()), exec::executor_thread_id());
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(executor_threads(), 1);
}

// An executor whose runtime cannot be built ends once, says why at Error, and
// every caller, queued before the end or coming later, gets that reason after
// its own text. The executor is the process's, so the case runs in a process
// of its own: it passes when that process exits 0.
void failed_start_case() {
  fakes::ReportRecorder::get().clear();
  std::atomic<bool> released{false};
  // Must come before the first `block_on`, since the executor takes its copy of the hook when the
  // thread is started.
  exec::test_hooks::set_runtime_fault([&] {
    // Keeps the executor from giving up until a job is queued. If `released` is already true the
    // wait returns at once, so an early release is not missed.
    released.wait(false);
    return std::error_code(EMFILE, std::system_category());
  });
  std::expected<std::int32_t, ExecFault> queued;
  std::thread caller([&] { queued = exec::block_on([] { return 0; }); });
  // The count stays at 1 because the executor is still held in the hook. Releasing it sooner could
  // let it end before the push, and this caller would then get the refusal text instead of the
  // broken promise.
  const bool waiting = test_support::eventually([] { return exec::test_hooks::queued_jobs() == 1; });
  released = true;
  released.notify_all();
  caller.join();
  // The first caller is woken only when its dropped job is destroyed, which happens after
  // `receiver_alive` is cleared, so this call is sure to be refused.
  auto later = exec::block_on([] { return 0; });
  const std::string cause = "build vorn executor runtime: Too many open files";
  int faults_logged = 0;
  for (const auto& line : fakes::ReportRecorder::get().targeted_log_lines()) {
    if (line.find("build vorn executor runtime") == std::string::npos) continue;
    std::cerr << "logged: " << line << "\n";
    // Compares the whole line, so level and target count too.
    faults_logged += line == "ERROR app_lib::core::checkpoints::vorn::exec " + cause;
  }
  const std::string queued_text = queued ? "no fault" : queued.error().text;
  const std::string later_text = later ? "no fault" : later.error().text;
  std::cerr << "queued: " << queued_text << "\nlater: " << later_text << "\n";
  const bool ok =
      waiting && faults_logged == 1 &&
      queued_text == "vorn executor stopped before producing a result: std::future_error: Broken promise: " + cause &&
      later_text == "vorn executor thread alive: " + cause;
  // Ends the process without running destructors; the exit code alone carries the verdict to the
  // parent.
  std::_Exit(ok ? 0 : 1);
}

TEST(CheckpointExecutorDeathTest, AFailedStartIsLoggedOnceAndEndsEveryCallersError) {
  // This style runs the test binary afresh for the child. A plain fork after other tests would
  // inherit a published queue without the thread that serves it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failed_start_case(), ::testing::ExitedWithCode(0), "");
}

TEST(CheckpointExecutor, ReentryIsRefusedAndNothingIsQueued) {
  std::atomic<int> inner_runs{0};
  // The outer optional tells a nested call that never ran from one that ran and was refused.
  std::optional<std::expected<std::int32_t, ExecFault>> inner;
  auto outer = exec::block_on([&] {
    inner = exec::block_on([&] {
      ++inner_runs;
      return 1;
    });
    return 0;
  });
  ASSERT_OK(outer);
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(inner->has_value());
  EXPECT_EQ(inner->error().text, exec::kReentrantText);
  // A later job runs after everything queued before it: the refused one never was.
  ASSERT_OK(exec::block_on([] { return 0; }));
  EXPECT_EQ(inner_runs.load(), 0);
}

TEST(CheckpointExecutor, AThrowingCommandComesBackAsAFaultAndTheNextJobRuns) {
  // The return type is spelled out because a lambda that only throws would deduce void, which does
  // not fit `Command`.
  auto thrown = exec::block_on([]() -> std::int32_t { throw std::runtime_error("store exploded"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text, "store exploded");
  ASSERT_TRUE(thrown.error().cause);
  // Rethrowing shows that the original exception type survives, not just its text.
  EXPECT_THROW(std::rethrow_exception(thrown.error().cause), std::runtime_error);
  auto next = exec::block_on([] { return 7; });
  ASSERT_OK(next);
  EXPECT_EQ(*next, 7);
}

event::VornEvent error_event(std::string text) {
  return event::VornEvent::make<1>(
      event::VornEvent1Data{.f0 = 9, .f1 = vorn_revision::interface::VornString::from_bytes(text)});
}

event::VornEvent complete_event(std::int32_t code, std::string text) {
  event::VornCompleteEventData data;
  // `run_op` judges failure by the command's return value, not by this field.
  data.detail.code = code;
  data.detail.message = vorn_revision::interface::VornString::from_bytes(text);
  return event::VornEvent::make<2>(std::move(data));
}

TEST(CheckpointRunOp, ErrorTextsAndCompletionTextBecomeTheDetails) {
  struct Case {
    std::string name;
    std::vector<std::string> errors;
    std::string completion;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no texts", {}, "", "vorn op `repository::gc` failed with code 5; details: []"},
      {"completion after errors",
       {"first"},
       "last",
       "vorn op `repository::gc` failed with code 5; details: [\"first\", \"last\"]"},
      {"quote and newline escaped",
       {"a \"q\"\nb\\"},
       "",
       "vorn op `repository::gc` failed with code 5; details: [\"a \\\"q\\\"\\nb\\\\\"]"},
      {"tab, return, NUL, control",
       {std::string("t\tr\rz\0c\x01", 8)},
       "",
       "vorn op `repository::gc` failed with code 5; details: [\"t\\tr\\rz\\0c\\u{1}\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_op<bool>("repository::gc",
                          [&](EventCallback cb) -> exec::Command {
                            // `cb` is copied since the builder's parameter is gone when the
                            // command runs; `c` can be a reference because `run_op` blocks until
                            // then.
                            return [&c, cb] {
                              for (const auto& e : c.errors) cb(error_event(e));
                              cb(complete_event(5, c.completion));
                              return 5;
                            };
                          },
                          {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VornError::Kind::op);
    EXPECT_EQ(r.error().code, 5);
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST(CheckpointRunOp, SuccessWithoutAResultEventGivesTheEmptySlot) {
  auto r = run_op<std::optional<std::string>>(
      "revision::info",
      [](EventCallback cb) -> exec::Command {
        return [cb] {
          cb(complete_event(0, ""));
          return 0;
        };
      },
      [](const Event& e, std::optional<std::string>& slot) {
        // Called for the completion event as well, which is not this alternative, so the slot
        // stays empty and `run_op` still reports success.
        if (e.get_if<162>()) slot = "seen";
      });
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace
// A command that ran out of descriptors says what the limit is, since raising
// it is the remedy; other failures are left as they came.
TEST(CheckpointRunOp, AFailureForWantOfDescriptorsNamesTheOpenFileLimit) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  const std::string named = "open-file limit: " + shown(limit.rlim_cur) + " (hard limit " + shown(limit.rlim_max) + ")";
  const std::string out_of = std::string("eventfd_select_interrupter: ") + std::strerror(EMFILE) + " [system:24]";
  // The match is on a substring of any entry, so the second row qualifies through its second text,
  // and the limit goes last. The disk-full and empty rows must come back unchanged.
  const struct {
    std::vector<std::string> details;
    std::vector<std::string> want;
  } rows[] = {
      {{out_of}, {out_of, named}},
      {{"first", "Failed opening packstore file /x/pack/1: " + std::string(std::strerror(EMFILE))},
       {"first", "Failed opening packstore file /x/pack/1: " + std::string(std::strerror(EMFILE)), named}},
      {{std::strerror(ENOSPC)}, {std::strerror(ENOSPC)}},
      {{}, {}},
  };
  for (const auto& row : rows) {
    const VornError e = VornError::from_op("revision::history", -1, row.details, event::VornErrorCause::None);
    EXPECT_EQ(e.details, row.want);
    EXPECT_EQ(e.code, -1);
  }
}

}  // namespace app_lib::core::checkpoints::vorn
