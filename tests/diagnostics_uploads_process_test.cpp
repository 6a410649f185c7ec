// The application as a process sends its diagnostics where they belong: a
// start with a stored session posts the installation log snapshot, copies the
// signed-in user's logs into storage ("startup"), announces "app_start" and
// links the installation to the account, each naming the installation by the
// identifier kept in its "store.json"; closing the main window copies the logs
// again ("app_close"). The diagnostics and session rows answer from its page.
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_product_service.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string session_jwt() {
  const std::string payload = R"({"email":"Jane+Probe@Example.com","sub":"u-1","session_id":"s-1"})";
  std::string encoded(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                    payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  encoded.resize(std::strlen(encoded.c_str()));
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2ln";
}

// "answer <command> ok|error <JSON>" lines of the probe, by command (the last one wins).
std::map<std::string, std::pair<bool, json>> answers(const std::string& out) {
  std::map<std::string, std::pair<bool, json>> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("answer ")) continue;
    std::istringstream words(line.substr(7));
    std::string command, verdict;
    words >> command >> verdict;
    std::string rest;
    std::getline(words, rest);
    found[command] = {verdict == "ok", json::parse(rest, nullptr, false)};
  }
  return found;
}

class DiagnosticsProcess : public testing::Test {
 protected:
  std::map<std::string, std::string> env_for(const fakes::FakeProductService& service) {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_RUNTIME_DIR", home.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"NO_PROXY", "localhost,127.0.0.1"},
            {"QUORREL_API_BASE_URL", service.base_url()},
            {"QUORREL_LANDING_URL", service.base_url()},
            {"QUORREL_PORTAL_URL", service.base_url()},
            {"QUORREL_SUPABASE_URL", service.base_url()},
            {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
            {"QUORREL_SENTRY_DSN", crash.dsn()}};
  }
  fs::path script(const std::string& name, const json& value) {
    fs::path p = home / ("script-" + name + ".json");
    std::ofstream(p) << value.dump();
    return p;
  }
  std::string stored_install_id() {
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (e.path().filename() == "store.json") {
        return json::parse(std::ifstream(e.path())).value("install_id", "");
      }
    }
    return "";
  }

  test_support::TempDir home;
  fakes::FakeCrashService crash;
};

TEST_F(DiagnosticsProcess, AStartWithAStoredSessionAndTheCloseReachTheServices) {
  const std::string token = session_jwt();
  // First start: the page signs in; the start itself has no session yet.
  {
    fakes::FakeProductService first_service;
    auto stored = test_support::run_process(
        {QUORREL_DIAGNOSTICS_PROBE_PATH,
         script("store",
                {{"phase", "store"}, {"token", token}, {"log_line", "[probe] support contact jane.doe@example.com"}})
             .string()},
        {.timeout = 90s, .env = env_for(first_service)});
    ASSERT_EQ(stored.exit_code, 0) << stored.out << stored.err;
    ASSERT_NE(stored.out.find("answer set_session_token ok null"), std::string::npos) << stored.out;
  }

  // The user's Blender holds one extension of its own and ours, which the
  // device event leaves out.
  for (auto [folder, id] : {std::pair{"node_tools", "node_tools"}, std::pair{"quorrel_addon", "quorrel_addon"}}) {
    const fs::path ext = home / "config/blender/4.2/extensions/user_default" / folder;
    fs::create_directories(ext);
    std::ofstream(ext / "blender_manifest.toml") << "id = \"" << id << "\"\nversion = \"1.0.0\"\n";
  }

  fakes::FakeProductService service;
  service.script("/v1/logs/link-email", {{.status = 200, .headers = {{"x-install-link-status", "linked"}}}});
  // An installer left its attribution receipt; the service takes it for good.
  const fs::path acquisition = home / "data" / "com.quorrel.app" / "acquisition";
  fs::create_directories(acquisition / "committed");
  std::ofstream(acquisition / "committed" / "ever_installed_v1").close();
  std::ofstream(acquisition / "committed" / "installer_receipt_handoff_v1") << "ref=spring-campaign";
  service.script("/v1/logs/installation", {{.status = 204, .headers = {{"x-acquisition-receipt-status", "accepted"}}}});
  service.script("/health", {{.status = 200, .headers = {{"Via", "1.1 Caddy"}}}});
  const json calls = json::array({
      {{"command", "get_session_token"}},
      {{"command", "set_session_token"}, {"args", {{"token", token}}}},
      {{"command", "get_supabase_config_status"}},
      {{"command", "cancel_oauth_flow"}},
      {{"command", "get_install_id"}},
      {{"command", "get_setup_id"}},
      {{"command", "get_sentry_dsn"}},
      {{"command", "get_sentry_release"}},
      {{"command", "set_sentry_user_email"}, {"args", {{"email", ""}}}},
      {{"command", "request_log_upload"}, {"args", {{"reason", "settings panel"}}}},
      {{"command", "capture_handled_sentry_error"},
       {"args",
        {{"input",
          {{"area", "prompt"},
           {"failure", "turn_failed"},
           {"rarurPid", 4242},
           {"tags", {{"system_proxy", "from-page"}, {"rarur_exit", "signal_9"}}}}}}}},
      {{"command", "capture_handled_sentry_error"}, {"args", {{"input", {{"failure", "no_area"}}}}}},
      {{"command", "get_rarur_network_env"}},
      {{"command", "log_gate_connectivity_probe"}, {"args", {{"trigger", "chat_send_failed"}}}},
      {{"command", "telemetry_ready"}, {"args", {{"channel", "blender-perf"}}}},
      {{"command", "debug_trigger_panic"}},
      {{"command", "debug_trigger_sidecar_error"}},
  });
  std::atomic<bool> stop{false};
  test_support::ProcessResult result;
  std::thread app([&] {
    result = test_support::run_process(
        {QUORREL_DIAGNOSTICS_PROBE_PATH, script("run", {{"phase", "run"}, {"calls", calls}, {"close", true}}).string()},
        {.timeout = 120s,
         .env = env_for(service),
         .stop = &stop,
         .expect = test_support::ChildEnd::runs_until_stopped()});
  });
  const std::string objects = "/storage/v1/object/user-logs/jane%2Bprobe%40example.com/";
  auto app_log_copies = [&] {
    std::vector<fakes::ReceivedRequest> copies;
    for (auto& r : service.requests_to(objects)) {
      if (r.target.ends_with(".log") && r.target.find("openai-sdk") == std::string::npos &&
          r.target.find("blender-extension") == std::string::npos) {
        copies.push_back(r);
      }
    }
    return copies;
  };
  auto handled_report = [&] {
    for (const auto& e : crash.envelopes()) {
      auto event = e.event();
      if (event.is_object() && event.value("message", json()).dump().find("prompt.turn_failed") != std::string::npos) {
        return event;
      }
    }
    return json();
  };
  const bool arrived = service.wait_for_requests_to("/v1/logs/installation", 1, 60s) &&
                       service.wait_for_requests_to("/v1/device-events", 1, 60s) &&
                       service.wait_for_requests_to("/v1/logs/link-email", 1, 60s) &&
                       service.wait_for_requests_to("/health", 2, 60s) &&
                       test_support::eventually([&] { return app_log_copies().size() >= 2; }, 90s) &&
                       test_support::eventually([&] { return !handled_report().is_null(); }, 30s);
  stop = true;
  app.join();
  ASSERT_TRUE(arrived) << result.out << result.err;

  const std::string install_id = stored_install_id();
  ASSERT_EQ(install_id.size(), 36u);

  // Start-up: the snapshot, the "app_start" event and the link, each keyed by the installation.
  auto snapshot = service.requests_to("/v1/logs/installation").at(0);
  EXPECT_EQ(snapshot.headers["x-install-id"], install_id);
  auto body = json::parse(snapshot.body);
  EXPECT_EQ(body["metadata"]["source"], "desktop-bootstrap");
  EXPECT_EQ(body["acquisition_receipt"], "ref=spring-campaign");
  EXPECT_TRUE(body["acquisition_artifact_version"].is_string());
  EXPECT_FALSE(fs::exists(acquisition / "committed" / "installer_receipt_handoff_v1"));
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(acquisition / "pending-receipt-v1"); }));
  const std::string app_log = body["app_log"].get<std::string>();
  EXPECT_NE(app_log.find("support contact [REDACTED:email]"), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find("jane.doe@example.com"), std::string::npos);

  auto event = service.requests_to("/v1/device-events").at(0);
  EXPECT_EQ(event.headers["x-install-id"], install_id);
  EXPECT_EQ(event.headers["authorization"], "Bearer " + token);
  EXPECT_EQ(json::parse(event.body)["event_type"], "app_start");
  const json extra = json::parse(event.body)["extra"];
  EXPECT_EQ(extra["blender_extensions"],
            json::parse(R"([{"blender":"4.2","id":"node_tools","repo":"user_default","version":"1.0.0"}])"))
      << extra;
  EXPECT_EQ(extra["blender_extensions_total"], 1);

  auto link = service.requests_to("/v1/logs/link-email").at(0);
  EXPECT_EQ(link.headers["x-install-id"], install_id);
  EXPECT_EQ(link.headers["authorization"], "Bearer " + token);

  // The "startup" copy and the close request's, both forced (the page's
  // request in between is not, so the throttle may have held it back).
  const auto copies = app_log_copies();
  EXPECT_GE(copies.size(), 2u);
  for (const auto& r : copies) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + token);
    EXPECT_NE(r.body.find("support contact [REDACTED:email]"), std::string::npos);
  }
  EXPECT_NE(result.out.find("storage log uploaded (startup, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("storage log uploaded (app_close, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("closed"), std::string::npos);

  // The rows, as the page got them.
  auto got = answers(result.out);
  auto ok = [&](const std::string& command) -> json {
    auto it = got.find(command);
    EXPECT_TRUE(it != got.end()) << command << "\n" << result.out;
    if (it == got.end()) return json();
    EXPECT_TRUE(it->second.first) << command << ": " << it->second.second.dump();
    return it->second.second;
  };
  EXPECT_EQ(ok("get_session_token"), token);
  EXPECT_EQ(ok("set_session_token"), nullptr);
  EXPECT_TRUE(ok("get_supabase_config_status").is_string());
  EXPECT_EQ(ok("cancel_oauth_flow"), nullptr);
  EXPECT_EQ(ok("get_install_id"), install_id);
  EXPECT_EQ(ok("get_setup_id"), nullptr);
  EXPECT_EQ(ok("get_sentry_dsn"), crash.dsn());
  EXPECT_TRUE(ok("get_sentry_release").get<std::string>().starts_with("quorrel@"));
  EXPECT_EQ(ok("set_sentry_user_email"), nullptr);
  EXPECT_EQ(ok("request_log_upload"), nullptr);
  EXPECT_EQ(ok("get_rarur_network_env")["hostNoProxy"], "localhost,127.0.0.1");
  EXPECT_TRUE(ok("get_rarur_network_env")["systemProxy"].is_string());
  EXPECT_EQ(ok("log_gate_connectivity_probe"), nullptr);
  EXPECT_EQ(ok("telemetry_ready"), json::array());
  for (const char* debug : {"debug_trigger_panic", "debug_trigger_sidecar_error"}) {
    ASSERT_TRUE(got.contains(debug)) << debug;
    EXPECT_FALSE(got[debug].first);
    EXPECT_EQ(got[debug].second, "debug tools disabled in this build");
  }
  // The second report lacked its area: refused, and only the first reached the service.
  ASSERT_TRUE(got.contains("capture_handled_sentry_error"));
  EXPECT_FALSE(got["capture_handled_sentry_error"].first);
  EXPECT_NE(got["capture_handled_sentry_error"].second.dump().find("missing field `area`"), std::string::npos);

  const json report = handled_report();
  EXPECT_EQ(report["level"], "error");
  EXPECT_NE(report["tags"].value("system_proxy", ""), "from-page") << report.dump();
  EXPECT_TRUE(report["tags"].contains("app_memory")) << report.dump();
  EXPECT_EQ(report["tags"]["rarur_memory_last"], "unknown");
  EXPECT_NE(result.out.find("[rarur-process] event=turn_exit_memory pid=4242 prompt_failure=none rarur_exit=signal_9"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("gate connectivity probe (trigger=chat_send_failed, url=" + service.base_url() +
                            "/health): builtin-tls [status=200 OK in "),
            std::string::npos)
      << result.out;
}

// A start-up snapshot whose cut of a log falls inside a 108-character key
// sends nothing of the key: the tail begins after the line the cut split.
TEST_F(DiagnosticsProcess, AStartUpTailCutInsideAKeySendsNothingOfIt) {
  std::string key = "sk-ant-api03-";
  for (std::size_t i = 0; key.size() < 108; ++i) key += "Zq7_Rw-4"[i % 8];
  constexpr std::size_t kTail = 1'500'000;  // what the start-up snapshot takes of each log
  constexpr std::size_t kKeyBeforeTheCut = 46;
  const std::string next = "next line from jane.doe@example.com\n";
  const std::string after_key = " end\n";
  std::string rest =
      next + std::string(kTail - (key.size() - kKeyBeforeTheCut) - after_key.size() - next.size() - 1, 'y') + "\n";
  const fs::path logs = home / "data" / "Vesk" / "data" / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "openai-sdk.log", std::ios::binary) << "first line\ntoken " << key << after_key << rest;
  ASSERT_EQ(fs::file_size(logs / "openai-sdk.log") - kTail,
            std::string("first line\ntoken ").size() + kKeyBeforeTheCut);

  fakes::FakeProductService service;
  std::atomic<bool> stop{false};
  test_support::ProcessResult result;
  std::thread app([&] {
    result = test_support::run_process(
        {QUORREL_DIAGNOSTICS_PROBE_PATH, script("run", {{"phase", "run"}, {"calls", json::array()}}).string()},
        {.timeout = 120s,
         .env = env_for(service),
         .stop = &stop,
         .expect = test_support::ChildEnd::runs_until_stopped()});
  });
  const bool arrived = service.wait_for_requests_to("/v1/logs/installation", 1, 90s);
  stop = true;
  app.join();
  ASSERT_TRUE(arrived) << result.out << result.err;

  const auto snapshot = service.requests_to("/v1/logs/installation").at(0);
  for (std::size_t at = 0; at + 12 <= key.size(); at += 6) {
    ASSERT_EQ(snapshot.body.find(key.substr(at, 12)), std::string::npos) << "a piece of the key from " << at;
  }
  const json body = json::parse(snapshot.body);
  const std::string sent = body["openai_sdk_log"].get<std::string>();
  EXPECT_TRUE(sent.starts_with("next line from [REDACTED:email]\n")) << sent.substr(0, 200);
  EXPECT_EQ(sent.size(), rest.size() - next.size() + std::string("next line from [REDACTED:email]\n").size());
}

// The settings write makes the configuration folder the user's alone, also
// when the folder was removed while the program ran.
TEST_F(DiagnosticsProcess, TheSettingsWriteMakesTheConfigurationFolderPrivate) {
  const fs::path config = home / "data" / "Vesk";
  const fs::path data = home / "appdata";
  fs::create_directories(config);
  std::ofstream(config / "settings.json") << json{{"data_folder", data.string()}}.dump();

  fakes::FakeProductService service;
  const json calls = json::array({
      {{"remove", config.string()}},
      {{"command", "update_app_configuration"},
       {"args", {{"configuration", {{"data_folder", data.string()}, {"theme", "dark"}}}}}},
  });
  std::atomic<bool> stop{false};
  test_support::ProcessResult result;
  // The umask most accounts have, under which a folder made without a mode is open to all.
  const mode_t umask_before = ::umask(022);
  std::thread app([&] {
    result = test_support::run_process(
        {QUORREL_DIAGNOSTICS_PROBE_PATH, script("run", {{"phase", "run"}, {"calls", calls}}).string()},
        {.timeout = 120s,
         .env = env_for(service),
         .stop = &stop,
         .expect = test_support::ChildEnd::runs_until_stopped()});
  });
  // The answer may still be on its way when the program is ended: the file tells the write.
  const bool written = test_support::eventually(
      [&] {
        const std::string text = test_support::file_text(config / "settings.json");
        return text.find("\"theme\":\"dark\"") != std::string::npos;
      },
      90s);
  stop = true;
  app.join();
  ::umask(umask_before);
  ASSERT_TRUE(written) << result.out << result.err;
  EXPECT_NE(result.out.find("removed " + config.string()), std::string::npos) << result.out;
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
