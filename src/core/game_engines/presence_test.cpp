/*
 * Checks the event's text and properties directly, then the timed report from start to finish. The
 * fixture swaps in a manual clock, an empty process folder and a recorder for reports, so the
 * tests depend neither on real time nor on the tools of the machine. Its destructor puts the real
 * disk scan back, since that hook is global and would reach later tests.
 */
#include "src/core/game_engines/presence.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "src/core/telemetry_buffer.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::game_engines {
namespace {

namespace async = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;

// The first row is cut by length: four versions take 27 characters and a fifth would make 34. The
// third is cut by number: five take just 19, yet the sixth is left out.
TEST(Presence, VersionsTextFitsThirtyTwoCharacters) {
  EXPECT_EQ(versions_text({"2023.2", "2023.1", "2022.3", "2021.3", "2020.3", "2019.4"}), "2023.2,2023.1,2022.3,2021.3");
  EXPECT_EQ(versions_text({"5.4", "5.3"}), "5.4,5.3");
  EXPECT_EQ(versions_text({"1.1", "1.2", "1.3", "1.4", "1.5", "1.6"}), "1.1,1.2,1.3,1.4,1.5");
  EXPECT_EQ(versions_text({}), std::nullopt);
}

TEST(Presence, NothingInstalledNothingRunning) {
  auto p = presence_event({}, {}, async::now());
  // Three version counts, six installed flags, twelve running flags and detect_ms. The version
  // texts are missing because the lists are empty.
  EXPECT_EQ(p.size(), 3u + 6u + 12u + 1u);
  for (auto key : {"unity_version_count", "unreal_version_count", "godot_version_count"}) EXPECT_EQ(p[key], 0) << key;
  for (auto& [k, v] : p.items()) {
    EXPECT_FALSE(k.ends_with("_versions")) << k;
    if (v.is_boolean()) {
      EXPECT_FALSE(v.get<bool>()) << k;
    }
  }
  EXPECT_TRUE(p["detect_ms"].is_number_unsigned());
  // The key comes from key(Tool), not from the enumerator's name max_3ds.
  EXPECT_TRUE(p.contains("3ds_max_running"));
}

// The leading colons matter: inside this namespace, plain "testing" means game_engines::testing.
class PresenceReport : public ::testing::Test {
 protected:
  // clock is declared before use, so it is built first and outlives the override that refers to
  // it.
  PresenceReport() : use(clock) {
    testing::reset(empty_proc.path());
    telemetry_buffer::reset_for_tests();
    fakes::ReportRecorder::get().clear();
  }
  ~PresenceReport() override {
    testing::set_installed_scan(nullptr);
    game_engines::testing::reset();
  }
  test_support::TempDir empty_proc;
  async::ManualClock clock;
  async::ClockOverride use;
};

TEST_F(PresenceReport, OneEventThirtySecondsInWithTheExactProperties) {
  testing::set_installed_scan([] {
    Detected d;
    d.installed.unity_versions = {"2023.2", "2023.1", "2022.3", "2021.3", "2020.3", "2019.4"};
    d.installed.unreal_versions = {"5.4", "5.3"};
    d.installed.godot_installed = true;
    // The same code twice, to show below that it is reported once.
    d.problems = {"godot_config_unreadable", "godot_config_unreadable"};
    return d;
  });
  spawn_presence_report({});
  // The report must be asleep before the clock moves. Otherwise its 30 seconds could start after
  // the advance, and the event would not come when expected.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_EQ(telemetry_buffer::take_held_for_tests(telemetry_buffer::Channel::game_telemetry), json::array());
  clock.advance(1s);
  json held;
  // The scans go on in other threads once the sleep ends, so the event is polled for. Polling
  // stops at the first result that is not empty, so held keeps it.
  ASSERT_TRUE(test_support::eventually([&] {
    held = telemetry_buffer::take_held_for_tests(telemetry_buffer::Channel::game_telemetry);
    return !held.empty();
  }));
  ASSERT_EQ(held.size(), 1u);
  // All six Unity versions are counted though four are named. Godot is installed with no version,
  // so its text is missing. detect_ms is 0 because the manual clock stands still during the scans.
  json expected = {{"unity_version_count", 6},
                   {"unity_versions", "2023.2,2023.1,2022.3,2021.3"},
                   {"unreal_version_count", 2},
                   {"unreal_versions", "5.4,5.3"},
                   {"godot_version_count", 0},
                   {"unity_installed", true},
                   {"unity_hub_installed", false},
                   {"unreal_installed", true},
                   {"godot_installed", true},
                   {"roblox_studio_installed", false},
                   {"substance_painter_installed", false},
                   {"detect_ms", 0}};
  for (Tool t : kAllTools) expected[std::string(key(t)) + "_running"] = false;
  EXPECT_EQ(held[0], (json{{"name", "game_engine_presence"}, {"properties", expected}}));
  EXPECT_EQ(fakes::ReportRecorder::get().count("game_telemetry", "godot_config_unreadable"), 1u);
}

TEST_F(PresenceReport, AFailedInstalledScanIsReportedOnceAndSendsNothing) {
  testing::set_installed_scan([]() -> Detected { throw std::runtime_error("scan broke"); });
  // The second run fails in the same way but must not add a second report.
  for (int run = 0; run < 2; ++run) {
    auto r = async_runtime().block_on(compute_presence());
    // The outer result says that the coroutine finished, the inner one that it gave no event.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(fakes::ReportRecorder::get().count("game_telemetry", "installed_scan_panicked"), 1u);
  // The process scan comes after the disk scan, so a failure in the first must leave this count at
  // zero.
  EXPECT_EQ(testing::scans(), 0u);  // no running scan either
}

}  // namespace
}  // namespace app_lib::core::game_engines
