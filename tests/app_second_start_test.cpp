// A second start of the application while it runs: the second process hands
// its arguments to the first and ends with status 0; the first keeps running.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppSecondStart, HandsOverToTheRunningApplicationAndEnds) {
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_RUNTIME_DIR", home.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"SHELL", shell.string()}};

  // The first runs until the test ends it, after the second start is over.
  test_support::ProcessResult first;
  std::atomic<bool> stop_first{false};
  std::thread runner([&] {
    first = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 120s, .env = env, .stop = &stop_first});
  });

  const fs::path socket = home / "com.quorrel.app.single-instance.sock";
  bool listening = test_support::eventually([&] { return fs::exists(socket); }, 60s);

  test_support::ProcessResult second;
  if (listening) {
    second = test_support::run_process({QUORREL_APP_PATH, "quorrel://open?x=1"}, {.timeout = 60s, .env = env});
  }
  stop_first = true;
  runner.join();
  ASSERT_TRUE(listening) << first.err;
  EXPECT_FALSE(second.timed_out);
  // Status 0 only after the first acknowledged the hand-over.
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first.stopped) << "first ended with " << first.exit_code << "\n" << first.err;
}

}  // namespace
