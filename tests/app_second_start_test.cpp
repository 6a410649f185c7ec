// A second start of the application while it runs: the second process hands
// its arguments to the first, says so in one line and ends with status 0; the
// first logs the hand-over and keeps running.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Times `needle` occurs in the log files under `folder`. The running program
// makes and removes files there (temporary siblings, sockets) while this
// looks: an entry gone before it is looked at is passed over.
std::size_t count_in_logs(const fs::path& folder, const std::string& needle) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++count;
  }
  return count;
}

std::string file_text(const fs::path& p) { return test_support::file_text(p); }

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
    first = test_support::run_process(
        {QUORREL_APP_PATH},
        {.timeout = 120s, .env = env, .stop = &stop_first, .expect = test_support::ChildEnd::runs_until_stopped()});
  });

  const fs::path socket = home / "com.quorrel.app.single-instance.sock";
  bool listening = test_support::eventually([&] { return fs::exists(socket); }, 60s);

  test_support::ProcessResult second;
  if (listening) {
    second = test_support::run_process({QUORREL_APP_PATH, "quorrel://open?x=1"}, {.timeout = 60s, .env = env});
  }
  // The first is killed when stopped: its line is waited for before then.
  const std::string handed = "[INFO] [single-instance] a second start handed over to this one";
  const bool logged =
      listening && test_support::eventually([&] { return count_in_logs(home.path(), handed) > 0; }, 60s);
  stop_first = true;
  runner.join();
  ASSERT_TRUE(listening) << first.err;
  EXPECT_FALSE(second.timed_out);
  // Status 0 only after the first acknowledged the hand-over.
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "Quorrel is already running; this start handed over to it.\n") << second.out;
  EXPECT_EQ(second.out, "") << second.err;
  EXPECT_TRUE(first.stopped) << "first ended with " << first.exit_code << "\n" << first.err;
  EXPECT_TRUE(logged) << first.out;
  EXPECT_EQ(count_in_logs(home.path(), handed), 1u) << first.out;

  // The link the second start carried reaches the first through the handler
  // entry the first wrote, which names the scheme once.
  const std::string entry = file_text(home / "data" / "applications" / "com.quorrel.app-handler.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorrel;\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("x-scheme-handler/quorrel;x-scheme"), std::string::npos) << entry;
}

// Another account made the temporary runtime folder first, and the session's
// XDG_RUNTIME_DIR names a folder that is gone: the program takes its folder in
// the user's own cache folder, says so once, and a second start, choosing the
// same way, reaches the first.
TEST(AppSecondStart, AForeignTemporaryRuntimeFolderAndAMissingXdgFolderLeaveTheCacheFolder) {
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  const fs::path tmp = home / "tmp";
  const fs::path planted = tmp / ("quorrel-runtime-" + std::to_string(::getuid()));
  fs::create_directories(planted);
  ::chmod(tmp.c_str(), 01777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);  // nobody's
  } else {
    ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);  // open to every account
  }
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_CACHE_HOME", (home / "cache").string()},
                                               {"XDG_STATE_HOME", (home / "state").string()},
                                               {"XDG_RUNTIME_DIR", (home / "gone").string()},
                                               {"TMPDIR", tmp.string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"SHELL", shell.string()}};

  test_support::ProcessResult first;
  std::atomic<bool> stop_first{false};
  std::thread runner([&] {
    first = test_support::run_process(
        {QUORREL_APP_PATH},
        {.timeout = 120s, .env = env, .stop = &stop_first, .expect = test_support::ChildEnd::runs_until_stopped()});
  });
  const fs::path runtime = home / "cache" / "quorrel-runtime";
  const fs::path socket = runtime / "com.quorrel.app.single-instance.sock";
  bool listening = test_support::eventually([&] { return fs::exists(socket); }, 60s);

  // The first makes its socket before it opens its log, and is killed when
  // stopped: its notice is waited for before then.
  const std::string notice = "[WARN] runtime folder " + runtime.string() + " in use (";
  const bool told = listening && test_support::eventually([&] { return count_in_logs(home.path(), notice) > 0; }, 60s);

  test_support::ProcessResult second;
  if (listening) second = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 60s, .env = env});
  stop_first = true;
  runner.join();
  ASSERT_TRUE(listening) << first.exit_code << "\n" << first.err;
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first.stopped) << "first ended with " << first.exit_code << "\n" << first.err;
  struct stat st {};
  ASSERT_EQ(::lstat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(told);
  EXPECT_EQ(count_in_logs(home.path(), notice), 1u);
  // The planted folder was never used.
  EXPECT_TRUE(fs::is_empty(planted));
}

}  // namespace
