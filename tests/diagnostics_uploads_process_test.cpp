// The application as a process sends its diagnostics where they belong when it
// is called as start-up and the main window's close request call it: the
// installation log snapshot, the storage copies of the signed-in user's logs,
// the "app_start" device event and the install–account link request, each
// naming the installation by the identifier kept in its "store.json".
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_product_service.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string session_jwt() {
  const std::string payload = R"({"email":"Jane+Probe@Example.com","sub":"u-1","session_id":"s-1"})";
  std::string encoded(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                    payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  encoded.resize(std::strlen(encoded.c_str()));
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2ln";
}

TEST(DiagnosticsUploadsProcess, StartupAndCloseUploadsReachTheServices) {
  fakes::FakeProductService service;
  fakes::FakeCrashService crash;
  service.script("/v1/logs/link-email", {{.status = 200, .headers = {{"x-install-link-status", "linked"}}}});
  test_support::TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_STATE_HOME", (home / "state").string()},
                                               {"XDG_RUNTIME_DIR", home.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"QUORREL_API_BASE_URL", service.base_url()},
                                               {"QUORREL_SUPABASE_URL", service.base_url()},
                                               {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                                               {"QUORREL_SENTRY_DSN", crash.dsn()}};
  const std::string token = session_jwt();
  std::atomic<bool> stop{false};
  test_support::ProcessResult result;
  std::thread app([&] {
    result =
        test_support::run_process({QUORREL_DIAGNOSTICS_PROBE_PATH, token}, {.timeout = 90s, .env = env, .stop = &stop});
  });
  const std::string objects = "/storage/v1/object/user-logs/jane%2Bprobe%40example.com/";
  const bool arrived = service.wait_for_requests_to("/v1/logs/installation", 1, 60s) &&
                       service.wait_for_requests_to("/v1/device-events", 1, 60s) &&
                       service.wait_for_requests_to("/v1/logs/link-email", 1, 60s) &&
                       service.wait_for_requests_to(objects, 2, 60s);
  stop = true;
  app.join();
  ASSERT_TRUE(arrived) << result.out << result.err;

  fs::path store;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.path().filename() == "store.json") store = e.path();
  }
  ASSERT_FALSE(store.empty());
  const std::string install_id = nlohmann::json::parse(std::ifstream(store)).value("install_id", "");
  ASSERT_EQ(install_id.size(), 36u);

  auto snapshot = service.requests_to("/v1/logs/installation").at(0);
  EXPECT_EQ(snapshot.headers["x-install-id"], install_id);
  auto body = nlohmann::json::parse(snapshot.body);
  EXPECT_EQ(body["metadata"]["source"], "desktop-bootstrap");
  const std::string app_log = body["app_log"].get<std::string>();
  EXPECT_NE(app_log.find("support contact [REDACTED:email]"), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find("jane.doe@example.com"), std::string::npos);

  auto event = service.requests_to("/v1/device-events").at(0);
  EXPECT_EQ(event.headers["x-install-id"], install_id);
  EXPECT_EQ(event.headers["authorization"], "Bearer " + token);
  EXPECT_EQ(nlohmann::json::parse(event.body)["event_type"], "app_start");

  auto link = service.requests_to("/v1/logs/link-email").at(0);
  EXPECT_EQ(link.headers["x-install-id"], install_id);
  EXPECT_EQ(link.headers["authorization"], "Bearer " + token);

  // The start-up upload and the close request's upload, both forced.
  std::size_t app_log_copies = 0;
  for (auto& r : service.requests_to(objects)) {
    EXPECT_EQ(r.headers["authorization"], "Bearer " + token);
    EXPECT_EQ(r.headers["apikey"], "anon-key");
    if (r.target.ends_with(".log") && r.target.find("openai-sdk") == std::string::npos &&
        r.target.find("blender-extension") == std::string::npos) {
      ++app_log_copies;
      EXPECT_NE(r.body.find("support contact [REDACTED:email]"), std::string::npos);
    }
  }
  EXPECT_EQ(app_log_copies, 2u);
}

}  // namespace
