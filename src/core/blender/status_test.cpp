/*
 * Checks the status rules that can be tested without a live Blender: classification, the restart
 * rule, the port owner's log form and the JSON layout. The calls are direct and synchronous, with
 * no probe or coroutine involved. Only the restart test touches state outside itself, the
 * installer's pending record, so it resets that first.
 */
#include "src/core/blender/status.h"

#include <gtest/gtest.h>

namespace app_lib::core::blender::status {
namespace {

using process::RunningBlender;
using Kind = connection::BridgeProbeFailure::Kind;

// Only the version varies, because it is the one field the classifier reads.
RunningBlender running(std::optional<std::pair<std::uint32_t, std::uint32_t>> version) {
  return RunningBlender{"/opt/blender/blender", version, 42};
}

TEST(BlenderStatusClassify, UnreachableBridge) {
  struct Case {
    const char* name;
    RunningList running;
    bool busy;
    BlenderDiagnosis want;
  } cases[] = {
      {"busy wins", std::vector<RunningBlender>{}, true, BlenderDiagnosis::busy_status_unavailable},
      {"scan unavailable", std::nullopt, false, BlenderDiagnosis::unknown},
      {"none running", std::vector<RunningBlender>{}, false, BlenderDiagnosis::not_running},
      {"4.1 and 3.6", std::vector{running(std::pair{4u, 1u}), running(std::pair{3u, 6u})}, false,
       BlenderDiagnosis::incompatible_blender_running},
      {"a 4.2 as well", std::vector{running(std::pair{4u, 1u}), running(std::pair{4u, 2u})}, false,
       BlenderDiagnosis::extension_not_enabled},
      {"an unknown version", std::vector{running(std::pair{4u, 1u}), running(std::nullopt)}, false,
       BlenderDiagnosis::extension_not_enabled},
  };
  // Each row goes through both functions, which shows that the unreachable kind passes the list
  // and the busy flag on unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_unreachable(c.running, c.busy), c.want) << c.name;
    EXPECT_EQ(classify_probe_failure(Kind::unreachable, c.running, c.busy), c.want) << c.name;
  }
  // Busy is true here and the listener still wins, since busy matters only to an unreachable
  // bridge.
  EXPECT_EQ(classify_probe_failure(Kind::foreign_listener, std::nullopt, true), BlenderDiagnosis::port_conflict);
  EXPECT_EQ(classify_probe_failure(Kind::protocol_mismatch, std::nullopt, false), BlenderDiagnosis::extension_outdated);
  EXPECT_EQ(classify_probe_failure(Kind::extension_stale, std::nullopt, false),
            BlenderDiagnosis::extension_needs_restart);
  EXPECT_EQ(classify_probe_failure(Kind::handshake_failed, std::nullopt, false), BlenderDiagnosis::unknown);
}

TEST(BlenderStatusRestartRequired, PendingRestartRule) {
  // The pending record outlives a single test, so whatever an earlier one left must go first.
  installer::testing::reset();
  EXPECT_FALSE(restart_required(std::nullopt, BlenderDiagnosis::extension_not_enabled, "4.2"));

  installer::record_pending_restart(4, 2);
  // This copy keeps the token of the 4.2 record and serves as the outdated token further down.
  auto pending = installer::pending_restart();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(restart_required(pending, BlenderDiagnosis::extension_not_enabled, "4.2"));
  EXPECT_TRUE(restart_required(pending, BlenderDiagnosis::extension_not_enabled, "4.2.1"));
  EXPECT_FALSE(restart_required(pending, BlenderDiagnosis::extension_not_enabled, "4.3"));
  EXPECT_FALSE(restart_required(pending, BlenderDiagnosis::extension_not_enabled, std::nullopt));
  // The version matches, but the diagnosis alone rules the restart out.
  EXPECT_FALSE(restart_required(pending, BlenderDiagnosis::incompatible_blender_running, "4.2"));
  EXPECT_TRUE(installer::pending_restart()) << "only connected and not_running clear the record";

  // A newer pending restart is not cleared by an older token.
  installer::record_pending_restart(4, 3);
  EXPECT_FALSE(restart_required(pending, BlenderDiagnosis::connected, std::nullopt));
  EXPECT_TRUE(installer::pending_restart());
  // Reading the record again supplies the current token, so this time the clearing takes effect.
  EXPECT_FALSE(restart_required(installer::pending_restart(), BlenderDiagnosis::connected, std::nullopt));
  EXPECT_FALSE(installer::pending_restart());
}

TEST(BlenderStatusTransition, PortOwnerAsTheLogShowsIt) {
  EXPECT_EQ(sanitized_port_owner(std::nullopt), "none");
  EXPECT_EQ(sanitized_port_owner("python3.11"), "python3.11");
  // The space and both brackets each turn into an underscore, hence two in a row before the x.
  EXPECT_EQ(sanitized_port_owner("my server (x)"), "my_server__x_");
  EXPECT_EQ(sanitized_port_owner(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(sanitized_port_owner(""), "unknown");
  // Five bytes make three characters. The escape \xa9 ends at the t only because t is not a hex
  // digit; a letter from a to f there would be read as part of it.
  EXPECT_EQ(sanitized_port_owner("\xc3\xa9t\xc3\xa9"), "_t_") << "one mark per character";
}

TEST(BlenderStatusJson, KeysInOrder) {
  // Designated initializers must follow the order of declaration; the fields left out show up as
  // false or null.
  BlenderStatus s{.detected = true, .version = "4.1", .compatible = false, .diagnosis = BlenderDiagnosis::not_running};
  // Comparing the dumped text also checks the key order, which comparing parsed objects could
  // miss.
  EXPECT_EQ(s.to_json().dump(),
            R"({"connected":false,"restartRequired":false,"detected":true,"version":"4.1","compatible":false,)"
            R"("diagnosis":"not_running","runningVersion":null,"portOwner":null,"health":null})");
}

}  // namespace
}  // namespace app_lib::core::blender::status
