#include "platform/facts/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/facts/child_environment.h"
#include "platform/facts/signals.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform::facts {

namespace {

std::string errno_text(std::string_view step, int err) { return std::string(step) + ": " + std::strerror(err); }

// A descriptor of ours must not sit on 0 to 2, where the child's dup2 would
// clobber it before it is copied; move it above when it does.
bool lift(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  if (!lift(fds[0]) || !lift(fds[1])) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(errno_text("pipe", err));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Only async-signal-safe calls from here to execve: the parent has threads.
[[noreturn]] void run_child(const ChildSpec& spec, char* const* argv, char* const* envp, pid_t parent, int in_read,
                            int out_write, int err_write, int report_write) {
  auto fail = [report_write](int err) {
    [[maybe_unused]] auto n = ::write(report_write, &err, sizeof err);
    ::_exit(127);
  };
  reset_signals_for_exec();
  if (::setpgid(0, 0) != 0) fail(errno);
  if (spec.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal) != 0) fail(errno);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  if (::dup2(in_read, 0) < 0 || ::dup2(out_write, 1) < 0 || ::dup2(err_write, 2) < 0) fail(errno);
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) fail(errno);
  if (spec.nice != 0) {
    errno = 0;
    if (::nice(spec.nice) == -1 && errno != 0) {
      // A priority the system refuses is no reason not to run: tell the
      // parent (as a negative number, apart from a start failure) and go on.
      int refused = -errno;
      [[maybe_unused]] auto n = ::write(report_write, &refused, sizeof refused);
    }
  }
  ::execve(argv[0], argv, envp);
  fail(errno);
  ::_exit(127);
}

std::expected<StartedChild, std::string> start_here(const ChildSpec& spec) {
  // Everything the child needs is built before the fork.
  std::string program = spec.program.string();
  std::vector<std::string> arg_text;
  arg_text.push_back(program);
  for (const auto& a : spec.args) arg_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  if (spec.stdout_only && !spec.null_streams) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || !lift(null_fd)) return std::unexpected(errno_text("open /dev/null", errno));
    UniqueFd null_in(null_fd);
    UniqueFd null_err(::fcntl(null_fd, F_DUPFD_CLOEXEC, 3));
    if (!null_err.valid()) return std::unexpected(errno_text("open /dev/null", errno));
    in->read = std::move(null_in);
    err->write = std::move(null_err);
    in->write.reset();
    err->read.reset();
  }
  if (spec.null_streams) {
    // The child's ends become the null device, and ours are dropped: a child
    // that writes never blocks on a pipe nobody reads.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || !lift(null_fd)) return std::unexpected(errno_text("open /dev/null", errno));
    UniqueFd null_in(null_fd);
    UniqueFd null_out(::fcntl(null_fd, F_DUPFD_CLOEXEC, 3));
    UniqueFd null_err(::fcntl(null_fd, F_DUPFD_CLOEXEC, 3));
    if (!null_out.valid() || !null_err.valid()) return std::unexpected(errno_text("open /dev/null", errno));
    in->read = std::move(null_in);
    out->write = std::move(null_out);
    err->write = std::move(null_err);
    in->write.reset();
    out->read.reset();
    err->read.reset();
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text("fork", errno));
  if (pid == 0) {
    run_child(spec, argv.data(), envp.data(), parent, in->read.get(), out->write.get(), err->write.get(),
              report->write.get());
  }
  // The child's ends are the child's alone now.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();

  int child_errno = 0;
  std::optional<int> nice_error;
  ssize_t n;
  for (;;) {
    do {
      n = ::read(report->read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno) && child_errno < 0) {
      nice_error = -child_errno;
      continue;
    }
    break;
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text("exec", child_errno));
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text("pidfd_open", e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // The parent's setpgid closes the window in which a kill of the group could
  // miss a child that has not reached its own setpgid yet.
  ::setpgid(pid, pid);
  StartedChild started;
  started.pid = static_cast<std::uint32_t>(pid);
  started.nice_error = nice_error;
  started.pidfd = UniqueFd(pidfd);
  started.stdin_fd = std::move(in->write);
  started.stdout_fd = std::move(out->read);
  started.stderr_fd = std::move(err->read);
  return started;
}

// The one forking thread: lives until the process ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread must outlive every child
    return *s;
  }

  std::expected<StartedChild, std::string> run(const ChildSpec& spec) {
    if (std::this_thread::get_id() == thread_id_) return start_here(spec);
    std::packaged_task<std::expected<StartedChild, std::string>()> task([&spec] { return start_here(spec); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread t([this] { loop(); });
    thread_id_ = t.get_id();
    t.detach();
  }

  void loop() {
    ::pthread_setname_np(::pthread_self(), "child-spawner");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::thread::id thread_id_;               // constant after construction
};

ChildExit exit_of(const siginfo_t& info) {
  ChildExit e;
  if (info.si_code == CLD_EXITED) {
    e.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    e.signal = info.si_status;
  }
  return e;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<StartedChild, std::string> start_child(const ChildSpec& spec) { return Spawner::instance().run(spec); }

std::optional<ChildExit> reap_if_ended(int pidfd) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ChildExit{.code = {}, .signal = {}, .error = errno};
  if (info.si_pid == 0) return std::nullopt;
  return exit_of(info);
}

ChildExit wait_child(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) return exit_of(info);
    if (errno == EINTR) continue;
    // A pidfd turns non-blocking once an event loop has watched a duplicate of
    // it (they share one open file); the wait then answers EAGAIN while the
    // child runs, which would leave it unreaped. Block on its readiness instead.
    if (errno == EAGAIN) {
      pollfd ready{pidfd, POLLIN, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return ChildExit{.code = {}, .signal = {}, .error = errno};
  }
}

bool group_alive(std::uint32_t group) {
  if (group == 0) return false;
  return ::killpg(static_cast<pid_t>(group), 0) == 0 || errno == EPERM;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero count for a non-empty write only comes from a device that takes nothing.
      error = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return std::unexpected(error);
  return {};
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() const {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  // The count only grows; a full one (never reached here) still reads readable.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::raised() const {
  if (!fd_.valid()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

namespace {

// Milliseconds to the deadline for poll (-1: none), or none once it has come.
std::optional<int> poll_wait(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

}  // namespace

CollectedOutput collect_output(const StartedChild& child, const OutputLimits& limits) {
  CollectedOutput got;
  struct Stream {
    int fd;
    std::size_t limit;
    std::string* into;
    bool* cut;
  };
  Stream streams[2] = {{child.stdout_fd.get(), limits.stdout_bytes, &got.out, &got.out_cut},
                       {child.stderr_fd.get(), limits.stderr_bytes, &got.err, &got.err_cut}};
  const int stop_fd = limits.stop ? limits.stop->fd() : -1;
  char buf[65536];
  for (;;) {
    pollfd fds[3] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (streams[0].fd < 0 && streams[1].fd < 0) return got;
    const auto wait_ms = poll_wait(limits.deadline);
    if (!wait_ms) {
      got.timed_out = true;
      return got;
    }
    const int rc = ::poll(fds, 3, *wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return got;
    if (fds[2].revents != 0) {
      got.timed_out = true;
      return got;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(streams[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].fd = -1;
        continue;
      }
      const auto bytes = static_cast<std::size_t>(n);
      const std::size_t room = streams[i].limit - std::min(streams[i].limit, streams[i].into->size());
      streams[i].into->append(buf, std::min(room, bytes));
      if (bytes > room) *streams[i].cut = true;
    }
  }
}

FinishedChild finish_child(const StartedChild& child, const OutputLimits& limits) {
  FinishedChild done;
  done.output = collect_output(child, limits);
  if (!done.output.timed_out) {
    // Both streams ended; the exit itself may still be a moment away, or never
    // come from a child that closed them and went on.
    const int stop_fd = limits.stop ? limits.stop->fd() : -1;
    for (;;) {
      const auto wait_ms = poll_wait(limits.deadline);
      if (!wait_ms) break;
      pollfd fds[2] = {{child.pidfd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int rc = ::poll(fds, 2, *wait_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0 && fds[0].revents != 0) {
        done.exit = wait_child(child.pidfd.get());
        return done;
      }
      break;
    }
  }
  // Its own process group: everything it started and kept there goes with it.
  // The child is not reaped yet, so its group id is still ours to signal.
  ::kill(-static_cast<pid_t>(child.pid), SIGKILL);
  (void)wait_child(child.pidfd.get());
  return done;
}

namespace {

std::optional<std::string> find_in_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args, CaptureLimits limits) {
  CapturedRun run;
  auto resolved = find_in_path(program);
  if (!resolved) {
    run.spawn_error = program + " is not on the PATH";
    return run;
  }
  ChildSpec spec;
  spec.program = *resolved;
  spec.args = args;
  spec.env = inherited_environment();
  spec.stdout_only = true;
  auto child = start_child(spec);
  if (!child) {
    run.spawn_error = child.error();
    return run;
  }
  auto finished = finish_child(*child, {.stdout_bytes = limits.keep_bytes,
                                        .stderr_bytes = 0,
                                        .deadline = std::chrono::steady_clock::now() + limits.limit});
  run.output = std::move(finished.output.out);
  run.output_cut = finished.output.out_cut;
  if (!finished.exit) {
    run.end = CapturedRun::End::timeout;
    return run;
  }
  run.exit = finished.exit;
  run.end = run.exit->code == 0 ? CapturedRun::End::ok : CapturedRun::End::nonzero_exit;
  return run;
}

}  // namespace platform::facts
