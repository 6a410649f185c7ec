/*
 * Checks the filtered environment from the far side, by starting /usr/bin/env and searching what
 * it prints. One route goes through start_child and another through EnvBlock with posix_spawn, and
 * both compare whole entries with holds(). The last test copies the environment while another
 * thread keeps changing it.
 */
#include "platform/facts/child_environment.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/facts/child_process.h"
#include "platform/facts/facts.h"
#include "tests/support/env_override.h"

namespace platform::facts {
namespace {

// What /usr/bin/env, started with `env`, prints of its environment.
std::string environment_seen_by_child(std::vector<std::string> env) {
  // "-0" ends each entry with a NUL, so a value that contains a newline still reads as one entry.
  auto child = start_child(ChildSpec{.program = "/usr/bin/env", .args = {"-0"}, .env = std::move(env)});
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::string out;
  char buf[4096];
  // Only a zero count, the end of the stream, ends the loop by its condition; a negative one goes
  // into the body, where an interrupted read is tried again.
  for (ssize_t n; (n = ::read(child->stdout_fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Waits after the output is drained, since a child blocked on a full pipe would not exit.
  auto ended = wait_child(child->pidfd.get());
  EXPECT_EQ(ended.code, 0);
  return out;
}

// Compares entire entries: "WITH_EQUALS=a=b" does not match "WITH_EQUALS=a=b=c", as a plain
// substring search would.
bool holds(const std::string& nul_separated, const std::string& entry) {
  std::size_t start = 0;
  while (start < nul_separated.size()) {
    const auto end = nul_separated.find('\0', start);
    const auto stop = end == std::string::npos ? nul_separated.size() : end;
    if (nul_separated.compare(start, stop - start, entry) == 0) return true;
    start = stop + 1;
  }
  return false;
}

struct Var {
  const char* name;
  const char* value;
  bool reaches_child;
};

constexpr Var kVars[] = {
    {"QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours", false},
    {"QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours", false},
    {"QUORREL_SENTRY_DSN", "https://key@reports.invalid/1", false},
    {"QUORREL_SUPABASE_ANON_KEY", "anon-key-of-ours", false},
    // Look-alikes and the user's own settings pass as they are.
    {"QUORREL_UPDATER_SIGNING_KEY_X", "not-ours", true},
    {"quorrel_otlp_ingest_token", "lower-case", true},
    {"QUORREL_API_BASE_URL", "http://127.0.0.1:9", true},
    {"ANTHROPIC_API_KEY", "the-user's-own", true},
    {"EMPTY_VALUE", "", true},
    {"WITH_EQUALS", "a=b=c", true},
};

TEST(ChildEnvironment, EveryProgramSecretIsKeptFromTheChildAndTheRestPasses) {
  test_support::EnvOverride env;
  for (const auto& v : kVars) env.set(v.name, v.value);
  const std::string seen = environment_seen_by_child(inherited_environment());
  for (const auto& v : kVars) {
    const std::string entry = std::string(v.name) + "=" + v.value;
    // Tests both directions at once: a secret that gets through fails, and so does an ordinary
    // variable that is lost.
    EXPECT_EQ(holds(seen, entry), v.reaches_child) << entry;
  }
  for (auto secret : kProgramSecrets) {
    // Looks for the name with any value, and covers a secret added to kProgramSecrets but not to
    // the table above. The "=" keeps the look-alike ending in "_X" from matching.
    EXPECT_EQ(seen.find(std::string(secret) + "="), std::string::npos) << secret;
  }
  EXPECT_TRUE(holds(seen, "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""))) << seen;
}

TEST(ChildEnvironment, DroppedNamesAreLeftOutForTheCallerToSet) {
  test_support::EnvOverride env;
  env.set("DISABLE_AUTO_UPDATE", "false").set("KEPT", "yes");
  auto entries = inherited_environment({"DISABLE_AUTO_UPDATE"});
  // Added only after the old entry was dropped; with both in the list, which one the child uses
  // would be up to the child.
  entries.emplace_back("DISABLE_AUTO_UPDATE=true");
  const std::string seen = environment_seen_by_child(std::move(entries));
  EXPECT_TRUE(holds(seen, "DISABLE_AUTO_UPDATE=true")) << seen;
  EXPECT_FALSE(holds(seen, "DISABLE_AUTO_UPDATE=false")) << seen;
  EXPECT_TRUE(holds(seen, "KEPT=yes")) << seen;
}

TEST(ChildEnvironment, TheBlockIsWhatPosixSpawnHandsOn) {
  test_support::EnvOverride env;
  env.set("QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours").set("KEPT", "yes");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to the pipe's write end. The parent closes its own copy after the spawn, or the
  // read loop below would never reach the end of the stream.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  EnvBlock block(inherited_environment());
  std::string program = "/usr/bin/env", flag = "-0";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv, block.envp()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(holds(seen, "KEPT=yes")) << seen;
  // Searches for the value alone, so it would be found under another name as well.
  EXPECT_EQ(seen.find("signing-key-of-ours"), std::string::npos) << seen;
}

// A child's environment is copied while a test (or the program's start-up)
// changes the environment on another thread: each copy is a whole one, the
// variable that does not change in every copy, never a moved-away entry.
TEST(InheritedEnvironment, ACopyTakenWhileTheEnvironmentChangesIsWhole) {
  test_support::EnvOverride kept;
  kept.set("QUORREL_TEST_STEADY", "steady");
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // The first 64 rounds add names and the later ones replace values: round 130 writes "130" to
    // the name ending in 2. Copies thus meet both kinds of change.
    for (int i = 0; i < 2000; ++i) set_env("QUORREL_TEST_CHURN_" + std::to_string(i % 64), std::to_string(i));
    // Removes the names again so that later tests in this process do not see them.
    for (int i = 0; i < 64; ++i) set_env("QUORREL_TEST_CHURN_" + std::to_string(i), std::nullopt);
    done = true;
  });
  int copies = 0;
  // The second condition ensures at least one copy even if the other thread finishes before the
  // loop starts.
  while (!done || copies == 0) {
    const auto entries = inherited_environment();
    ++copies;
    ASSERT_NE(std::find(entries.begin(), entries.end(), "QUORREL_TEST_STEADY=steady"), entries.end());
  }
  changer.join();
}

}  // namespace
}  // namespace platform::facts
