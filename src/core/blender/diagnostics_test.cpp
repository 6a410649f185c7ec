/*
 * Checks the checklist rows first on their own and then through a whole run. The row tests compare
 * dumped JSON literally, so wording, key order and null remedies all count. The run test points
 * the application folder and the bridge port at test values and injects the connect outcome, so
 * its network rows don't depend on a real port.
 */
#include "src/core/blender/diagnostics.h"

#include <gtest/gtest.h>

#include "src/core/runtime.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::diagnostics {
namespace {

using nlohmann::json;
using OutcomeKind = managed_status::ConnectOutcome::Kind;

TEST(BlenderDiagnosticsRows, NetworkRowsForEachConnectOutcome) {
  const std::string a = "127.0.0.1:9875";
  struct Case {
    managed_status::ConnectOutcome outcome;
    const char* bridge;
    const char* firewall;
  } cases[] = {
      {{OutcomeKind::connected, {}},
       R"({"id":"bridge_running","label":"Blender bridge is running","status":"pass","detail":"Connected to 127.0.0.1:9875","remedy":null})",
       R"({"id":"firewall","label":"Localhost port is not blocked","status":"pass","detail":"Loopback to 127.0.0.1:9875 reachable","remedy":null})"},
      {{OutcomeKind::timed_out, {}},
       R"({"id":"bridge_running","label":"Blender bridge is running","status":"fail","detail":"Connection to 127.0.0.1:9875 timed out","remedy":"Start Blender with the quorrel_addon extension enabled, then run diagnostics again."})",
       R"({"id":"firewall","label":"Localhost port is not blocked","status":"fail","detail":"Connect to 127.0.0.1:9875 timed out without a connection-refused response","remedy":"A local firewall or security tool (Little Snitch, Defender, Norton) may be blocking 127.0.0.1:9875. Allow loopback for Quorrel and re-run."})"},
      {{OutcomeKind::other, "NetworkUnreachable"},
       R"({"id":"bridge_running","label":"Blender bridge is running","status":"fail","detail":"Connect to 127.0.0.1:9875 failed: NetworkUnreachable","remedy":"Check Blender is running, then restart Quorrel if the issue persists."})",
       R"({"id":"firewall","label":"Localhost port is not blocked","status":"warn","detail":"Loopback probe returned NetworkUnreachable","remedy":"Loopback test was inconclusive. Restart your machine and re-run diagnostics."})"},
  };
  for (const auto& c : cases) {
    auto [bridge, firewall] = network_rows(c.outcome, a);
    EXPECT_EQ(bridge.dump(), c.bridge);
    EXPECT_EQ(firewall.dump(), c.firewall);
  }
  // Ties the literal used in the last case to the name that the error code really maps to.
  EXPECT_EQ(managed_status::connect_error_kind(ENETUNREACH), "NetworkUnreachable");
}

TEST(BlenderDiagnosticsRows, VersionRow) {
  // 4.2 is exactly the minimum, so this covers the inclusive edge of the comparison.
  EXPECT_EQ(
      version_row(std::pair{std::string("4.2.1"), std::pair{4u, 2u}}).dump(),
      R"({"id":"blender_version","label":"Blender version is supported","status":"pass","detail":"Detected Blender 4.2.1","remedy":null})");
  EXPECT_EQ(version_row(std::pair{std::string("5.0"), std::pair{5u, 0u}})["status"], "pass");
  // A Blender that is present but too old gets the install advice without the hint about a custom
  // path.
  EXPECT_EQ(version_row(std::pair{std::string("4.1"), std::pair{4u, 1u}})["remedy"],
            "Install Blender 4.2+ from blender.org.");
}

// The checklist with the connect check injected: a silently dropping port
// fails both network rows, and all_pass follows the rows.
TEST(BlenderDiagnosticsRun, InjectedConnectOutcomesGiveTheirRows) {
  // An empty folder takes the place of the applications folder, so no Blender is found there. The
  // port differs from the 9875 used above, so 9876 in the details shows that the setting was read.
  test_support::TempDir apps;
  test_support::EnvOverride env;
  env.set("QUORREL_APPLICATIONS_DIR", apps.path().string()).set("QUORREL_BLENDER_BRIDGE_PORT", "9876");
  struct Reset {
    // Runs on every way out, including the early return of a failed ASSERT_TRUE; otherwise the
    // injected check would stay in place for later tests in the same process.
    ~Reset() { testing::set_connect_check(nullptr); }
  } reset;
  testing::set_connect_check([] { return managed_status::ConnectOutcome{OutcomeKind::timed_out, {}}; });
  // The work is a coroutine, so the test blocks on the runtime until it finishes; the result is
  // checked before it is dereferenced.
  auto report = async_runtime().block_on(run_blender_diagnostics(std::nullopt));
  ASSERT_TRUE(report);
  const json r = json::parse(report->dump());
  EXPECT_EQ(r["rows"][0]["detail"], "Blender was not detected on this machine");
  EXPECT_EQ(r["rows"][1]["detail"], "Connection to 127.0.0.1:9876 timed out");
  EXPECT_EQ(r["rows"][2]["status"], "fail");
  EXPECT_EQ(r["all_pass"], false);

  // Replaces the first check, and the next run picks up the new one. With an inconclusive outcome
  // the bridge row carries the error name and the firewall row is only a "warn".
  testing::set_connect_check([] { return managed_status::ConnectOutcome{OutcomeKind::other, "PermissionDenied"}; });
  report = async_runtime().block_on(run_blender_diagnostics(std::nullopt));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["rows"][1]["detail"], "Connect to 127.0.0.1:9876 failed: PermissionDenied");
  EXPECT_EQ((*report)["rows"][2]["status"], "warn");
}

}  // namespace
}  // namespace app_lib::core::blender::diagnostics
