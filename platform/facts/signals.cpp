/*
 * Controls signal masks and dispositions around output and around starting programs.
 * output_signals names the set that both block_output_signals and write_line_before_log block, the
 * latter only for the length of one write. SpawnSignals and reset_signals_for_exec give a new
 * program a clean signal state, for posix_spawn and for a plain exec, because blocked and ignored
 * signals otherwise survive exec.
 */
#include "platform/facts/signals.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::facts {

sigset_t output_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTTOU);
  sigaddset(&set, SIGTTIN);
  return set;
}

void block_output_signals() {
  const sigset_t set = output_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SpawnSignals::SpawnSignals(short flags) {
  ::posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr_, &none);
  ::posix_spawnattr_setsigdefault(&attr_, &all);
  ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnSignals::~SpawnSignals() { ::posix_spawnattr_destroy(&attr_); }

void reset_signals_for_exec(const sigset_t* keep_ignored) noexcept {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // A signal in `keep_ignored` is skipped only if it is ignored right now; one that has a
    // handler is still reset to the default.
    if (keep_ignored != nullptr && sigismember(keep_ignored, sig) == 1) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    }
    ::sigaction(sig, &dfl, nullptr);
  }
}

// True only when the whole line and its line break were written. With a PIPE_BUF of 4096, 4095
// bytes fit; a longer line is cut to 4095, still written, and reported as false.
bool write_line_before_log(int fd, std::string_view line, std::chrono::milliseconds bound) noexcept {
  // Up to PIPE_BUF bytes go into a pipe in one piece once poll says it has room.
  char text[PIPE_BUF];
  const std::size_t body = line.size() < sizeof text - 1 ? line.size() : sizeof text - 1;
  std::memcpy(text, line.data(), body);
  text[body] = '\n';
  const std::size_t total = body + 1;

  // While blocked, a SIGPIPE from the write stays pending instead of ending the process, and
  // SIGTTOU cannot stop a background writer.
  const sigset_t blocked = output_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ready = false;
  for (;;) {
    // Worked out again on each round, so repeated interruptions cannot stretch the wait past
    // `bound`. A bound of zero still polls once.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR && left.count() > 0) continue;
    ready = r > 0 && (p.revents & POLLOUT) != 0;
    break;
  }
  ssize_t n = -1;
  if (ready) {
    do {
      n = ::write(fd, text, total);
    } while (n < 0 && errno == EINTR);
  }
  // A reader that went away left a SIGPIPE pending on this thread: it goes
  // before the mask is given back.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec zero{};
  while (::sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return n == static_cast<ssize_t>(total) && body == line.size();
}

}  // namespace platform::facts
