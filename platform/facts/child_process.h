#pragma once
// Starting a supervised child program with pipes on its three standard
// streams, in a process group of its own, held by a pidfd.
//
//   platform::facts::ChildSpec spec{.program = exe, .args = {"serve"}, .env = {"PATH=/usr/bin"}};
//   auto child = platform::facts::start_child(spec);
//   if (!child) log(child.error());
//   auto ended = platform::facts::reap_if_ended(child->pidfd.get());  // none while it runs
//
// What the child gets: the program with exactly the given environment; the
// three pipe ends as descriptors 0 to 2 and no other descriptor of ours (all
// others are closed when the program starts); its own process group (group id
// = pid); default signal handling and an empty signal mask; the niceness
// increment; and a parent-death signal, so that it is told when this process
// dies without cleaning up. The parent's pipe ends are close-on-exec, so
// later children of other threads do not inherit them.
//
// Every fork happens on one long-lived thread of this module: the kernel sends
// the parent-death signal when the thread that forked ends, not the process,
// so forking from a short-lived thread would signal the child too early.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::facts {

// One owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ChildSpec {
  std::filesystem::path program;      // run as given, not looked up in PATH
  std::vector<std::string> args;      // after argv[0] (argv[0] is the program path)
  std::vector<std::string> env;       // "NAME=value" entries: the child's whole environment
  int nice = 0;                       // added to the child's niceness; 0 keeps ours; a refusal does not stop the start
  std::filesystem::path cwd;          // the child's working folder; empty keeps ours
  int parent_death_signal = SIGTERM;  // 0: none
  bool null_streams = false;          // 0 to 2 on the null device; the started child then has no pipe ends
  bool stdout_only = false;           // 0 and 2 on the null device; only the standard output pipe is ours
};

struct StartedChild {
  std::uint32_t pid = 0;          // also its process group id
  UniqueFd pidfd;                 // holds the process; the exit shows as readable
  UniqueFd stdin_fd;              // write end
  UniqueFd stdout_fd;             // read end
  UniqueFd stderr_fd;             // read end
  std::optional<int> nice_error;  // errno of a refused niceness change; the child runs at ours
};

// Starts the child; the error is the system's text of why it could not start
// (including an exec failure in the child, such as a missing program).
[[nodiscard]] std::expected<StartedChild, std::string> start_child(const ChildSpec& spec);

// How a child ended: its exit status, or the signal that ended it. Both absent
// when waiting for it failed.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  int error = 0;  // the errno of a wait that failed (code and signal then absent)
};

// Reaps the child when it has ended; none while it still runs.
std::optional<ChildExit> reap_if_ended(int pidfd);
// Blocks until the child ends, then reaps it.
ChildExit wait_child(int pidfd);

// Whether any process is still in the group (a zombie leader counts until reaped).
bool group_alive(std::uint32_t group);

// A signal another thread raises to end a blocking wait on a child before its
// deadline (OutputLimits::stop). Raising it again, or after the wait ended,
// does nothing more. When the system gives it no descriptor, raising it does
// nothing and only the deadline ends the wait.
//
//   auto stop = std::make_shared<platform::facts::StopSignal>();
//   pool.run([stop] { finish_child(child, {.deadline = at, .stop = stop.get()}); });
//   stop->raise();  // the wait kills the child's group and returns
class StopSignal {
 public:
  StopSignal();
  void raise() const;
  bool raised() const;
  int fd() const { return fd_.get(); }  // readable once raised; -1 without one

 private:
  UniqueFd fd_;
};

// How much of a child's output is kept while it is read to its end.
struct OutputLimits {
  std::size_t stdout_bytes = 1u << 20;  // kept of the standard output; the rest is read and dropped
  std::size_t stderr_bytes = 1u << 20;  // the same for the standard error
  // When to stop reading with a stream still open; none: when both end.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Ends the reading as the deadline does once raised; none: only the deadline.
  const StopSignal* stop = nullptr;
};

struct CollectedOutput {
  std::string out;
  std::string err;
  bool out_cut = false;    // the standard output went past its limit
  bool err_cut = false;    // the standard error went past its limit
  bool timed_out = false;  // the deadline (or the stop) came with a stream still open
};

// Reads the child's standard output and error (whichever pipe ends it has)
// until both end or the deadline comes, keeping each up to its limit and
// draining the rest, so a child that writes without end neither blocks on a
// full pipe nor grows this process. It neither stops nor reaps the child.
[[nodiscard]] CollectedOutput collect_output(const StartedChild& child, const OutputLimits& limits);

// A child read to its end and reaped, all within the limits' deadline (or
// until their stop is raised). When the deadline or the stop comes first,
// with a stream still open or the child not yet ended, its whole process
// group is killed and the child reaped: a descendant that left the group and
// still holds the pipes, or a child that closed them and went on, holds the
// caller no longer. Blocking; the pipe ends stay the child's to close.
struct FinishedChild {
  CollectedOutput output;
  std::optional<ChildExit> exit;  // none: the deadline or the stop came first
};
[[nodiscard]] FinishedChild finish_child(const StartedChild& child, const OutputLimits& limits);

// One run of a program for its standard output, bounded in size and time: a
// name without a slash is looked up in PATH; it gets this program's
// environment (inherited_environment), its standard input and standard error
// are the null device, at most `keep_bytes` of its standard output are kept
// (the rest is read and dropped); past `limit` its whole process group is
// killed and it is reaped, not left to finish. Blocking.
//
//   auto run = platform::facts::run_captured("ps", {"-p", "42", "-o", "command="}, {.keep_bytes = 4096, .limit = 5s});
//   if (run.end == platform::facts::CapturedRun::End::ok) use(run.output);
struct CaptureLimits {
  std::size_t keep_bytes = 0;
  std::chrono::milliseconds limit{0};
};
struct CapturedRun {
  enum class End { ok, timeout, spawn_error, nonzero_exit };
  End end = End::spawn_error;
  std::string output;
  bool output_cut = false;  // the standard output went past keep_bytes
  // How it ended by itself (nonzero_exit, ok); none after a time-out or a failed start.
  std::optional<ChildExit> exit;
  std::string spawn_error;  // why it did not start
};
CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args, CaptureLimits limits);

// Writes all of the bytes to a pipe (or any descriptor), blocking until done.
// A reader that went away fails the write with EPIPE instead of ending this
// process with SIGPIPE: the signal is blocked on the calling thread for the
// writes, and the one they raised is taken before the thread's mask comes
// back. The error is the errno of the failed write.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace platform::facts
