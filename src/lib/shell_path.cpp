/*
 * Asks the user's login shell for its PATH and puts it into the environment of this process.
 * import_login_shell_path picks the shell, runs it under a time limit with a script that prints
 * the environment between two markers, cuts out that block, removes terminal escapes and takes the
 * PATH line. If any step fails it returns false and leaves the current PATH as it was. The call
 * blocks until the shell is done or the time is up, and it changes the process environment, so no
 * other thread should be using the environment meanwhile.
 */
#include "src/lib/shell_path.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/facts/child_environment.h"
#include "platform/facts/signals.h"
#include "src/core/utf8.h"

namespace utf8 = app_lib::core::utf8;

namespace app_lib::shell_path {

namespace {

using Clock = std::chrono::steady_clock;

// The markers separate the environment from whatever start-up files print. echo -n adds no
// newline, so the first variable follows its marker directly.
constexpr const char* kScript = "echo -n \"_SHELL_ENV_DELIMITER_\"; env; echo -n \"_SHELL_ENV_DELIMITER_\"; exit";

// An empty HOME counts as missing and falls through to the user database. The result is copied,
// because getpwuid returns storage that later calls may overwrite.
std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

struct ShellRun {
  bool exited_zero = false;
  std::string out;
};

// Never negative, because poll takes a negative timeout as "wait forever". Less than a full
// millisecond counts as nothing left.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Returns nullopt when the shell cannot be started or does not finish in time. A shell that ran
// but failed still gives a result, with exited_zero false.
std::optional<ShellRun> run_shell(const std::string& shell, std::chrono::milliseconds wait) {
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = Clock::now() + wait;
  int out_pipe[2], err_pipe[2];
  // The child gets its ends only as descriptors 1 and 2, since dup2 copies do not inherit
  // close-on-exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::nullopt;
  }

  std::vector<std::string> env_entries = platform::facts::inherited_environment({"DISABLE_AUTO_UPDATE"});
  env_entries.emplace_back("DISABLE_AUTO_UPDATE=true");
  const platform::facts::EnvBlock env(std::move(env_entries));

  // Interactive and login together, so that the start-up files of both kinds can contribute to
  // PATH. The strings are locals because argv needs writable pointers that live until the spawn
  // call.
  std::string arg0 = shell, arg1 = "-ilc", arg2 = kScript;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::optional<std::string> home = home_folder();
  if (home) ::posix_spawn_file_actions_addchdir_np(&actions, home->c_str());
  // Its own session: an interactive shell must not take over our terminal, and
  // an abandoned shell is killed together with what it started.
  const platform::facts::SpawnSignals attr(POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  // Returns an error number instead of setting errno. The parent's write ends are closed right
  // after, because the read ends would never report end of file while those stay open.
  int rc = ::posix_spawnp(&pid, shell.c_str(), &actions, attr.get(), argv, env.envp());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::nullopt;
  }

  ShellRun run;
  bool timed_out = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // poll skips entries whose descriptor is negative, which is how a finished pipe drops out.
    // Both pipes are read, since a shell blocked on a full error pipe would never exit.
    int ready = ::poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: the read then returns the remaining data or
      // 0 for the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else if (i == 0) {
        // The environment between its markers is under the kernel's 2 MiB of
        // arguments and environment; start-up files that print without end
        // are drained, and only the head kept.
        constexpr std::size_t kKeptBytes = 4u << 20;
        // The inner min keeps the subtraction from wrapping below zero. With 4,190,000 bytes kept,
        // a read of 65,536 adds only 4,304, and later reads add nothing.
        run.out.append(buf, std::min(static_cast<std::size_t>(n), kKeptBytes - std::min(kKeptBytes, run.out.size())));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }

  int status = 0;
  bool reaped = false;
  // Closed pipes do not prove that the shell has exited, and waitpid has no timeout, so this polls
  // every 5 ms until the deadline.
  while (!timed_out) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (remaining_ms(deadline) == 0) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The shell leads its own session and process group, so the negative id reaches the whole group.
  // The blocking wait that follows collects the killed child, which would otherwise remain a
  // zombie.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The one-character forms of DCS, SOS, PM and APC. The OSC form, 0x9D, is handled apart because
// BEL may end it.
bool is_c1_string_start(char32_t c) { return c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F; }

}  // namespace

// A SHELL value that is not valid UTF-8 is treated like a missing one.
std::string login_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && utf8::valid(shell)) return shell;
  if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
  return "/bin/sh";
}

// Works on code points, not bytes: the byte 0x9B is a control introducer as a character of its
// own, but also the second byte of "Û" in UTF-8. An unterminated control string swallows the rest
// of the text.
std::string strip_terminal_escapes(std::string_view text) {
  std::u32string in;
  for (std::size_t pos = 0; pos < text.size();) in.push_back(utf8::next(text, pos));
  std::string out;
  const std::size_t n = in.size();
  std::size_t i = 0;
  // Skips a control string (OSC, DCS, SOS, PM, APC) up to its terminator; OSC
  // may also end with BEL.
  auto skip_string = [&](bool bel_ends) {
    while (i < n) {
      char32_t c = in[i];
      if (c == 0x9C || (bel_ends && c == 0x07)) {
        ++i;
        return;
      }
      if (c == 0x1B && i + 1 < n && in[i + 1] == U'\\') {
        i += 2;
        return;
      }
      ++i;
    }
  };
  // Skips parameters and intermediates, then one final character. In "1;31m" the "m" ends it. A
  // character that cannot be a final one is left for the main loop.
  auto skip_csi = [&] {
    while (i < n && in[i] >= 0x20 && in[i] <= 0x3F) ++i;
    if (i < n && in[i] >= 0x40 && in[i] <= 0x7E) ++i;
  };
  while (i < n) {
    char32_t c = in[i];
    if (c == 0x1B) {
      ++i;
      if (i >= n) break;
      char32_t k = in[i];
      if (k == U'[') {
        ++i;
        skip_csi();
      } else if (k == U']') {
        ++i;
        skip_string(true);
      } else if (k == U'P' || k == U'X' || k == U'^' || k == U'_') {
        ++i;
        skip_string(false);
      } else {
        while (i < n && in[i] >= 0x20 && in[i] <= 0x2F) ++i;
        // Covers short sequences such as ESC ( B, with "(" as intermediate and "B" as the final
        // character.
        if (i < n && in[i] >= 0x30 && in[i] <= 0x7E) ++i;
      }
      continue;
    }
    if (c == 0x9B) {
      ++i;
      skip_csi();
      continue;
    }
    if (c == 0x9D) {
      ++i;
      skip_string(true);
      continue;
    }
    if (is_c1_string_start(c)) {
      ++i;
      skip_string(false);
      continue;
    }
    ++i;
    // Newlines stay because the caller splits on them. Other control characters are dropped, tab
    // and carriage return included.
    if ((c < 0x20 && c != U'\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    utf8::append(out, c);
  }
  return out;
}

std::optional<std::string> path_from_shell_output(std::string_view output) {
  const std::string text = utf8::lossy(output);
  // Shells such as dash export "_" as the last argument of the previous
  // command, so `env` itself prints "_=_SHELL_ENV_DELIMITER_": that occurrence
  // is a variable, not the end of the block.
  auto find_delimiter = [&](std::size_t from) {
    for (std::size_t p = text.find(kDelimiter, from); p != std::string::npos; p = text.find(kDelimiter, p + 1)) {
      // The "_=" must open a line. After "A_=" the marker still counts, because the character
      // before the underscore is not a newline.
      bool underscore_value = p >= 2 && text.compare(p - 2, 2, "_=") == 0 && (p == 2 || text[p - 3] == '\n');
      if (!underscore_value) return p;
    }
    return std::string::npos;
  };
  std::size_t first = find_delimiter(0);
  if (first == std::string::npos) return std::nullopt;
  std::size_t begin = first + kDelimiter.size();
  std::size_t second = find_delimiter(begin);
  // Without a second marker the block runs to the end of the output.
  std::string_view piece =
      std::string_view(text).substr(begin, second == std::string::npos ? std::string::npos : second - begin);
  const std::string env = strip_terminal_escapes(piece);
  std::optional<std::string> path;
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t eol = env.find('\n', start);
    std::string_view line = std::string_view(env).substr(start, (eol == std::string::npos ? env.size() : eol) - start);
    start = eol == std::string::npos ? env.size() : eol + 1;
    std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    // Splits at the first "=", so later ones stay in the value. If several lines match, the last
    // wins, and "PATH=" yields an empty string, not nullopt.
    if (line.substr(0, eq) == "PATH") path = std::string(line.substr(eq + 1));
  }
  return path;
}

bool import_login_shell_path(std::chrono::milliseconds wait) {
  auto run = run_shell(login_shell(), wait);
  if (!run || !run->exited_zero) return false;
  auto path = path_from_shell_output(run->out);
  if (!path) return false;
  return ::setenv("PATH", path->c_str(), 1) == 0;
}

}  // namespace app_lib::shell_path
