#pragma once
// Runs a program to completion with captured standard output and error, an
// optional standard input and a hard time limit, so a hung child fails the test
// instead of hanging it.
//
//   auto r = run_process({kProbe, "status"});                                   // must exit 0
//   auto r = run_process({kBrellix, sock}, {.expect = ChildEnd::exits_with(1)});  // a refusal
//
// A child that ends otherwise than the case expects (another exit status, a
// signal, the time limit) fails the test that started it, with its standard
// error in the message: a crash or hang at exit is a fault even when the child
// printed the right answer first. In the sanitizer builds every child writes
// its reports into a private folder of the running test instead of standard
// error, and any report found there once the child ended fails the test too.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sanitizer.h"

namespace test_support {

struct ProcessResult {
  int exit_code = -1;      // valid when exited
  int term_signal = 0;     // nonzero when killed by a signal
  bool timed_out = false;  // killed because it ran past the limit
  bool stopped = false;    // killed because the test asked for it (`ProcessOptions::stop`)
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  long peak_rss_kb = 0;  // the child's peak resident memory, as its reaping reports it
};

// How a case expects its child to end.
struct ChildEnd {
  enum class Kind { exit_status, nonzero_exit, signal, time_limit, stopped, unchecked };
  Kind kind = Kind::exit_status;
  int value = 0;  // the exit status, or the signal number

  static ChildEnd exits_with(int status) { return {Kind::exit_status, status}; }
  // For a case that only needs the child to fail, whatever status it gives.
  static ChildEnd fails() { return {Kind::nonzero_exit, 0}; }
  static ChildEnd killed_by(int signal) { return {Kind::signal, signal}; }
  static ChildEnd runs_past_its_limit() { return {Kind::time_limit, 0}; }
  // For a program that runs until it is ended: killed through
  // `ProcessOptions::stop`, not by its own end before that.
  static ChildEnd runs_until_stopped() { return {Kind::stopped, 0}; }
  // For a helper whose callers check the end themselves (they get the whole
  // ProcessResult and must say what they expect of it).
  static ChildEnd checked_by_caller() { return {Kind::unchecked, 0}; }
};

struct ProcessOptions {
  std::string stdin_data;
  // Sanitizer builds start a child (a large instrumented binary) and run it
  // several times slower; the limit is there to catch a hang, not to time it.
  std::chrono::milliseconds timeout{kSanitizerBuild ? 150000 : 30000};
  // When set, the child gets exactly these variables instead of ours.
  std::optional<std::map<std::string, std::string>> env;
  // When set and it turns true, the child is killed: for a program that runs
  // until it is ended, once the test has seen what it needs (and whose case
  // then expects `ChildEnd::runs_until_stopped()`).
  const std::atomic<bool>* stop = nullptr;
  // Any other end fails the test.
  ChildEnd expect = ChildEnd::exits_with(0);
  // A sanitizer report the case makes its child write on purpose: a report
  // each of whose lines holds this text passes; any other still fails.
  std::string expected_report;

  // These options expecting another end: `run_process(argv, opts.expecting(ChildEnd::exits_with(1)))`.
  ProcessOptions expecting(const ChildEnd& end) const {
    ProcessOptions o = *this;
    o.expect = end;
    return o;
  }
};

// The end of a child in words, for a failure message ("exited with status 3",
// "was killed by signal 11", "ran past its time limit and was killed").
std::string describe_end(const ProcessResult& r);

// Whether `r` is the end `expected` describes.
bool ended_as(const ProcessResult& r, const ChildEnd& expected);

// The sanitizer reports that children of the running test left, each file's
// text, removed once read; always empty outside the sanitizer builds.
std::vector<std::string> take_sanitizer_reports();

// argv[0] is the program path; arguments are passed as raw bytes.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The revision library's thread ceiling (VORN_MAX_THREADS) a child runs with
// unless its environment names one: four core workers and four file threads.
inline constexpr std::string_view kChildThreadBudget = "12";

// For a test that forks and execs a child itself. The environment to give it
// (KEY=VALUE texts): ours, or exactly `env`, with what run_process adds (the
// product service pointed nowhere; the library's thread ceiling; the running
// test's report folder).
std::vector<std::string> child_environment(const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
// A program for a child this test forks itself, made before the fork (the
// child then only calls `exec`, which is safe after a fork):
//   const ChildProgram fake({exe.string()});
//   pid_t pid = ::fork();
//   if (pid == 0) { ::setpgid(0, 0); fake.exec(); }
//   ... await_child(pid, exe);
class ChildProgram {
 public:
  // argv[0] is looked up in PATH when it holds no slash, as a shell would.
  explicit ChildProgram(std::vector<std::string> argv, std::vector<std::string> env = child_environment());
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  // Replaces the calling (forked) process; exits with 127 when it cannot.
  [[noreturn]] void exec() const;

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> argp_, envp_;
};

// Reaps the child `pid` that this test forked, killing it once it outlives
// `limit`, and checks its end as run_process does; `out` and `err` stay empty.
ProcessResult await_child(pid_t pid, const std::string& program, const ChildEnd& expected = ChildEnd::exits_with(0),
                          std::chrono::milliseconds limit = ProcessOptions{}.timeout);

// The pids of this process's children that run `program`: what a test ends
// when a child it started in the background outlived it.
std::vector<pid_t> children_running(const std::filesystem::path& program);

// Waits on the process's pidfd (no polling) until it is gone; a pid that no
// longer exists counts as gone.
bool gone_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace test_support
