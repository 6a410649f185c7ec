#include "src/core/game_engines/running.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::game_engines {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using namespace std::chrono_literals;

TEST(GameEngines, RecognisesProcessNames) {
  const struct {
    const char* name;
    std::optional<Tool> tool;
  } cases[] = {
      {"Unity", Tool::unity},
      {"Unity.EXE", Tool::unity},
      {"Unity Hub", Tool::unity_hub},
      {"unityhub", Tool::unity_hub},
      {"UnrealEditor", Tool::unreal},
      {"UE4Editor.exe", Tool::unreal},
      {"Godot_v4.2-stable", Tool::godot},
      {"RobloxStudioBeta", Tool::roblox_studio},
      {"Adobe Substance 3D Painter", Tool::substance_painter},
      {"maya.bin", Tool::maya},
      {"3dsmax", Tool::max_3ds},
      {"Toolbag", Tool::marmoset_toolbag},
      {"ZBrush 2024", Tool::zbrush},
      {"happrentice", Tool::houdini},
      {"RizomUV", Tool::rizomuv},
      {"UnityCrashHandler64", std::nullopt},
      {"blender", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recognise(c.name), c.tool) << c.name;
}

TEST(GameEngines, ProjectOfACommandLine) {
  using Args = std::vector<std::string>;
  const struct {
    const char* name;
    Tool tool;
    Args args;
    std::optional<fs::path> project;
  } cases[] = {
      {"unity flag", Tool::unity, {"/u/Unity", "-batchmode", "-projectPath", "/Users/u/Game"}, "/Users/u/Game"},
      {"unity flag any case", Tool::unity, {"/u/Unity", "-PROJECTPATH", "/p"}, "/p"},
      {"unity flag last", Tool::unity, {"/u/Unity", "-projectPath"}, std::nullopt},
      {"unity relative", Tool::unity, {"/u/Unity", "-projectPath", "Game"}, std::nullopt},
      {"unreal uproject", Tool::unreal, {"/e/UnrealEditor", "/Users/u/Game/Game.uproject"}, "/Users/u/Game"},
      {"unreal bare name", Tool::unreal, {"/e/UnrealEditor", "Game.uproject"}, std::nullopt},
      {"unreal at the root", Tool::unreal, {"/e/UnrealEditor", "/Game.UPROJECT"}, "/"},
      {"godot path wins", Tool::godot, {"/g/Godot", "--path", "/p", "/q/project.godot"}, "/p"},
      {"godot project file", Tool::godot, {"/g/Godot", "/p/project.godot"}, "/p"},
      {"maya never", Tool::maya, {"/m/maya", "-projectPath", "/p"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(project_of(c.tool, c.args), c.project) << c.name;
}

// Copies of a sleeping helper under the engines' names, started with project
// arguments, as this user's processes.
class RunningChildren : public ::testing::Test {
 protected:
  ~RunningChildren() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(const std::string& name, std::vector<std::string> args) {
    const fs::path exe = dir / name;
    if (!fs::exists(exe)) {
      fs::copy_file(QUORREL_ENGINE_SLEEPER_PATH, exe);
      fs::permissions(exe, fs::perms::owner_all);
    }
    args.insert(args.begin(), exe.string());
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    children.push_back(pid);
    // Running as itself once its executable is the copy and its arguments
    // are in place: the kernel names the new executable before it has copied
    // the arguments, so for a moment the command line reads empty.
    std::string command_line;
    for (const auto& a : args) command_line += a + '\0';
    EXPECT_TRUE(test_support::eventually([&] {
      const fs::path dir = fs::path("/proc") / std::to_string(pid);
      std::error_code ec;
      if (fs::read_symlink(dir / "exe", ec) != exe) return false;
      std::ifstream in(dir / "cmdline", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {}) == command_line;
    }));
    return pid;
  }
  test_support::TempDir dir;
  std::vector<pid_t> children;
};

TEST_F(RunningChildren, ScanFindsTheEnginesAndTheirProjects) {
  start("Unity", {"-projectPath", "/work/unity-game"});
  start("UnrealEditor", {"/work/unreal-game/Game.uproject"});
  start("UnrealEditor", {"/work/unreal-game/Game.uproject", "-log"});
  start("Godot_v4.2-stable", {"--path", "/work/godot-game"});
  const Running found = scan_running();
  for (Tool t : {Tool::unity, Tool::unreal, Tool::godot}) EXPECT_TRUE(found.has(t)) << key(t);
  auto count = [&](Tool tool, const fs::path& p) {
    return std::count(found.projects.begin(), found.projects.end(), std::pair{tool, p});
  };
  EXPECT_EQ(count(Tool::unity, "/work/unity-game"), 1);
  EXPECT_EQ(count(Tool::unreal, "/work/unreal-game"), 1);  // two processes, one project
  EXPECT_EQ(count(Tool::godot, "/work/godot-game"), 1);
}

class RunningCache : public ::testing::Test {
 protected:
  RunningCache() : use(clock) {
    testing::reset(dir.path());
    fakes::ReportRecorder::get().clear();
  }
  ~RunningCache() override { testing::reset(); }
  test_support::TempDir dir;  // an empty process table
  async::ManualClock clock;
  async::ClockOverride use;
};

TEST_F(RunningCache, FreshForLessThanSixtyWholeSeconds) {
  EXPECT_FALSE(cached());
  auto first = async_runtime().block_on(running());
  ASSERT_TRUE(first);
  EXPECT_TRUE(cached()->fresh);
  clock.advance(59900ms);
  EXPECT_TRUE(cached()->fresh);
  auto again = async_runtime().block_on(running());
  EXPECT_EQ(testing::scans(), 1u);
  clock.advance(100ms);
  ASSERT_TRUE(cached());
  EXPECT_FALSE(cached()->fresh);  // stale, still returned
  auto third = async_runtime().block_on(running());
  EXPECT_EQ(testing::scans(), 2u);
}

TEST_F(RunningCache, TwoRefreshProtocolCallersStartOneRefresh) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  testing::set_scan_gate([opened] { opened.wait(); });
  EXPECT_FALSE(cached_with_refresh());
  EXPECT_FALSE(cached_with_refresh());  // the first refresh is still under way
  open.set_value();
  ASSERT_TRUE(test_support::eventually([] { return cached().has_value(); }));
  EXPECT_EQ(testing::scans(), 1u);
  // Once it ended, a stale cache starts the next one.
  clock.advance(60s);
  ASSERT_TRUE(test_support::eventually([] {
    auto c = cached_with_refresh();
    return c && c->fresh;
  }));
  EXPECT_EQ(testing::scans(), 2u);
}

TEST_F(RunningCache, ReportOnceLogsAndReportsACodeOnce) {
  report_once("exports_not_a_list");
  report_once("exports_not_a_list");
  auto& recorder = fakes::ReportRecorder::get();
  EXPECT_EQ(recorder.count("game_telemetry", "exports_not_a_list"), 1u);
  EXPECT_EQ(recorder.log_count("[game_telemetry] exports_not_a_list"), 1u);
}

TEST(GameEngines, UprojectInTakesAFileOnly) {
  test_support::TempDir dir;
  fs::create_directories(dir / "x.uproject");
  std::ofstream(dir / "notes.txt") << "x";
  EXPECT_FALSE(uproject_in(dir.path()));
  std::ofstream(dir / "Game.UPROJECT") << "{}";
  EXPECT_EQ(uproject_in(dir.path()), dir / "Game.UPROJECT");
  EXPECT_FALSE(uproject_in(dir / "missing"));
}

}  // namespace
}  // namespace app_lib::core::game_engines
