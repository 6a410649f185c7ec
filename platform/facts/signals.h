#pragma once
// The signal state of the program's writing threads and of every child it
// starts. The program ignores SIGPIPE and SIGXFSZ, so a write to a reader
// that went away, or past a file size limit, fails and is counted; a child
// starts with every signal at its default and none blocked, as from a shell.
//
//   platform::facts::block_output_signals();  // once, on a thread that writes outputs
//   platform::facts::SpawnSignals attr(POSIX_SPAWN_SETSID);
//   ::posix_spawnp(&pid, argv[0], &actions, attr.get(), argv, envp);
//   platform::facts::reset_signals_for_exec();  // in a forked child, before execve
//   platform::facts::write_line_before_log(STDERR_FILENO, "already running", 2s);
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <string_view>

namespace platform::facts {

// What a write to a pipe or a terminal may raise: SIGPIPE when its reader is
// gone, SIGTTOU (and SIGTTIN for a read) when this is a background job of a
// terminal set to `tostop`. Blocked, the write fails or goes through instead,
// and a background job is not stopped by its own log.
sigset_t output_signals();

// Blocks output_signals() on the calling thread for the rest of its life.
void block_output_signals();

// Attributes of a posix_spawn whose child has no signal blocked and every one
// at its default; `flags` are the caller's own (POSIX_SPAWN_SETSID, ...).
class SpawnSignals {
 public:
  explicit SpawnSignals(short flags = 0);
  ~SpawnSignals();
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The same, for a forked child or an exec of this program: no signal blocked,
// every one at its default, except those in `keep_ignored` that are ignored
// now. Async-signal-safe.
void reset_signals_for_exec(const sigset_t* keep_ignored = nullptr) noexcept;

// One line written where no log writer exists yet (a second start, a start
// that failed): a single write, once `fd` has room within `bound`, with the
// output signals blocked, so neither a full pipe nor a gone reader holds or
// ends the process before it exits with its status. The descriptor's mode is
// never changed: the user's terminal may share it. A line longer than an
// atomic pipe write is cut. False when it was not written whole.
bool write_line_before_log(int fd, std::string_view line, std::chrono::milliseconds bound) noexcept;

}  // namespace platform::facts
