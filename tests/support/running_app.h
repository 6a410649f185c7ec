#pragma once
// The application as a process in a home of its own, running beside the test
// until the test ends it, on the loopback port it fell back to (the test
// holds the preferred one), with its logs readable from the test.
//
//   test_support::PreferredPortHolder holder;
//   test_support::TempDir home;
//   test_support::RunningApp app(QUORREL_APP_PATH, home, {{"QUORREL_SENTRY_DSN", crash.dsn()}});
//   ASSERT_TRUE(app.port()) << app.logs();
//   ...
//   app.end();  // SIGTERM: the application's own exit, which must end with status 0
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class RunningApp {
 public:
  // `extra` adds to the home's variables (HOME, the XDG folders, TMPDIR as
  // `home`/tmp, a plain PATH, the product service out of reach) or overrides them.
  //
  // `find_port` tells the port once the application has said it; by default
  // it is read from the log files of the home (see listening_port_in_logs).
  RunningApp(const std::filesystem::path& program, const TempDir& home,
             const std::map<std::string, std::string>& extra = {}, std::function<std::optional<int>()> find_port = {})
      : program_(program), home_(home.path()) {
    if (!find_port) find_port = [root = home_] { return listening_port_in_logs(root); };
    const std::filesystem::path shell = home / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
    ::chmod(shell.c_str(), 0755);
    std::filesystem::create_directories(home / "tmp");
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_RUNTIME_DIR", home.path().string()},
                                           {"TMPDIR", (home / "tmp").string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"SHELL", shell.string()},
                                           {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"}};
    for (const auto& [k, v] : extra) env[k] = v;
    runner_ = std::thread([this, env] {
      // The limit only ends a hang: a sanitizer build's hundreds of
      // checkpoints on a loaded machine take minutes, short of the suite's
      // own limit of a test.
      result_ =
          run_process({program_.string()}, {.timeout = std::chrono::seconds(kSanitizerBuild ? 800 : 240), .env = env});
      ended_ = true;
    });
    eventually([&] { return ended_ || (port_ = find_port()).has_value(); }, std::chrono::seconds(120));
  }
  ~RunningApp() { end(); }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  std::optional<int> port() const { return port_; }

  // Asks the application to exit as the desktop does (SIGTERM) and waits for
  // it; an end other than status 0 fails the test.
  const ProcessResult& end() {
    if (runner_.joinable()) {
      for (pid_t pid : children_running(program_)) ::kill(pid, SIGTERM);
      runner_.join();
    }
    return result_;
  }

  // Every log file of the home, one after another (a pipe at a log's name is
  // the test's to read).
  std::string logs() const {
    static const std::regex name(R"(app(-.*)?\.log)");
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code kind;
      if (!std::regex_match(it->path().filename().string(), name) ||
          !std::filesystem::is_regular_file(it->path(), kind))
        continue;
      all += test_support::file_text(it->path());
    }
    return all;
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path home_;
  std::atomic<bool> ended_{false};
  std::optional<int> port_;
  ProcessResult result_;
  std::thread runner_;
};

}  // namespace test_support
