#include "src/core/plugins/blender_extension.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/async/time.h"
#include "src/core/blender/process.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::installer {
namespace {

namespace fs = std::filesystem;
namespace process = core::blender::process;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Blender 4.2 of the test's own: a script that records its arguments and
// then does what the case asks; the extension it installs lands where
// Blender 4.2 keeps the user's extensions.
class BlenderStep : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::ReportRecorder::get().clear();
    process::testing::reset();
    process::testing::set_process_list_source([this]() -> std::optional<std::string> { return running_; });
  }
  void TearDown() override {
    process::testing::set_process_list_source(nullptr);
    process::testing::reset();
  }

  fs::path manifest() const {
    return dir_ / "config" / "blender" / "4.2" / "extensions" / "repo" / "tool" / "blender_manifest.toml";
  }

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    fs::remove(dir_ / "args");
    fakes::ReportRecorder::get().clear();
    if (c.installed_before) {
      fs::create_directories(manifest().parent_path());
      std::ofstream(manifest()) << "";
    }
    auto r = run(blender(c.then));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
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
  auto install = blender("exec sleep 600");
  auto running = async_runtime().spawn(install_extension_with({.repo = "extensions", .id = "tool"}, "roblox", install));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kBlenderCliLimit - 1s);
  EXPECT_EQ(clock.sleepers(), 1u);  // still waiting on Blender
  clock.advance(1s);
  auto done = async_runtime().block_on(running.join());
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  ASSERT_FALSE(**done);
  EXPECT_EQ((**done).error(), "Remote extension install timed out after 300s");
}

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
