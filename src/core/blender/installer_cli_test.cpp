#include "src/core/blender/installer_cli.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "src/core/runtime.h"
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

}  // namespace
}  // namespace app_lib::core::blender::installer
