/*
 * Runs the setup and forget functions for real against temporary folders, with a shell script in
 * place of the CLI. The coroutines are driven to their end by run_setup and forget_now, which
 * block on the shared runtime. Results are then read back from what was left behind: the script's
 * argument log, config.toml, the package folders and the registry, both in memory and on disk. One
 * test swaps in a manual clock, so its timeout depends on no real delay.
 */
#include "src/core/server/agent_setup.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "src/core/server/comfyui.h"
#include "src/core/server/connections.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::agent_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::ExternalAgentSetupError;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on file before the next
// line runs. The parent folder must exist already, as a failed open is not reported.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A stand-in CLI: logs its argv (one line per run, arguments separated by
// "|"), then behaves as the script says for the remove and add runs.
fs::path recorder(const fs::path& dir, std::string_view remove_body, std::string_view add_body) {
  // The script finds its log through its own path, so each temporary folder has a separate
  // argv.log. It tests "$2" because the first argument is "mcp" and the second is the action. A
  // body that does not exit falls through to the final exit 0.
  const fs::path script = dir / "cli";
  write(script,
        "#!/bin/sh\n"
        "log=\"$(dirname \"$0\")/argv.log\"\n"
        "line=\"\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
        "echo \"$line\" >> \"$log\"\n"
        "if [ \"$2\" = remove ]; then " +
            std::string(remove_body) +
            "; fi\n"
            "if [ \"$2\" = add ]; then " +
            std::string(add_body) +
            "; fi\n"
            "exit 0\n");
  // The child is started directly, not through a shell, so the script needs its execute bit.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::expected<void, ExternalAgentSetupError> run_setup(const fs::path& program, CliLines lines,
                                                       platform::async::Duration limit = kCliSetupLimit) {
  return async_runtime().block_on(run_cli_setup(program, std::move(lines), limit)).value();
}

// Starts with no apps in memory; connections.json lies in the test's folder, where a later load
// can check what was persisted.
std::shared_ptr<connections::ConnectionRegistry> registry_in(const fs::path& dir) {
  return std::make_shared<connections::ConnectionRegistry>(dir / "connections.json", connections::RegistryState{});
}

// The remove body exits 1 on purpose: the add lines in the log prove that its status is ignored.
// Both setups append to one log, which gives four lines in order, and the bars show that the
// header arrives as a single argument.
TEST(AgentSetup, BothCliSetupsRunRemoveThenAddWithTheExactArguments) {
  test_support::TempDir dir;
  const fs::path cli = recorder(dir.path(), "exit 1", "exit 0");
  ASSERT_TRUE(run_setup(cli, claude_code_lines(1337, "T")));
  ASSERT_TRUE(run_setup(cli, grok_lines(1337, "T")));
  EXPECT_EQ(
      read(dir / "argv.log"),
      "|mcp|remove|quorrel|--scope|user\n"
      "|mcp|add|--scope|user|--transport|http|quorrel|http://127.0.0.1:1337/mcp|--header|Authorization: Bearer T\n"
      "|mcp|remove|quorrel|-s|user\n"
      "|mcp|add|quorrel|http://127.0.0.1:1337/mcp|-t|http|-H|Authorization: Bearer T|-s|user\n");
}

TEST(AgentSetup, CliFailuresAndTheSharedTimeLimit) {
  struct Case {
    const char* name;
    std::string_view remove_body;
    std::string_view add_body;
    std::string want;  // "" for success
  };
  // The signal case gives 128 + 9 = 137, a non-zero exit and so a plain failure. The hanging cases
  // use exec, which makes the sleep the very process that must be killed instead of a child of the
  // shell. With remove hanging, add is never reached, yet the code is still the timeout one.
  const Case cases[] = {
      {"remove fails harmlessly", "exit 1", "exit 0", ""},
      {"add exits non-zero", "exit 0", "exit 3", "claude_setup_failed"},
      {"add killed by a signal", "exit 0", "kill -9 $$", "claude_setup_failed"},
      {"add hangs", "exit 0", "exec sleep 600", "claude_setup_timeout"},
      {"remove hangs: the limit covers both runs", "exec sleep 600", "exit 0", "claude_setup_timeout"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path cli = recorder(dir.path(), c.remove_body, c.add_body);
    // A hang is cut short; every other run gets the whole limit.
    const bool hangs = c.want == "claude_setup_timeout";
    // The short limit applies only where a timeout is wanted; giving it to the other cases would
    // let a slow machine turn them into timeouts.
    auto r = run_setup(cli, claude_code_lines(1, "T"), hangs ? platform::async::Duration(300ms) : kCliSetupLimit);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().code;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.want) << c.name;
      EXPECT_EQ(r.error().kind, "failed") << c.name;
    }
  }
  // A program that does not exist must end in the failure code, not the timeout code, and with the
  // prefix of the app whose lines were passed.
  test_support::TempDir dir;
  auto missing = run_setup(dir / "no-such-cli", grok_lines(1, "T"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "grok_setup_failed");
}

TEST(AgentSetup, AbandonedChildIsKilled) {
  test_support::TempDir dir;
  // The pid file appears whole, once the add run is under way.
  const fs::path cli = recorder(dir.path(), "exit 0",
                                "d=\"$(dirname \"$0\")\"; echo $$ > \"$d/pid.part\"; mv \"$d/pid.part\" \"$d/pid\"; "
                                "exec sleep 600");
  // Time stands still until advance() is called, so the 300 ms cannot run out while the script is
  // still starting.
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  const auto limit = clock.now() + 300ms;
  // run_setup blocks its caller, so it needs a thread of its own while this one moves the clock.
  auto pending = std::async(std::launch::async, [&] { return run_setup(cli, claude_code_lines(1, "T"), 300ms); });
  // Both waits must precede the advance. The first makes sure the timeout is already pending at
  // 300 ms; the second makes sure the add run is the one that gets cut off, not the remove run.
  ASSERT_TRUE(clock.wait_for_deadline(limit, limit)) << "the setup waits 300 ms";
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(dir / "pid"); })) << "the add run started";
  clock.advance(300ms);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "claude_setup_timeout");
  const int pid = std::stoi(read(dir / "pid"));
  // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped zombie would still
  // answer, so a failure here shows that the child was both killed and reaped. The exec in the
  // script kept the pid that was written to the file.
  EXPECT_NE(::kill(pid, 0), 0) << "the hanging add run is gone, reaped";
}

TEST(AgentSetup, RarurSetupWritesOurEntryOwnerOnlyAndMarksTheApp) {
  test_support::TempDir dir;
  // Two levels are missing, so setup has to create the parent as well as the home itself.
  const fs::path home = dir / "missing" / "rarur";
  auto registry = registry_in(dir.path());
  const commands::SetupContext ctx{.data_folder = dir.path(), .token = "T", .port = 1337};

  ASSERT_TRUE(setup_rarur(ctx, home, *registry));
  EXPECT_EQ(read(home / "config.toml"),
            "[mcp_servers.\"quorrel\"]\nurl = \"http://127.0.0.1:1337/mcp\"\n"
            "http_headers = { Authorization = \"Bearer T\" }\n");
  ASSERT_EQ(registry->snapshot().size(), 1u);
  EXPECT_TRUE(registry->snapshot()[0].configured_at_ms);

  // The second round starts from a user's own file with wider permissions: its content must stay
  // in front, with a blank line before the entry, and the mode must shrink from 0644 to 0600.
  write(home / "config.toml", "model = \"m\"\n");
  fs::permissions(home / "config.toml", fs::perms(0644));
  ASSERT_TRUE(setup_rarur(ctx, home, *registry));
  EXPECT_EQ(fs::status(home / "config.toml").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(read(home / "config.toml").starts_with("model = \"m\"\n\n[mcp_servers.\"quorrel\"]"));

  // TOML closes an inline table where it is defined, so a separate [mcp_servers."quorrel"] section
  // cannot be added to it. Setup must report a failure and leave every byte as it was.
  const std::string inline_table = "mcp_servers = { a = { url = \"x\" } }\n";
  write(home / "config.toml", inline_table);
  auto failed = setup_rarur(ctx, home, *registry);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "rarur_config_write_failed");
  EXPECT_EQ(read(home / "config.toml"), inline_table);

  auto no_home = setup_rarur(ctx, std::nullopt, *registry);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().code, "rarur_home_unavailable");
}

std::expected<void, ExternalAgentSetupError> forget_now(std::string app, ForgetPlace place,
                                                        std::shared_ptr<connections::ConnectionRegistry> registry) {
  return async_runtime().block_on(forget(std::move(app), std::move(place), std::move(registry))).value();
}

// Puts the record straight into memory without persisting it, so the file on disk comes from the
// code under test. The time of 1 merely marks the app as configured.
void record(connections::ConnectionRegistry& registry, std::string app, std::optional<std::string> install_path = {}) {
  auto locked = registry.lock();
  auto c = connections::AppConnection::make(app);
  c.install_path = std::move(install_path);
  c.configured_at_ms = 1;
  locked.state.apps[app] = c;
}

TEST(AgentSetup, ForgetRemovesWhatSetupLeftAndDropsTheRecord) {
  test_support::TempDir dir;
  test_support::EnvOverride env("PATH", (dir / "bin").string());  // no Claude Code or Grok to run
  env.set("HOME", (dir / "home").string());
  auto registry = registry_in(dir.path());
  const fs::path nodes = dir / "ComfyUI" / "custom_nodes";
  // One folder of each kind: the package, a leftover beside it, and an unrelated neighbour that
  // has to survive.
  fs::create_directories(nodes / "ComfyUI-Quorrel");
  fs::create_directories(nodes / "ComfyUI-Quorrel.tmp-99999");
  fs::create_directories(nodes / "Other");
  fs::create_directories(dir / "data" / "claude-desktop");
  write(dir / "data" / "claude-desktop" / "quorrel.mcpb", "zip");
  const fs::path rarur = dir / "rarur";
  fs::create_directories(rarur);
  write(rarur / "config.toml", "a = 1\n");

  record(*registry, "comfyui", (nodes / "ComfyUI-Quorrel").string());
  record(*registry, "claudeDesktop");
  record(*registry, "rarur");
  record(*registry, "claudeCode");
  record(*registry, "cursor");
  const ForgetPlace place{.data_folder = dir / "data", .rarur_home = rarur};

  // Replacing a file atomically gives it a new inode, so comparing inodes before and after reveals
  // a rewrite even when the text is identical.
  struct stat before {};
  ::stat((rarur / "config.toml").c_str(), &before);
  // "cursor" has no cleanup branch of its own, so it covers the path where only the record is
  // dropped.
  for (const char* app : {"comfyui", "claudeDesktop", "rarur", "claudeCode", "cursor"}) {
    auto r = forget_now(app, place, registry);
    EXPECT_TRUE(r) << app << ": " << r.error().code;
  }
  EXPECT_TRUE(registry->snapshot().empty());
  EXPECT_FALSE(fs::exists(nodes / "ComfyUI-Quorrel"));
  EXPECT_FALSE(fs::exists(nodes / "ComfyUI-Quorrel.tmp-99999"));
  EXPECT_TRUE(fs::exists(nodes / "Other"));
  EXPECT_FALSE(fs::exists(dir / "data" / "claude-desktop" / "quorrel.mcpb"));
  struct stat after {};
  ::stat((rarur / "config.toml").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "no entry: the file is not rewritten";
  // Loading a fresh registry from the file checks that the removals were persisted and not just
  // made in memory.
  EXPECT_TRUE(connections::ConnectionRegistry::load(dir / "connections.json", {})->snapshot().empty());
}

TEST(AgentSetup, ForgetRefusesWhatIsNotOurs) {
  test_support::TempDir dir;
  auto registry = registry_in(dir.path());
  fs::create_directories(dir / "Precious");
  write(dir / "Precious" / "work.txt", "keep");
  // The recorded path exists but has the wrong folder name, so the refusal must come from the name
  // check, before anything is deleted.
  record(*registry, "comfyui", (dir / "Precious").string());
  const ForgetPlace place{.data_folder = dir.path(), .rarur_home = dir / "rarur"};

  auto refused = forget_now("comfyui", place, registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "comfyui_remove_failed");
  EXPECT_EQ(read(dir / "Precious" / "work.txt"), "keep");
  EXPECT_EQ(registry->snapshot().size(), 1u) << "the record stays so the person can retry";

  // An unsupported name is turned away by the validation at the top of forget, so neither files
  // nor records are looked at.
  auto other = forget_now("other", place, registry);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "unsupported_app");
}

// The record goes only once the registry file without it is written: a
// failed write leaves it listed, and the file as it was.
TEST(AgentSetup, AForgetWhoseRegistryWriteFailsKeepsTheRecord) {
  test_support::TempDir dir;
  const fs::path file = dir / "registry" / "connections.json";
  auto registry = std::make_shared<connections::ConnectionRegistry>(file, connections::RegistryState{});
  ASSERT_TRUE(registry->mark_configured("cursor"));
  const std::string written = read(file);
  // A plain file now stands where the registry's folder was, so a write below that path fails even
  // for a user whom permissions would not stop. The moved copy keeps the old content for the last
  // check.
  fs::rename(dir / "registry", dir / "registry-moved");
  write(dir / "registry", "a file where the folder was");

  auto r = forget_now("cursor", ForgetPlace{.data_folder = dir.path(), .rarur_home = dir / "rarur"}, registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "connection_state_unavailable");
  ASSERT_EQ(registry->snapshot().size(), 1u);
  EXPECT_EQ(registry->snapshot()[0].app, "cursor");
  EXPECT_EQ(read(dir / "registry-moved" / "connections.json"), written);
}

TEST(AgentSetup, ForgetAllRemovesInstalledFilesAndTheRarurEntry) {
  test_support::TempDir dir;
  // forget_all_connections is given only the registry, so the Rarur home has to reach it through
  // the environment.
  test_support::EnvOverride env("RARUR_HOME", (dir / "rarur").string());
  auto registry = registry_in(dir.path());
  const fs::path package = dir / "custom_nodes" / "ComfyUI-Quorrel";
  fs::create_directories(package);
  record(*registry, "comfyui", package.string());
  fs::create_directories(dir / "rarur");
  write(dir / "rarur" / "config.toml",
        "x = 1\n\n[mcp_servers.\"quorrel\"]\nurl = \"u\"\nhttp_headers = { Authorization = \"Bearer T\" }\n");

  ASSERT_TRUE(commands::forget_all_connections(*registry));
  EXPECT_FALSE(fs::exists(package));
  EXPECT_TRUE(registry->snapshot().empty());
  // Rarur has no record here, yet its entry goes all the same, along with the blank line that set
  // it apart.
  EXPECT_EQ(read(dir / "rarur" / "config.toml"), "x = 1\n");
}

}  // namespace
}  // namespace app_lib::core::server::agent_setup
