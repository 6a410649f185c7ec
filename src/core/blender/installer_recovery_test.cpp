#include "src/core/blender/installer_recovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RepoList, ParsesBlocks) {
  const std::string out =
      "user_default:\n"
      "    name: \"User Default\"\n"
      "    directory: \"/cfg/4.2/extensions/user_default\"\n"
      "    source: \"USER\"\n"
      "blender_org:\n"
      "    name: \"extensions.blender.org\"\n"
      "    directory: \"/cfg/4.2/extensions/blender_org\"\n"
      "    url: \"https://extensions.blender.org/api/v1/extensions/\"\n"
      "system:\n"
      "    directory: /usr/share/blender/extensions/system\n"
      "    source: \"SYSTEM\"\n"
      "bad-name:\n"
      "    directory: \"/x\"\n"
      "    source: \"USER\"\n"
      "no_source:\n"
      "    directory: \"/y\"\n"
      "quoted:\n"
      "    name: \"My Repo\"\n"
      "    directory: \"/with blanks/r\"\n"
      "    source: \"USER\"\n"
      "lead:\n"
      "    directory: \"/lead\n"
      "    source: \"USER\"\n";
  auto entries = parse_repo_list(out);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (RepoEntry{"user_default", "User Default", "/cfg/4.2/extensions/user_default", false, false}));
  EXPECT_EQ(entries[1].module, "blender_org");
  EXPECT_TRUE(entries[1].remote);
  EXPECT_TRUE(entries[2].system);
  EXPECT_EQ(entries[3], (RepoEntry{"quoted", "My Repo", "/with blanks/r", false, false}));
  EXPECT_EQ(entries[4].directory, fs::path("\"/lead"));
  EXPECT_TRUE(parse_repo_list("nothing here\n").empty());
}

TEST(RepoList, ChoosesARepository) {
  auto local = [](std::string module, std::string name) {
    return RepoEntry{module, name, "/r/" + module, false, false};
  };
  struct Case {
    const char* name;
    std::vector<RepoEntry> entries;
    std::optional<std::string> module;
    std::string label;
  } cases[] = {
      {"stock first", {local("a", "A"), local("user_default", "User Default")}, "user_default", "user_default"},
      {"remote stock is no candidate",
       {RepoEntry{"user_default", "User Default", "/u", true, false}, local("other", "Other")},
       "other",
       "other_local"},
      {"lower-case name order", {local("z", "Zeta"), local("a", "alpha")}, "a", "other_local"},
      {"equal names keep order", {local("first", "Same"), local("second", "same")}, "first", "other_local"},
      {"system only", {RepoEntry{"system", "", "/s", false, true}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto choice = choose_install_repo(c.entries);
    ASSERT_EQ(choice.has_value(), c.module.has_value()) << c.name;
    if (!choice) continue;
    EXPECT_EQ(choice->module, *c.module) << c.name;
    EXPECT_EQ(choice->label, c.label) << c.name;
  }
}

// Real fake-Blender children under the manual clock: each step waits for a
// gate file, so the clock moves only while a step is provably in flight.
TEST(Recovery, OneSecondLeftBeforeTheRetryExhaustsTheBudget) {
  test_support::TempDir home;
  test_support::EnvOverride env("XDG_CONFIG_HOME", (home / "config").string());
  const fs::path exe = home / "b" / "blender";
  fs::create_directories(exe.parent_path());
  fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path gate = home / "gate";
  nlohmann::json config = {{"version_line", "Blender 4.2.0"},
                           {"gate", gate.string()},
                           {"repos", {{{"module", "blender_org"}, {"name", "Online"}, {"url", "https://x"}}}}};
  std::ofstream(exe.parent_path() / "fake_blender.json") << config.dump();

  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  const auto t0 = clock.now();
  RecoveryArgs args;
  args.executable = exe;
  args.archive_path = home / "none.zip";
  args.shipped_version = "0.2.23";
  args.blender_version = std::pair{4u, 2u};
  args.extensions_root = home / "config/blender/4.2/extensions";
  auto job = async_runtime().spawn(recover_missing_install(std::move(args)));

  // Each wait is for the recovery's own deadline: a task of an earlier case
  // of the program may sleep on the clock too, with an earlier one.
  auto hold_step = [&](std::chrono::milliseconds step_deadline, std::chrono::milliseconds advance) {
    ASSERT_TRUE(clock.wait_for_deadline(t0 + step_deadline, t0 + step_deadline, 60s).has_value());
    clock.advance(advance);
    std::ofstream(gate) << "1";
  };
  hold_step(60s, 59s);           // repo-list
  hold_step(119s, 30500ms);      // repo-add
  hold_step(149500ms, 59500ms);  // repo-list again: 1 s of budget left
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 150s, t0 + 150s, 60s).has_value()) << "the settle pause";
  clock.advance(1s);
  auto report = async_runtime().block_on(job.join());
  ASSERT_TRUE(report && *report);
  const RecoveryReport& r = **report;
  EXPECT_EQ(r.stage, "retry_install");
  EXPECT_EQ(r.choice, "created_default");
  EXPECT_EQ(r.chosen_module, "user_default");
  ASSERT_TRUE(std::holds_alternative<RecoveryFailure>(r.result));
  EXPECT_EQ(std::get<RecoveryFailure>(r.result).text(), "recovery budget of 150s exhausted");
  EXPECT_EQ(r.repo_modules, (std::vector<std::string>{"blender_org", "user_default"}));
}

TEST(Recovery, DirectoryProbe) {
  test_support::TempDir dir;
  EXPECT_EQ(probe_repo_directory(dir / "missing").writable, std::nullopt);
  fs::create_directories(dir / ".quorrel_addon.~temp~1");
  std::ofstream(dir / "quorrel_addon@") << "";
  auto probe = probe_repo_directory(dir.path());
  EXPECT_TRUE(probe.temp_present);
  EXPECT_TRUE(probe.relocated_present);
  EXPECT_EQ(probe.writable, true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "the probe file is gone";
}

}  // namespace
}  // namespace app_lib::core::blender::installer
