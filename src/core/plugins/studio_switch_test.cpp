#include "src/core/plugins/studio_switch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "tests/support/env_override.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::studio_switch {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
void script(const fs::path& p, const std::string& body) {
  write(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// The settings folder lies in the home folder of $HOME, else of the account.
TEST(StudioSettingsHome, HomeElseTheAccountsFolder) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path account = pw->pw_dir;
  struct Row {
    std::optional<std::string> home;
    fs::path want;
  };
  const std::vector<Row> rows = {{"/home/someone", "/home/someone"}, {"", account}, {std::nullopt, account}};
  for (const auto& row : rows) {
    test_support::EnvOverride env("HOME", row.home);
    const StudioSettings settings = studio_settings();
    ASSERT_TRUE(settings.home) << row.home.value_or("(unset)");
    EXPECT_EQ(*settings.home, row.want) << row.home.value_or("(unset)");
  }
}

TEST(StudioReaders, ProcessAndOpenFileLines) {
  struct PsCase {
    const char* output;
    std::optional<std::uint32_t> pid;
  } ps[] = {
      {"  1 /sbin/launchd\n 512 /Applications/RobloxStudio.app/Contents/MacOS/RobloxStudio\n", 512},
      {"77 RobloxStudio\n88 RobloxStudio\n", 77},
      {"12 /x/RobloxStudioBeta\n13 /x/RobloxStudio/helper\n", std::nullopt},
      {"x12 RobloxStudio\n-1 RobloxStudio\n99999999999 RobloxStudio\n", std::nullopt},
      {"42\n42 \t \n", std::nullopt},
      {"\t 9\t/Apps/RobloxStudio  \r\n", 9},
  };
  for (const auto& c : ps) EXPECT_EQ(studio_pid_in_ps_output(c.output), c.pid) << c.output;

  struct LsofCase {
    const char* output;
    std::optional<std::string> place;
  } lsof[] = {
      {"p42\nfcwd\nn/Users/u\nn/Users/u/Game.rbxlx\n", "/Users/u/Game.rbxlx"},
      {"n/Users/u/AutoSaves/Game.rbxl\nn/Users/u/Other.rbxl\n", "/Users/u/Other.rbxl"},
      {"n/Users/u/AutoSaves/Game.rbxl\n", std::nullopt},
      {"n/Users/u/Game.RBXL\nn/Users/u/Game.rbxlx.bak\nx/Users/u/Game.rbxl\n", std::nullopt},
  };
  for (const auto& c : lsof) EXPECT_EQ(place_in_lsof_output(c.output), c.place) << c.output;

  for (const char* good : {"0.json", "1234567.json"}) EXPECT_TRUE(is_settings_file_name(good)) << good;
  for (const char* bad : {"12.JSON", "abc.json", "1a.json", ".json", "12.json.tmp-4", "12", "١٢.json"}) {
    EXPECT_FALSE(is_settings_file_name(bad)) << bad;
  }
}

class StudioSwitch : public ::testing::Test {
 protected:
  void SetUp() override { reset_studio_memos_for_tests(); }
  void TearDown() override { reset_studio_memos_for_tests(); }
  fs::path folder() const { return home_.path() / "Library" / "Roblox" / "AssistantSettings"; }
  StudioSwitchReport run(std::optional<std::uint32_t> studio = std::nullopt) {
    StudioSettings s;
    s.home = home_.path();
    return ensure_studio_mcp_switch_report_with(s, [studio] { return studio; });
  }
  test_support::TempDir home_;
};

TEST_F(StudioSwitch, RewritesSortedWithFourSpacesAndNoFinalNewline) {
  write(folder() / "123.json", R"({"b": 1, "a": {"y": 2, "x": 1}, "mcp-server": false})");
  write(folder() / "456.json", R"({"mcp-server": {"enabled": true, "port": 7}})");
  write(folder() / "12.JSON", R"({"b": 1})");
  write(folder() / "abc.json", R"({"b": 1})");
  auto report = run();
  EXPECT_EQ(report.outcome, StudioSwitchOutcome::Enabled);
  EXPECT_FALSE(report.studio_running);
  EXPECT_FALSE(report.restart_pending);
  EXPECT_EQ(read_all(folder() / "123.json"),
            "{\n    \"a\": {\n        \"x\": 1,\n        \"y\": 2\n    },\n    \"b\": 1,\n    \"mcp-server\": {\n"
            "        \"enabled\": true\n    }\n}");
  EXPECT_EQ(read_all(folder() / "456.json"), R"({"mcp-server": {"enabled": true, "port": 7}})");
  EXPECT_EQ(read_all(folder() / "12.JSON"), R"({"b": 1})");
  EXPECT_EQ(read_all(folder() / "abc.json"), R"({"b": 1})");
  EXPECT_EQ(switched_settings_text(R"({"mcp-server": {"port": 7, "enabled": "yes"}})"),
            "{\n    \"mcp-server\": {\n        \"enabled\": true,\n        \"port\": 7\n    }\n}");
  EXPECT_EQ(run().outcome, StudioSwitchOutcome::Unchanged);
}

// A FIFO another program left beside a settings file, at the name a write
// through "<name>.tmp-<pid>" would take, holds up no rewrite and stays.
TEST_F(StudioSwitch, AFifoBesideTheSettingsHoldsUpNoRewrite) {
  write(folder() / "123.json", R"({"mcp-server": false})");
  const fs::path fifo = folder() / ("123.json.tmp-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run().outcome, StudioSwitchOutcome::Enabled);
  EXPECT_EQ(read_all(folder() / "123.json"), "{\n    \"mcp-server\": {\n        \"enabled\": true\n    }\n}");
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"123.json", fifo.filename().string()})) << "no sibling left behind";
}

TEST_F(StudioSwitch, OutcomesWithoutAChange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // none: no settings folder at all
    StudioSwitchOutcome outcome;
  } cases[] = {
      {"no_folder", {}, StudioSwitchOutcome::NoSettings},
      {"only_other_names", {{"12.JSON", "{}"}, {"ab.json", "{}"}}, StudioSwitchOutcome::NoSettings},
      {"already_on", {{"7.json", R"({"mcp-server": {"enabled": true}})"}}, StudioSwitchOutcome::Unchanged},
      {"not_json", {{"7.json", "{nope"}}, StudioSwitchOutcome::Unchanged},
      {"array", {{"7.json", "[1]"}}, StudioSwitchOutcome::Unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "Library");
    for (const auto& [name, text] : c.files) write(folder() / name, text);
    EXPECT_EQ(run().outcome, c.outcome);
    for (const auto& [name, text] : c.files) EXPECT_EQ(read_all(folder() / name), text);
  }
  {
    // A folder at a settings file's name is a settings file that cannot be read.
    SCOPED_TRACE("folder_at_the_name");
    fs::remove_all(home_.path() / "Library");
    fs::create_directories(folder() / "8.json");
    EXPECT_EQ(run().outcome, StudioSwitchOutcome::Unchanged);
    EXPECT_TRUE(fs::is_directory(folder() / "8.json"));
  }
  StudioSettings homeless;
  EXPECT_EQ(ensure_studio_mcp_switch_report_with(homeless, [] { return std::optional<std::uint32_t>(5); }).outcome,
            StudioSwitchOutcome::NoSettings);
}

TEST_F(StudioSwitch, AFailedWriteLeavesTheFileAndNoTemporary) {
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  const std::string text = R"({"mcp-server": false})";
  write(folder() / "9.json", text);
  write(folder() / "10.json", text);
  // Run as another account in a shared folder of root's that keeps each
  // file's own (sticky): the replacement of root's 9.json fails, that of
  // the account's own 10.json does not.
  ASSERT_TRUE(test_support::give_to_other_user(home_.path()));
  ASSERT_EQ(::lchown(folder().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 01777), 0);
  ASSERT_EQ(::lchown((folder() / "9.json").c_str(), 0, 0), 0);
  auto outcome = test_support::run_as_other_user([&] { return std::to_string(static_cast<int>(run().outcome)); });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::to_string(static_cast<int>(StudioSwitchOutcome::Failed)));
  EXPECT_EQ(read_all(folder() / "9.json"), text);
  EXPECT_NE(read_all(folder() / "10.json"), text);  // the other file still goes on
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"10.json", "9.json"})) << "no temporary left behind";
}

TEST_F(StudioSwitch, RestartPendingFollowsTheStudioThatRanAtTheSwitch) {
  write(folder() / "1.json", "{}");
  auto first = run(41);
  EXPECT_EQ(first.outcome, StudioSwitchOutcome::Enabled);
  EXPECT_TRUE(first.studio_running);
  EXPECT_TRUE(first.restart_pending);
  auto again = run(41);
  EXPECT_EQ(again.outcome, StudioSwitchOutcome::Unchanged);
  EXPECT_TRUE(again.restart_pending);
  EXPECT_FALSE(run(std::nullopt).restart_pending);
  EXPECT_FALSE(run(41).restart_pending);  // forgotten once that Studio was gone
  write(folder() / "2.json", "{}");
  EXPECT_TRUE(run(41).restart_pending);
  EXPECT_FALSE(run(42).restart_pending);  // another Studio process started since
}

// Fake tools driven by files in one folder: "ps.txt" is the process list,
// "quit-fails", "stays" and "open-fails" script the quit and the launch.
class StudioRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_studio_memos_for_tests();
    const std::string d = tools_.path().string();
    script(tools_ / "ps", "echo ps >> '" + d + "/calls'\ncat '" + d + "/ps.txt'\n");
    script(tools_ / "lsof", "echo \"$@\" >> '" + d + "/lsof.args'\ncat '" + d + "/lsof.txt'\n");
    script(tools_ / "osascript", "echo \"$@\" >> '" + d + "/osascript.args'\n[ -f '" + d +
                                     "/quit-fails' ] && exit 1\n[ -f '" + d + "/stays' ] || : > '" + d +
                                     "/ps.txt'\nexit 0\n");
    script(tools_ / "open", "echo \"$@\" >> '" + d + "/open.args'\n[ -f '" + d + "/open-fails' ] && exit 1\necho '77 " +
                                (apps() / "RobloxStudio.app/Contents/MacOS/RobloxStudio").string() + "' > '" + d +
                                "/ps.txt'\nexit 0\n");
    write(tools_ / "ps.txt", "");
    write(tools_ / "lsof.txt", "");
  }
  void TearDown() override { reset_studio_memos_for_tests(); }
  fs::path apps() const { return home_.path() / "Applications"; }
  StudioSettings settings() const {
    return StudioSettings{.home = home_.path(),
                          .applications_dir = apps(),
                          .ps = tools_ / "ps",
                          .lsof = tools_ / "lsof",
                          .osascript = tools_ / "osascript",
                          .open = tools_ / "open"};
  }
  void studio_runs() { write(tools_ / "ps.txt", "  1 /sbin/init\n42 " + apps().string() + "/R.app/RobloxStudio\n"); }
  void flag(const char* name) { write(tools_ / name, ""); }
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    std::istringstream in(read_all(tools_ / name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Runs the restart on the manual clock, moving it to each of its polls'
  // deadlines; `waited` is the clock time that passed. Every poll of the
  // restart is half a second; a task of an earlier case of the program may
  // sleep on the clock too.
  RestartStudioOutcome restart() {
    pa::ManualClock clock;
    pa::ClockOverride use(clock);
    const auto start = clock.now();
    auto task = async_runtime().spawn(restart_roblox_studio(settings()));
    while (!task.is_finished()) {
      const auto poll = clock.now() + 500ms;
      if (!clock.wait_for_deadline(poll, poll, 20ms)) continue;
      clock.advance(poll - clock.now());
    }
    waited = clock.now() - start;
    auto r = async_runtime().block_on(task.join());
    EXPECT_TRUE(r.has_value() && r->has_value());
    return (r && *r) ? **r : RestartStudioOutcome{};
  }

  test_support::TempDir home_;
  test_support::TempDir tools_;
  pa::Duration waited{};
};

TEST_F(StudioRestart, RelaunchesWithTheOpenPlace) {
  studio_runs();
  const fs::path place = home_ / "Places" / "My Game.rbxlx";
  write(place, "<roblox/>");
  write(tools_ / "lsof.txt", "p42\nfcwd\nn" + home_.path().string() + "\nn" + place.string() + "\n");
  EXPECT_EQ(restart(), (RestartStudioOutcome{.kind = RestartKind::Relaunched, .reopened_place = true}));
  EXPECT_EQ(lines("lsof.args"), std::vector<std::string>{"-p 42 -Fn"});
  EXPECT_EQ(lines("osascript.args"),
            std::vector<std::string>{"-e tell application id \"com.roblox.RobloxStudio\" to quit"});
  EXPECT_EQ(lines("open.args"),
            std::vector<std::string>{"-a " + (apps() / "RobloxStudio.app").string() + " " + place.string()});
  EXPECT_EQ(waited, 1s);  // one poll until it quit, one until it ran again
  write(tools_ / "lsof.txt", "p77\n");
  EXPECT_EQ(restart().to_json(), (json{{"kind", "relaunched"}, {"reopened_place", false}}));
}

TEST_F(StudioRestart, Outcomes) {
  struct Case {
    const char* name;
    bool running;
    std::vector<const char*> flags;
    std::string lsof;
    json answer;
    std::size_t opens;
    pa::Duration waited;
  } cases[] = {
      {"not_running", false, {}, "", json{{"kind", "not_running"}}, 1, 500ms},
      {"launch_failed", false, {"open-fails"}, "", json{{"kind", "launch_failed"}}, 3, 0s},
      {"quit_refused", true, {"quit-fails"}, "", json{{"kind", "still_running"}}, 0, 0s},
      {"never_quits", true, {"stays"}, "", json{{"kind", "still_running"}}, 0, 25s},
      {"autosave_only",
       true,
       {},
       "n/u/AutoSaves/Game.rbxlx\n",
       json{{"kind", "relaunched"}, {"reopened_place", false}},
       1,
       1s},
      {"place_file_missing",
       true,
       {},
       "n/nowhere/Game.rbxl\n",
       json{{"kind", "relaunched"}, {"reopened_place", false}},
       1,
       1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"open-fails", "quit-fails", "stays", "open.args"}) fs::remove(tools_ / f);
    write(tools_ / "ps.txt", "");
    if (c.running) studio_runs();
    for (const char* f : c.flags) flag(f);
    write(tools_ / "lsof.txt", c.lsof);
    EXPECT_EQ(restart().to_json(), c.answer);
    EXPECT_EQ(lines("open.args").size(), c.opens);
    if (c.opens == 1) {
      EXPECT_EQ(lines("open.args")[0], "-a " + (apps() / "RobloxStudio.app").string());
    }
    EXPECT_EQ(waited, c.waited);
  }
}

TEST_F(StudioRestart, ALaunchThatNeverShowsUpGivesUpAfterThreeAttemptsOfTwentySeconds) {
  const std::string d = tools_.path().string();
  script(tools_ / "open", "echo \"$@\" >> '" + d + "/open.args'\necho open >> '" + d + "/calls'\nexit 0\n");
  EXPECT_EQ(restart().kind, RestartKind::LaunchFailed);
  EXPECT_EQ(lines("open.args").size(), 3u);
  // Each attempt looks for the process every half second for 20 s: 40 looks
  // after each launch. They are counted rather than timed on the clock, which
  // a time limit of an earlier case's request may also move.
  std::vector<std::string> calls = lines("calls");
  calls.erase(calls.begin(), std::find(calls.begin(), calls.end(), "open"));
  std::vector<std::string> expected;
  for (int attempt = 0; attempt < 3; ++attempt) {
    expected.push_back("open");
    expected.insert(expected.end(), 40, "ps");
  }
  EXPECT_EQ(calls, expected);
  EXPECT_GE(waited, 60s);
}

}  // namespace
}  // namespace app_lib::core::plugins::studio_switch
