#include "src/core/blender/installer_cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "platform/facts/small_file.h"
#include "src/core/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::installer {
namespace {

using namespace std::chrono_literals;

// A step whose Blender prints far past what is kept on both streams is read
// to its end: it exits by itself, with its status, and only the heads stay.
TEST(InstallerCliRun, AStepThatPrintsWithoutEndKeepsTheHeadOfEachStream) {
  test_support::TempDir dir;
  const auto blender = dir / "blender";
  std::ofstream(blender) << "#!/bin/sh\nhead -c 67108864 /dev/zero\nhead -c 67108864 /dev/zero >&2\nexit 3\n";
  ::chmod(blender.c_str(), 0755);
  auto joined = async_runtime().block_on(run_blender_cli(blender, {}, "install", 120s));
  ASSERT_TRUE(joined);
  auto& run = *joined;
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit.code, 3);
  EXPECT_EQ(run->stdout_bytes, std::string(kCliOutputBytes, '\0'));
  EXPECT_EQ(run->stderr_bytes, std::string(kCliOutputBytes, '\0'));
}

// A Blender that starts a process in a session of its own, which keeps the
// step's output pipes open long after the step's limit, and then hangs.
class LeftBehind {
 public:
  explicit LeftBehind(const test_support::TempDir& dir) : dir_(dir) {
    std::ofstream(blender()) << "#!/bin/sh\n"
                             << "setsid sh -c 'echo $$ > \"" << (dir_ / "descendant").string()
                             << "\"; exec sleep 600' &\n"
                             << "echo $$ > '" << (dir_ / "leader").string() << "'\n"
                             << "exec sleep 600\n";
    ::chmod(blender().c_str(), 0755);
  }
  // The process left behind is the test's own: it goes when the test does.
  ~LeftBehind() {
    if (auto pid = pid_in("descendant")) ::kill(*pid, SIGKILL);
  }
  std::filesystem::path blender() const { return dir_ / "blender"; }
  std::optional<pid_t> pid_in(const char* name) const {
    auto text = platform::facts::read_small_file(dir_ / name, 64);
    if (!text || text->empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
  }

 private:
  const test_support::TempDir& dir_;
};

// The step's limit bounds its answer even when something Blender started
// outside its process group still holds the pipes: the answer is the time-out
// text, and Blender itself is killed and reaped by then, so nothing of the
// step is left waiting.
TEST(InstallerCliRun, APipeHeldPastTheLimitDoesNotHoldTheStep) {
  test_support::TempDir dir;
  LeftBehind blender(dir);
  auto step = async_runtime().spawn(run_blender_cli(blender.blender(), {}, "install", 1s));
  const bool answered = test_support::eventually([&] { return step.is_finished(); }, 60s);
  if (!answered) {
    if (auto pid = blender.pid_in("descendant")) ::kill(*pid, SIGKILL);  // lets the step end
  }
  auto joined = async_runtime().block_on(step.join());
  ASSERT_TRUE(answered) << "the step waited on its pipes past its limit";
  ASSERT_TRUE(joined && *joined);
  ASSERT_FALSE(**joined);
  EXPECT_EQ((**joined).error(), "Extension install timed out after 1s");
  ASSERT_TRUE(test_support::eventually([&] { return blender.pid_in("leader").has_value(); }));
  const pid_t leader = *blender.pid_in("leader");
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(leader, 0) != 0 && errno == ESRCH; }))
      << "Blender was left unreaped";
  ASSERT_TRUE(test_support::eventually([&] { return blender.pid_in("descendant").has_value(); }));
  EXPECT_EQ(::kill(*blender.pid_in("descendant"), 0), 0) << "the process outside the group is not ours to end";
}

}  // namespace
}  // namespace app_lib::core::blender::installer
