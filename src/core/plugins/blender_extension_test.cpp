/*
 * Runs the Blender step against a shell script that plays Blender, inside a temporary directory
 * that XDG_CONFIG_HOME also points into. What the step did is read back from files the script
 * leaves, from the returned result and from the shared report recorder. The list of running
 * processes is a string held by the fixture, and the time limit runs on a manual clock, so no test
 * waits out the real 300 seconds. The cases call the install directly with a known version, except
 * the lock test, which goes through the default step to cover finding Blender and the guard.
 */
#include "src/core/plugins/blender_extension.h"

#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "platform/facts/small_file.h"
#include "src/core/blender/process.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::installer {
namespace {

namespace fs = std::filesystem;
namespace process = core::blender::process;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Blender 4.2 of the test's own: a script that records its arguments and
// then does what the case asks; the extension it installs lands where
// Blender 4.2 keeps the user's extensions.
class BlenderStep : public ::testing::Test {
 protected:
  // The recorder and the process hooks outlive a single test, so both are cleared first. The
  // source reads `running_` at each call, which lets a test change the list after this has run.
  void SetUp() override {
    fakes::ReportRecorder::get().clear();
    process::testing::reset();
    process::testing::set_process_list_source([this]() -> std::optional<std::string> { return running_; });
  }
  // The installed source captures this fixture, so it has to be taken out before the fixture is
  // destroyed.
  void TearDown() override {
    process::testing::set_process_list_source(nullptr);
    process::testing::reset();
  }

  // The "4.2" folder has to match the version that `blender` reports, or the disk check would look
  // elsewhere.
  fs::path manifest() const {
    return dir_ / "config" / "blender" / "4.2" / "extensions" / "repo" / "tool" / "blender_manifest.toml";
  }

  // The script records its arguments first, so even a case that gets killed leaves proof that it
  // ran. The stream is a temporary and closes at the end of its statement; Linux refuses to
  // execute a file that is still open for writing. Passing a version spares the step a version
  // probe, which would run the script once more.
  core::blender::locator::BlenderInstall blender(const std::string& then) {
    const fs::path script = dir_ / "blender";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << (dir_ / "args").string() << "'\n"
                          << "install() { mkdir -p '" << manifest().parent_path().string() << "' && : > '"
                          << manifest().string() << "'; }\n"
                          << then << "\n";
    ::chmod(script.c_str(), 0755);
    return {.path = script, .version = std::pair{4u, 2u}};
  }

  std::expected<void, std::string> run(core::blender::locator::BlenderInstall install) {
    return *async_runtime().block_on(install_extension_with({.repo = "extensions", .id = "tool"}, "roblox", install));
  }

  bool ran() const { return fs::exists(dir_ / "args"); }

  // Declared before `env_`, whose initializer uses it: members are initialised in declaration
  // order.
  test_support::TempDir dir_;
  test_support::EnvOverride env_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  std::optional<std::string> running_ = std::string();  // no Blender open
};

TEST_F(BlenderStep, OutcomesOfBlendersInstallCommand) {
  struct Case {
    const char* name;
    bool installed_before;
    std::string then;  // the script's behaviour
    std::optional<std::string> error;
    const char* capture;  // the warning or error code sent ("" none)
  };
  const Case cases[] = {
      {"already installed: Blender is not run", true, "exit 0", std::nullopt, ""},
      {"installed", false, "install; exit 0", std::nullopt, ""},
      {"non-zero exit, extension absent", false, "echo 'Error: repository unreachable' >&2; exit 3",
       "Extension install failed (exit 3): Error: repository unreachable", "nonzero_exit"},
      {"non-zero exit, extension present", false, "install; exit 3", std::nullopt,
       "remote_install_exit_nonzero_but_present"},
      {"killed by a signal", false, "echo 'Segmentation fault' >&2; kill -KILL $$",
       "Extension install failed (exit none): Segmentation fault", "nonzero_exit"},
  };
  // The cases share one fixture, so each removes the config folder, the argument record and the
  // reports of the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    fs::remove(dir_ / "args");
    fakes::ReportRecorder::get().clear();
    if (c.installed_before) {
      fs::create_directories(manifest().parent_path());
      // An empty manifest is enough, because the step goes by the file being present.
      std::ofstream(manifest()) << "";
    }
    auto r = run(blender(c.then));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    // The script must have run exactly when the extension was not there beforehand.
    EXPECT_EQ(ran(), !c.installed_before);
    if (ran()) {
      EXPECT_EQ(read(dir_ / "args"), "--online-mode --command extension install -s -e extensions.tool\n");
    }
    if (c.installed_before) {
      EXPECT_EQ(fakes::ReportRecorder::get().log_count("remote extension tool already installed; skipping"), 1u);
    }
    if (*c.capture) {
      const auto& rec = fakes::ReportRecorder::get();
      EXPECT_EQ(rec.count("blender_extension_install", c.capture), 1u) << c.capture;
    }
  }
}

TEST_F(BlenderStep, TheInstallCommandIsEndedAtItsLimit) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use{clock};
  // `exec` turns the script's own process into the sleep, so ending that process leaves no child
  // behind.
  auto install = blender("exec sleep 600");
  auto running = async_runtime().spawn(install_extension_with({.repo = "extensions", .id = "tool"}, "roblox", install));
  // The clock may move only once the limit's sleeper is registered; moved earlier, the limit would
  // be counted from the later time and not be reached.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // At 299 seconds the sleeper must still be waiting; the last second brings it to exactly 300.
  clock.advance(kBlenderCliLimit - 1s);
  EXPECT_EQ(clock.sleepers(), 1u);  // still waiting on Blender
  clock.advance(1s);
  auto done = async_runtime().block_on(running.join());
  // The layers are unwrapped one by one: `done` from the blocking call, `*done` from the join, and
  // `**done` as the install's own result.
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error(), "Remote extension install timed out after 300s");
}

// A step whose Blender started a process in a session of its own, which holds
// the step's output pipes far past the limit: the install answers at the
// limit, and the next Blender extension install finds the lock free.
TEST_F(BlenderStep, AStepPastItsLimitAnswersAndFreesTheLockWhileItsPipesAreHeld) {
  platform::async::ManualClock clock;
  platform::async::ClockOverride use{clock};
  const fs::path descendant = dir_ / "descendant";
  const fs::path second = dir_ / "second";
  // The default step finds this Blender by itself instead of being handed a version, so the script
  // must also answer `--version`.
  std::string then = "if [ \"$1\" = --version ]; then echo 'Blender 4.2.1'; exit 0; fi\n";
  // The marker file switches the same script from hanging to a normal install, which the second
  // run below relies on.
  then += "if [ -e '" + second.string() + "' ]; then install; exit 0; fi\n";
  // The single quotes leave `$$` to the inner shell, and `exec` keeps that shell's process id for
  // the sleep. The recorded number is therefore the process that holds the pipes.
  then += "setsid sh -c 'echo $$ > \"" + descendant.string() + "\"; exec sleep 600' &\n";
  then += "exec sleep 600";
  auto install = blender(then);
  // The Blender the user has open is the one the plugin's step finds.
  running_ = "4242 1 " + install.path.string() + "\n";
  // The process left behind is the test's own: it goes when the test does.
  struct Reaper {
    fs::path file;
    // Does nothing when the file is missing or empty, as when the test ends before the descendant
    // started.
    void reap() const {
      auto text = platform::facts::read_small_file(file, 64);
      if (text && !text->empty()) ::kill(static_cast<pid_t>(std::stol(*text)), SIGKILL);
    }
    // A failed ASSERT returns from the test early, and the destructor still ends the descendant
    // then.
    ~Reaper() { reap(); }
  } reaper{descendant};
  auto step = default_blender_step(platform::desktop::AppHandle{});
  const BlenderExtension ext{.repo = "extensions", .id = "tool"};
  // The step's coroutine keeps its arguments by reference while it runs.
  const std::string plugin = "roblox";
  auto first = async_runtime().spawn(step(ext, plugin));
  // The manual clock stands still until it is advanced, so this equals the command's deadline
  // however late the command starts.
  const auto limit_at = clock.now() + kBlenderCliLimit;
  ASSERT_TRUE(clock.wait_for_deadline(limit_at, limit_at + 1s, 30s).has_value());
  // The descendant must be running, with the pipes inherited, before the limit passes; otherwise
  // the test would not cover held pipes.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(descendant); }));
  clock.advance(kBlenderCliLimit);
  const bool answered = test_support::eventually([&] { return first.is_finished(); }, 60s);
  // Without an answer the join below would hang on the held pipes. Ending their holder lets it
  // return, and the assertion then reports the failure.
  if (!answered) reaper.reap();  // lets the step end
  auto done = async_runtime().block_on(first.join());
  ASSERT_TRUE(answered) << "the install waited on Blender's pipes past its limit";
  ASSERT_TRUE(done && *done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error(), "Remote extension install timed out after 300s");

  // From here on the script installs at once, so the second run succeeds only if the first one
  // gave up the guard.
  std::ofstream(second) << "";
  auto again = async_runtime().block_on(step(ext, plugin));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again) << again->error();
}

// The open Blender adds a log line and a report but leaves the install successful.
TEST_F(BlenderStep, ABlenderOpenDuringTheInstallIsWarnedAbout) {
  running_ = std::string("4242 1 /opt/blender-4.2/blender\n");
  auto r = run(blender("install; exit 0"));
  ASSERT_TRUE(r) << r.error();
  const auto& rec = fakes::ReportRecorder::get();
  EXPECT_EQ(rec.log_count("a Blender GUI is already running during remote extension install"), 1u);
  EXPECT_EQ(rec.count("blender_extension_install", "blender_open_during_remote_install"), 1u);
}

}  // namespace
}  // namespace app_lib::core::plugins::installer
