#include "platform/facts/child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/facts/process.h"
#include "tests/support/temp_dir.h"

namespace platform::facts {
namespace {

std::string read_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

TEST(ChildProcess, AChildStartedFromAShortLivedThreadOutlivesIt) {
  std::optional<StartedChild> child;
  std::thread([&] {
    auto started = start_child({.program = "/bin/cat"});
    ASSERT_TRUE(started) << started.error();
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // The thread is gone; the parent-death signal follows the spawner thread,
  // so cat still runs and echoes.
  ASSERT_EQ(::write(child->stdin_fd.get(), "x\n", 2), 2);
  EXPECT_EQ(read_line(child->stdout_fd.get()), "x");
  EXPECT_FALSE(reap_if_ended(child->pidfd.get()));
  auto lookup = process_lookup(child->pid);
  auto* found = std::get_if<ProcessFound>(&lookup);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->group, child->pid);
  child->stdin_fd.reset();
  auto ended = wait_child(child->pidfd.get());
  EXPECT_EQ(ended.code, 0);
  EXPECT_FALSE(group_alive(child->pid));
}

TEST(ChildProcess, AMissingProgramIsAnErrorAndASignalIsReported) {
  auto missing = start_child({.program = "/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("exec"), std::string::npos);
  auto child = start_child({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::killpg(static_cast<pid_t>(child->pid), SIGKILL), 0);
  auto ended = wait_child(child->pidfd.get());
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_FALSE(ended.code);
}

// An event loop that watched a duplicate of the pidfd leaves it non-blocking;
// waiting must still block until the child ends and reap it.
TEST(ChildProcess, WaitingOnANonBlockingPidfdStillReapsTheChild) {
  auto child = start_child({.program = "/bin/cat"});
  ASSERT_TRUE(child) << child.error();
  int flags = ::fcntl(child->pidfd.get(), F_GETFL);
  ASSERT_EQ(::fcntl(child->pidfd.get(), F_SETFL, flags | O_NONBLOCK), 0);
  std::thread closer([&] { child->stdin_fd.reset(); });
  auto ended = wait_child(child->pidfd.get());
  closer.join();
  EXPECT_EQ(ended.code, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(child->pid), &status, WNOHANG), -1) << "the child is reaped";
}

TEST(ChildProcess, NullStreamsLetAChildWriteMoreThanAPipeHoldsWithNobodyReading) {
  ChildSpec spec{.program = "/bin/sh",
                 .args = {"-c", "head -c 1000000 /dev/zero; read x; head -c 1000000 /dev/zero >&2"}};
  spec.null_streams = true;
  auto child = start_child(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->stdin_fd.valid());
  EXPECT_FALSE(child->stdout_fd.valid());
  EXPECT_FALSE(child->stderr_fd.valid());
  auto ended = wait_child(child->pidfd.get());
  EXPECT_EQ(ended.code, 0);
}

TEST(ChildProcess, StdoutOnlyKeepsOnlyTheOutputPipe) {
  ChildSpec spec{
      .program = "/bin/sh",
      .args = {"-c", "read x; echo \"[$x]\"; readlink /proc/self/fd/0 /proc/self/fd/2; head -c 1000000 /dev/zero >&2"}};
  spec.stdout_only = true;
  spec.nice = 10;
  auto child = start_child(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->stdin_fd.valid());
  EXPECT_FALSE(child->stderr_fd.valid());
  ASSERT_TRUE(child->stdout_fd.valid());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "[]\n/dev/null\n/dev/null\n");
  EXPECT_EQ(wait_child(child->pidfd.get()).code, 0);
}

// A child past its output limits is drained to its end (so it does not
// block on a full pipe) and only the limits' bytes are kept.
TEST(ChildProcess, CollectedOutputKeepsItsLimitsAndDrainsTheRest) {
  struct Case {
    const char* name;
    const char* script;
    OutputLimits limits;
    std::size_t out_size;
    std::size_t err_size;
    bool out_cut;
    bool err_cut;
  };
  const Case cases[] = {
      {"both far past", "head -c 67108864 /dev/zero; head -c 67108864 /dev/zero >&2",
       OutputLimits{.stdout_bytes = 1 << 20, .stderr_bytes = 4096}, 1 << 20, 4096, true, true},
      {"exactly at the limits", "head -c 70000 /dev/zero; head -c 10 /dev/zero >&2",
       OutputLimits{.stdout_bytes = 70000, .stderr_bytes = 10}, 70000, 10, false, false},
      {"one past", "head -c 70001 /dev/zero; head -c 11 /dev/zero >&2",
       OutputLimits{.stdout_bytes = 70000, .stderr_bytes = 10}, 70000, 10, true, true},
      {"none kept", "head -c 300000 /dev/zero >&2", OutputLimits{.stdout_bytes = 0, .stderr_bytes = 0}, 0, 0, false,
       true},
  };
  for (const auto& c : cases) {
    auto child = start_child({.program = "/bin/sh", .args = {"-c", c.script}});
    ASSERT_TRUE(child) << child.error();
    child->stdin_fd.reset();
    const CollectedOutput got = collect_output(*child, c.limits);
    EXPECT_EQ(got.out, std::string(c.out_size, '\0')) << c.name;
    EXPECT_EQ(got.err, std::string(c.err_size, '\0')) << c.name;
    EXPECT_EQ(got.out_cut, c.out_cut) << c.name;
    EXPECT_EQ(got.err_cut, c.err_cut) << c.name;
    EXPECT_FALSE(got.timed_out) << c.name;
    EXPECT_EQ(wait_child(child->pidfd.get()).code, 0) << c.name;
  }
}

// A child that keeps its output open is left at the deadline, still running.
TEST(ChildProcess, CollectingStopsAtTheDeadlineWithAStreamStillOpen) {
  // Its standard input stays open, so it waits there.
  auto child = start_child({.program = "/bin/sh", .args = {"-c", "read x"}});
  ASSERT_TRUE(child) << child.error();
  const CollectedOutput got =
      collect_output(*child, {.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50)});
  EXPECT_TRUE(got.timed_out);
  EXPECT_FALSE(reap_if_ended(child->pidfd.get()));
  ::kill(static_cast<pid_t>(child->pid), SIGKILL);
  EXPECT_EQ(wait_child(child->pidfd.get()).signal, SIGKILL);
}

// A run for a program's output is bounded in both ways: what it prints past
// the bound is drained unkept, and past its time limit the child (and
// what it started, in its group) is ended, whether its output is still open
// or it closed it and went on.
TEST(ChildProcess, ACapturedRunKeepsItsBytesAndEndsAtItsLimit) {
  test_support::TempDir dir;
  const std::string pid_path = (dir.path() / "child.pid").string();
  struct Case {
    const char* name;
    std::string program;
    std::string script;
    CapturedRun::End end;
    std::size_t kept;
    bool cut;
  };
  const std::string leave_pid = "echo $$ > '" + pid_path + "'; ";
  const Case cases[] = {
      {"prints far past its bound", "sh", "head -c 67108864 /dev/zero", CapturedRun::End::ok, 4096, true},
      {"prints within it", "/bin/sh", "printf abc; exit 0", CapturedRun::End::ok, 3, false},
      {"fails", "sh", "printf x; exit 3", CapturedRun::End::nonzero_exit, 1, false},
      {"hangs with its output open", "sh", leave_pid + "exec sleep 600", CapturedRun::End::timeout, 0, false},
      {"closes its output and goes on", "sh", leave_pid + "exec >/dev/null 2>&1; exec sleep 600",
       CapturedRun::End::timeout, 0, false},
      {"is not on the PATH", "no-such-program-anywhere", "", CapturedRun::End::spawn_error, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_path.c_str());
    // A child that ends by itself is given all the time a loaded machine
    // may take; only the ones that never end meet the short limit.
    const auto limit = c.end == CapturedRun::End::timeout ? std::chrono::milliseconds(200) : std::chrono::minutes(2);
    const CapturedRun run = run_captured(c.program, {"-c", c.script}, {.keep_bytes = 4096, .limit = limit});
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.output.size(), c.kept);
    EXPECT_EQ(run.output_cut, c.cut);
    if (c.end == CapturedRun::End::nonzero_exit) {
      ASSERT_TRUE(run.exit);
      EXPECT_EQ(run.exit->code, 3);
    }
    if (c.end == CapturedRun::End::spawn_error) {
      EXPECT_FALSE(run.spawn_error.empty());
    }
    if (c.end == CapturedRun::End::timeout) {
      // Ended and reaped: its pid names no process now.
      std::ifstream in(pid_path);
      pid_t pid = 0;
      ASSERT_TRUE(in >> pid);
      EXPECT_NE(::kill(pid, 0), 0);
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

bool sigpipe_blocked_or_pending() {
  sigset_t mask, pending;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  ::sigpending(&pending);
  return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

// Without the guard the default SIGPIPE action would end this test program.
TEST(ChildProcess, AWriteToAReaderThatWentAwayFailsWithoutEndingTheProcess) {
  // The child has closed its input before it says so.
  auto child = start_child({.program = "/bin/sh", .args = {"-c", "exec 0<&-; echo closed; exec sleep 30"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(read_line(child->stdout_fd.get()), "closed");
  EXPECT_EQ(write_all(child->stdin_fd.get(), "hi\n"), std::unexpected(EPIPE));
  EXPECT_FALSE(sigpipe_blocked_or_pending());
  ASSERT_EQ(::killpg(static_cast<pid_t>(child->pid), SIGKILL), 0);
  EXPECT_EQ(wait_child(child->pidfd.get()).signal, SIGKILL);

  // A write of more than the pipe holds, whose reader goes away after the
  // first byte: the rest can never go and the write fails.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  std::expected<void, int> written;
  bool left_guarded = true;
  std::thread blocked([&] {
    written = write_all(writer.get(), std::string(1 << 20, 'x'));
    left_guarded = sigpipe_blocked_or_pending();
  });
  char first = 0;
  ASSERT_EQ(::read(reader.get(), &first, 1), 1);
  reader.reset();
  blocked.join();
  EXPECT_EQ(written, std::unexpected(EPIPE));
  EXPECT_FALSE(left_guarded);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  reader = UniqueFd(fds[0]);
  writer = UniqueFd(fds[1]);
  EXPECT_TRUE(write_all(writer.get(), "whole\n"));
  EXPECT_EQ(read_line(reader.get()), "whole");
}

std::string all_output(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ChildProcess, TheChildRunsAtTheAskedNiceness) {
  ChildSpec spec{.program = "/bin/sh", .args = {"-c", "cut -d' ' -f19 /proc/self/stat"}};
  spec.stdout_only = true;
  spec.nice = 10;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  auto child = start_child(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->nice_error);
  EXPECT_EQ(all_output(child->stdout_fd.get()), std::to_string(std::min(ours + 10, 19)) + "\n");
  EXPECT_EQ(wait_child(child->pidfd.get()).code, 0);
}

// Raising one's priority needs a privilege: without it the change is refused,
// and the child must still run, at the parent's niceness, with the refusal told.
// The test runs itself again in a process that cannot hold the privilege.
TEST(ChildProcess, ARefusedNicenessIsReportedAndTheChildStillRuns) {
  constexpr const char* kInner = "QUORREL_TEST_WITHOUT_SYS_NICE";
  if (std::getenv(kInner) == nullptr) {
    std::string filter = "--gtest_filter=ChildProcess.ARefusedNicenessIsReportedAndTheChildStillRuns";
    std::string self = "platform_facts_tests";
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kInner) + "=1");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t inner = ::fork();
    ASSERT_GE(inner, 0);
    if (inner == 0) {
      // Gone from the bounding set, the privilege does not come back at exec.
      ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
      ::execve("/proc/self/exe", argv, env.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(inner, &status, 0), inner);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in the process without the privilege";
    return;
  }
  ChildSpec spec{.program = "/bin/sh", .args = {"-c", "cut -d' ' -f19 /proc/self/stat"}};
  spec.stdout_only = true;
  spec.nice = -5;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  auto child = start_child(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->nice_error, EPERM);
  EXPECT_EQ(all_output(child->stdout_fd.get()), std::to_string(ours) + "\n");
  EXPECT_EQ(wait_child(child->pidfd.get()).code, 0);
}

TEST(ProcessTable, ListsThisProcessWithItsParentAndGroup) {
  auto table = process_table();
  ASSERT_TRUE(table);
  bool seen = false;
  for (const auto& row : *table) {
    if (row.pid != static_cast<std::uint32_t>(::getpid())) continue;
    seen = true;
    EXPECT_EQ(row.parent, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(row.group, static_cast<std::uint32_t>(::getpgrp()));
    EXPECT_GT(row.resident_bytes, 0u);
  }
  EXPECT_TRUE(seen);
  auto exe = process_exe(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("platform_facts_tests"));
}

}  // namespace
}  // namespace platform::facts
