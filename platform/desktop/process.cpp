/*
 * Starts programs by argument list and collects their exit status. start() does the spawning for
 * all three public functions; two of them leave the wait to a background thread, while
 * run_and_wait blocks in wait_for itself.
 */
#include "platform/desktop/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <fmt/format.h>

#include "platform/facts/child_environment.h"
#include "platform/facts/signals.h"

namespace platform::desktop::detail {

namespace {

std::expected<pid_t, std::string> start(const std::vector<std::string>& argv, bool own_session = false) {
  if (argv.empty()) return std::unexpected("no program given");
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which outlive the spawn call; the cast only
  // satisfies its signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child does not inherit our standard input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (own_session) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  const facts::SpawnSignals attr(own_session ? POSIX_SPAWN_SETSID : 0);
  const facts::EnvBlock env(facts::inherited_environment());
  pid_t pid = 0;
  // The error number is the return value, not errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, args[0], &fa, attr.get(), args.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(fmt::format("failed to run {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal handler may interrupt the wait, and giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Exit status 3 gives 3, and a death by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = start(argv);
  if (!pid) return std::unexpected(pid.error());
  // Without a wait the ended child would stay a zombie. The pid is copied because the thread
  // outlives this call.
  std::thread([p = *pid] { wait_for(p); }).detach();
  return {};
}

std::expected<void, std::string> spawn_in_own_session(const std::vector<std::string>& argv) {
  auto pid = start(argv, /*own_session=*/true);
  if (!pid) return std::unexpected(pid.error());
  std::thread([p = *pid] { wait_for(p); }).detach();
  return {};
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = start(argv);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

}  // namespace platform::desktop::detail
