// The application started as a process reports crashes from start-up on: with
// the loopback port taken, the bind-fallback warning reaches the crash-report
// service tagged with the installation's identifier and names the port's owner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppCrashReporting, TheBindFallbackReportCarriesTheInstallIdentifier) {
  fakes::FakeCrashService crash;
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  // Alone: the report must name this test as the owner, not another holder.
  test_support::PreferredPortHolder holder(std::chrono::seconds(120), test_support::PortHold::alone);
  ASSERT_TRUE(holder.held());
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_RUNTIME_DIR", home.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"SHELL", shell.string()},
                                               {"QUORREL_SENTRY_DSN", crash.dsn()}};

  // The application runs until this test ends it (the limit only guards a hang).
  test_support::ProcessResult result;
  std::thread app([&] { result = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 60s, .env = env}); });

  auto bind_report = [&]() -> std::optional<fakes::Envelope> {
    for (const auto& e : crash.envelopes()) {
      auto event = e.event();
      if (event.is_object() &&
          event.value("message", nlohmann::json()).dump().find("local_server.bind_fallback") != std::string::npos) {
        return e;
      }
    }
    return std::nullopt;
  };
  std::optional<fakes::Envelope> report;
  for (std::size_t n = 1; n <= 20 && !report; ++n) {
    if (!crash.wait_for_envelopes(n, 30s)) break;
    report = bind_report();
  }
  for (pid_t pid : test_support::children_running(QUORREL_APP_PATH)) ::kill(pid, SIGTERM);
  app.join();
  ASSERT_TRUE(report) << result.out << result.err;

  // The identifier the application keeps in its store.
  fs::path store;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.path().filename() == "store.json") store = e.path();
  }
  ASSERT_FALSE(store.empty());
  auto stored = nlohmann::json::parse(std::ifstream(store));
  const std::string install_id = stored.value("install_id", "");
  ASSERT_FALSE(install_id.empty());

  auto event = report->event();
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["user"]["id"], install_id) << event.dump();
  const std::string detail = event["extra"].value("detail", "");
  EXPECT_NE(detail.find("; fallback port: "), std::string::npos) << detail;
  // This test holds the port, so it is the owner the report names.
  std::string own_name;
  std::getline(std::ifstream("/proc/self/comm"), own_name);
  EXPECT_TRUE(detail.ends_with("; port owner: " + own_name)) << detail;
  // The start-up lines of the bind carry the application's own target.
  EXPECT_NE(result.out.find("[app_lib][WARN] [blender-server] cannot bind 127.0.0.1:1337"), std::string::npos)
      << result.out;
  // The allocator line of crash reporting's start.
  EXPECT_NE(result.out.find("[memory] allocator=system source="), std::string::npos) << result.out;
}

}  // namespace
