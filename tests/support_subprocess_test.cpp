// How a child's end reaches the test that started it: any end other than the
// one the case expects (another exit status, a signal, the time limit, an end
// of its own before the test stopped it) fails the test with the child's end
// in words; the expected end passes. In the sanitizer builds a report a child
// leaves fails the test too, even one that appears after the child was checked.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildEnd;

struct EndCase {
  const char* name;
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout;
  const char* words;  // what the failure says of the end
  ChildEnd expected;  // the end that passes
};

const EndCase kEnds[] = {
    {"non-zero exit", {"/bin/sh", "-c", "exit 3"}, 30s, "exited with status 3", ChildEnd::exits_with(3)},
    {"signal", {"/bin/sh", "-c", "kill -SEGV $$"}, 30s, "was killed by signal 11", ChildEnd::killed_by(SIGSEGV)},
    {"time limit",
     {"/bin/sh", "-c", "exec sleep 1000"},
     100ms,
     "ran past its time limit and was killed",
     ChildEnd::runs_past_its_limit()},
};

// Forks and execs `argv` the way the tests that start a child themselves do.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<std::string> env = test_support::child_environment();
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (std::string& e : env) envp.push_back(e.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

TEST(ChildEnds, AnEndTheCaseDidNotExpectFailsTheTest) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    EXPECT_NONFATAL_FAILURE((void)test_support::run_process(c.argv, {.timeout = c.timeout}), c.words);
    EXPECT_NONFATAL_FAILURE(
        (void)test_support::await_child(start(c.argv), c.argv[0], ChildEnd::exits_with(0), c.timeout), c.words);
  }
  // The failure shows what the child said last.
  EXPECT_NONFATAL_FAILURE(
      (void)test_support::run_process({"/bin/sh", "-c", "echo 'cannot open the store' >&2; exit 1"}),
      "cannot open the store");
}

TEST(ChildEnds, TheEndTheCaseExpectsPasses) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    auto r = test_support::run_process(c.argv, {.timeout = c.timeout, .expect = c.expected});
    EXPECT_TRUE(test_support::ended_as(r, c.expected)) << test_support::describe_end(r);
    auto forked = test_support::await_child(start(c.argv), c.argv[0], c.expected, c.timeout);
    EXPECT_TRUE(test_support::ended_as(forked, c.expected)) << test_support::describe_end(forked);
  }
  // Expecting a failure is not expecting success, nor a crash.
  EXPECT_NONFATAL_FAILURE((void)test_support::run_process({"/bin/true"}, {.expect = ChildEnd::fails()}),
                          "exited with status 0");
  EXPECT_NONFATAL_FAILURE(
      (void)test_support::run_process({"/bin/sh", "-c", "kill -ABRT $$"}, {.expect = ChildEnd::fails()}),
      "was killed by signal 6");
}

// A child that closes its output and then hangs is still ended at its limit,
// and reaped: the status is that of the kill.
TEST(ChildEnds, TheTimeLimitHoldsAfterTheChildClosesItsOutput) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 1000"};
  auto r = test_support::run_process(argv, {.timeout = 100ms, .expect = ChildEnd::runs_past_its_limit()});
  EXPECT_TRUE(r.timed_out) << test_support::describe_end(r);
  EXPECT_EQ(r.term_signal, SIGKILL) << test_support::describe_end(r);
}

TEST(ChildEnds, AProgramThatRunsUntilStoppedMustNotEndByItself) {
  std::atomic<bool> stop{false};
  test_support::ProcessResult server;
  std::thread runner([&] {
    server = test_support::run_process({"/bin/sh", "-c", "echo up; exec sleep 1000"},
                                       {.stop = &stop, .expect = ChildEnd::runs_until_stopped()});
  });
  stop = true;
  runner.join();
  EXPECT_TRUE(server.stopped);

  std::atomic<bool> never{false};
  EXPECT_NONFATAL_FAILURE(
      (void)test_support::run_process({"/bin/true"}, {.stop = &never, .expect = ChildEnd::runs_until_stopped()}),
      "exited with status 0");
  // A stop the case did not expect is an end like any other.
  std::atomic<bool> stopped{true};
  EXPECT_NONFATAL_FAILURE((void)test_support::run_process({"/bin/sh", "-c", "exec sleep 1000"}, {.stop = &stopped}),
                          "was stopped by the test");
}

// The report file a child of the running test would write, as its sanitizer
// finds it: the `log_path` it is given, and its pid.
const char kWriteReport[] =
    "o=\"$ASAN_OPTIONS:$TSAN_OPTIONS\"; p=${o##*log_path=}; p=${p%%:*}; echo 'ERROR: a report' > \"$p.$$\"";

TEST(ChildEnds, AReportAChildLeavesFailsTheTestInTheSanitizerBuilds) {
  if (!test_support::kSanitizerBuild) {
    // Outside them no report folder is given: the child sees none.
    test_support::run_process({"/bin/sh", "-c", "case \"$ASAN_OPTIONS$TSAN_OPTIONS\" in *log_path=*) exit 1;; esac"});
    return;
  }
  // The child exits 0 after writing its report, as one that crashes in its
  // exit handlers after printing the right answer would not even do.
  EXPECT_NONFATAL_FAILURE((void)test_support::run_process({"/bin/sh", "-c", kWriteReport}), "ERROR: a report");
  EXPECT_TRUE(test_support::take_sanitizer_reports().empty()) << "the report was taken by the check";
  // A report the case asks for passes; another one beside it does not.
  test_support::run_process({"/bin/sh", "-c", kWriteReport}, {.expected_report = "ERROR: a report"});
  EXPECT_NONFATAL_FAILURE(
      (void)test_support::run_process({"/bin/sh", "-c", kWriteReport}, {.expected_report = "failed to allocate"}),
      "ERROR: a report");
}

// Run only as the child of the case below: a report that appears once the
// child was checked, as a grandchild's or a stopped program's does.
TEST(ChildEnds, DISABLED_LeavesALateReport) {
  test_support::run_process({"/bin/true"});
  const std::vector<std::string> env = test_support::child_environment();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execle("/bin/sh", "sh", "-c", kWriteReport, static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);
}

TEST(ChildEnds, AReportWrittenAfterTheChildWasCheckedFailsTheTestAtItsEnd) {
  if (!test_support::kSanitizerBuild) GTEST_SKIP() << "the report folder is given in the sanitizer builds only";
  auto r = test_support::run_process(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=ChildEnds.DISABLED_LeavesALateReport"},
      {.expect = ChildEnd::exits_with(1)});
  EXPECT_NE(r.out.find("a child of this test left a sanitizer report"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("[  FAILED  ] ChildEnds.DISABLED_LeavesALateReport"), std::string::npos) << r.out;
}

}  // namespace
