/*
 * Checks the choice of state as a table of independent calls, then a whole run of ticks against a
 * window that can be told to refuse. The run carries one hint and one time through all its ticks,
 * so each step depends on those before it and the order cannot be changed freely.
 */
#include "src/core/blender/render_power.h"

#include <gtest/gtest.h>

#include "src/core/blender/perf_telemetry.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::blender::render_power {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using MonoTime = platform::async::TimePoint;

TEST(RenderPowerState, Transitions) {
  const MonoTime t0 = MonoTime{} + 1000s;
  const Hint none{};
  const Hint battery{.power = Power::battery};
  // The plugged cases below count from this time: 3 seconds later is not yet settled, 4 seconds
  // later is.
  const Hint plugged{.power = Power::plugged, .plugged_at = t0};
  const struct {
    const char* name;
    Hint hint;
    bool rendering;
    std::optional<bool> on_battery;
    MonoTime now;
    Power want;
  } cases[] = {
      {"none, rendering on battery", none, true, true, t0, Power::battery},
      {"battery, plugged in", battery, true, false, t0, Power::plugged},
      {"battery, render ended", battery, false, true, t0, Power::none},
      {"battery, reading failed", battery, true, std::nullopt, t0, Power::battery},
      {"plugged, render ended", plugged, false, false, t0 + 1s, Power::none},
      {"plugged, on battery again", plugged, true, true, t0 + 1s, Power::battery},
      {"plugged, settled", plugged, true, false, t0 + 4s, Power::none},
      {"plugged, settled, reading failed", plugged, true, std::nullopt, t0 + 4s, Power::none},
      {"plugged, not settled", plugged, true, false, t0 + 3s, Power::plugged},
      {"none, rendering on mains", none, true, false, t0, Power::none},
      {"none, rendering, reading failed", none, true, std::nullopt, t0, Power::none},
  };
  for (const auto& c : cases) EXPECT_EQ(desired(c.hint, c.rendering, c.on_battery, c.now), c.want) << c.name;
}

// Ticks with a recording window: battery and plugged are re-sent every tick,
// none once, and a failed send is retried and reported once.
TEST(RenderPowerTick, SendsAndRetries) {
  perf_telemetry::testing::reset();
  fakes::ReportRecorder::get().clear();
  std::vector<std::string> sent;
  bool window_takes = true;
  Emit emit = [&](const json& payload) -> std::optional<std::string> {
    if (!window_takes) return "window_not_found";
    sent.push_back(payload["power"].get<std::string>());
    return std::nullopt;
  };
  Hint hint;
  MonoTime now = MonoTime{} + 1000s;
  auto tick_with = [&](bool rendering, std::optional<bool> battery) {
    // Longer than the 4 seconds the plugged state lasts, so the tick after the one that sends
    // plugged already finds it settled.
    now += 5s;
    ASSERT_TRUE(
        async_runtime().block_on(tick(hint, rendering, std::optional<std::optional<bool>>(battery), emit, now)));
  };
  tick_with(true, false);  // rendering on mains: nothing
  tick_with(true, true);
  tick_with(true, true);
  tick_with(true, false);
  tick_with(true, false);
  // The state is still none and was delivered, so nothing is sent.
  tick_with(true, false);
  EXPECT_EQ(sent, (std::vector<std::string>{"battery", "battery", "plugged", "none"}));
  // A background render counts as rendering.
  BACKGROUND_RENDERS.fetch_add(1);
  // The first argument says that no render runs; the raised counter alone makes this tick send
  // battery.
  tick_with(false, true);
  BACKGROUND_RENDERS.fetch_sub(1);
  window_takes = false;
  // The state moves to none but the window refuses it; the next tick tries again and is refused
  // too.
  tick_with(false, true);
  tick_with(false, true);
  window_takes = true;
  // The state has not changed since the refusal; it is sent only because the last send failed. The
  // tick after this one is silent.
  tick_with(false, true);
  tick_with(false, true);
  EXPECT_EQ(sent, (std::vector<std::string>{"battery", "battery", "plugged", "none", "battery", "none"}));
  // Two sends failed, yet only one report was made.
  EXPECT_EQ(fakes::ReportRecorder::get().count("blender_perf", "render_power_emit_failed"), 1u);
}

}  // namespace
}  // namespace app_lib::core::blender::render_power
