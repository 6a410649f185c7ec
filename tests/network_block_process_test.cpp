// The application started as a process reports a suspected network block
// against loopback fakes (the service edge, closed web sites): one log line and
// one handled warning reach the crash-report service; the page's
// route-invariant command answers and reports once.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::optional<json> event_with_message(const fakes::FakeCrashService& crash, const std::string& message) {
  for (const auto& e : crash.envelopes()) {
    json event = e.event();
    if (event.is_object() && event.value("message", std::string()) == message) return event;
  }
  return std::nullopt;
}

TEST(NetworkBlockProcess, ReportAndRouteInvariantFromTheRunningApplication) {
  fakes::FakeCrashService crash;
  fakes::FakeCrashService api;
  api.set_responder([](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200, .headers = {{"Via", "1.1 Caddy"}}, .body = "ok"};
  });
  std::uint16_t closed;
  {
    fakes::RawHttpServer gone("");
    closed = gone.port();
  }
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed);
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_RUNTIME_DIR", home.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"SHELL", shell.string()},
                                               {"GSETTINGS_BACKEND", "memory"},
                                               {"https_proxy", "http://user:secret@127.0.0.1:9"},
                                               {"NO_PROXY", "127.0.0.1,localhost"},
                                               {"QUORREL_API_BASE_URL", api.base_url() + "/"},
                                               {"QUORREL_LANDING_URL", closed_url},
                                               {"QUORREL_PORTAL_URL", closed_url},
                                               {"QUORREL_SENTRY_DSN", crash.dsn()}};
  const json good = {{"methodClass", "turn_start"},
                     {"modelClass", "active"},
                     {"providerClass", "unexpected"},
                     {"requestKind", "fresh"}};
  json bad = good;
  bad["modelClass"] = "other";

  test_support::ProcessResult result;
  std::thread app([&] {
    result =
        test_support::run_process({QUORREL_NETWORK_REPORT_PROBE_PATH, "gate_probe", bad.dump(), good.dump(),
                                   json::array({"thread_start", "missing", "blank", "fresh"}).dump()},
                                  // It runs until it is ended below, by SIGTERM,
                                  // which the probe leaves at its default.
                                  {.timeout = 80s, .env = env, .expect = test_support::ChildEnd::killed_by(SIGTERM)});
  });
  std::optional<json> block, invariant;
  for (std::size_t n = 1; n <= 30 && !(block && invariant); ++n) {
    if (!crash.wait_for_envelopes(n, 40s)) break;
    block = event_with_message(crash, "handled warning: network.network_blocked");
    invariant = event_with_message(crash, "rarur route invariant rejected");
  }
  for (pid_t pid : test_support::children_running(QUORREL_NETWORK_REPORT_PROBE_PATH)) ::kill(pid, SIGTERM);
  app.join();
  ASSERT_TRUE(block) << result.out << result.err;
  ASSERT_TRUE(invariant) << result.out << result.err;

  EXPECT_EQ((*block)["level"], "warning");
  EXPECT_EQ((*block)["tags"]["network_block_trigger"], "gate_probe");
  EXPECT_EQ((*block)["tags"]["network_block_class"], "ours");
  EXPECT_EQ((*block)["tags"]["api_our_edge"], "both");
  EXPECT_EQ((*block)["tags"]["tls_issuer_class"], "unavailable");
  EXPECT_EQ((*block)["tags"]["control_landing"], "failed");
  EXPECT_EQ((*block)["tags"]["proxy_env"], "set");
  EXPECT_EQ((*block)["extra"]["detail"], "ours/unknown");
  const std::string raw = (*block)["extra"].value("raw_network_block_json", "");
  EXPECT_NE(raw.find(R"("proxy_env_names":["https_proxy","NO_PROXY"])"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("secret"), std::string::npos) << raw;  // names only, never values

  EXPECT_EQ((*invariant)["level"], "error");
  EXPECT_EQ((*invariant)["tags"]["model_class"], "active");
  EXPECT_EQ((*invariant)["tags"]["provider_class"], "unexpected");
  EXPECT_FALSE(invariant->contains("user"));
  std::size_t invariant_reports = 0;
  for (const auto& e : crash.envelopes()) {
    invariant_reports +=
        e.event().is_object() && e.event().value("message", std::string()) == "rarur route invariant rejected";
  }
  EXPECT_EQ(invariant_reports, 1u);

  const std::string api_port = std::to_string(api.port());
  EXPECT_NE(result.out.find("network block report (trigger=gate_probe): class=ours vendor=unknown | api builtin=200 "
                            "native=200 our_edge=[true/true] remote=[Some(\"127.0.0.1:" +
                            api_port + "\")/Some(\"127.0.0.1:" + api_port +
                            "\")] | tls=unavailable issuer_o=None issuer_cn=None"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("proxy_env=[\"https_proxy\", \"NO_PROXY\"] system_proxy=off os=linux"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("refused \"invalid args `input` for command `capture_rarur_route_invariant_rejection`: "
                            "unknown variant `other`"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("answered null"), std::string::npos) << result.out;
}

}  // namespace
