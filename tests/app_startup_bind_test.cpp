// The application started as a process with the loopback port taken: start-up
// goes on on a system-chosen port, the log file carries the fallback line in
// the log format, and the vault key lands in the private file keychain.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_log_file(const fs::path& p) { return test_support::file_text(p); }

std::optional<fs::path> find_file(const fs::path& root, const std::regex& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), name)) return it->path();
  }
  return std::nullopt;
}

TEST(AppStartup, TakenPortFallsBackAndIsLoggedInTheLogFile) {
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());

  // The application runs until it is stopped: once its log holds the fallback
  // line and its vault key exists, the test ends it.
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    test_support::eventually(
        [&] {
          auto log = find_file(home.path(), std::regex(R"(app(-.*)?\.log)"));
          return log && read_log_file(*log).find("Fell back to ephemeral port") != std::string::npos &&
                 find_file(home.path(), std::regex(R"(quorrel\.vault-master-key\.secret)"));
        },
        std::chrono::seconds(120));
    stop = true;
  });
  auto result = test_support::run_process(
      {QUORREL_APP_PATH}, {.timeout = 180s,
                           .env = std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                     {"XDG_DATA_HOME", (home / "data").string()},
                                                                     {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                     {"XDG_RUNTIME_DIR", home.path().string()},
                                                                     {"PATH", "/usr/bin:/bin"},
                                                                     {"SHELL", shell.string()}},
                           .stop = &stop,
                           .expect = test_support::ChildEnd::runs_until_stopped()});

  stop = true;
  watcher.join();
  ASSERT_TRUE(result.stopped) << "exit " << result.exit_code << "\n" << result.err;

  auto log_file = find_file(home.path(), std::regex(R"(app(-.*)?\.log)"));
  ASSERT_TRUE(log_file) << result.out;
  std::string log = read_log_file(*log_file);
  std::regex line(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[a-z_:]+\]\[WARN\] \[blender-server\] cannot bind 127\.0\.0\.1:1337: .*\. Fell back to ephemeral port \d+\.)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  // The same line went to standard output.
  EXPECT_NE(result.out.find("Fell back to ephemeral port"), std::string::npos);

  auto key = find_file(home.path(), std::regex(R"(quorrel\.vault-master-key\.secret)"));
  ASSERT_TRUE(key) << log;
  struct stat st {};
  ASSERT_EQ(::stat(key->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::file_size(*key), 32u);
}

}  // namespace
