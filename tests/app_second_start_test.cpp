// A second start of the application while it runs: the second process hands
// its arguments to the first and ends with status 0; the first keeps running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

  // The first runs until the limit ends it.
  test_support::ProcessResult first;
  std::thread runner([&] { first = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 12s, .env = env}); });

  const fs::path socket = home / "com.quorrel.app.single-instance.sock";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  bool listening = fs::exists(socket);

  test_support::ProcessResult second;
  if (listening) second = test_support::run_process({QUORREL_APP_PATH, "quorrel://open?x=1"}, {.timeout = 10s, .env = env});
  runner.join();
  ASSERT_TRUE(listening) << first.err;
  EXPECT_FALSE(second.timed_out);
  // Status 0 only after the first acknowledged the hand-over.
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first.timed_out) << "first ended with " << first.exit_code << "\n" << first.err;
}

}  // namespace
