#pragma once
// The plug-in hint of the main window: "battery" while a render runs on
// battery power, "plugged" briefly once the machine is plugged in during such
// a render, "none" otherwise. Decided once per watch tick and sent to the main
// window as "blender-render-power"; battery and plugged are re-sent every tick.
//
//   render_power::Hint hint;                                   // the watch task's
//   co_await render_power::tick(hint, render_active, on_battery, app, now);
//
// BACKGROUND_RENDERS counts the hidden background renders in flight (each
// holds it raised while its worker runs), so they count as active renders.
// The hint belongs to the watch task alone; the counter is atomic.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/desktop/app.h"

namespace app_lib::core::blender::render_power {

inline constexpr std::string_view kEvent = "blender-render-power";
inline constexpr std::string_view kWindow = "main";

extern std::atomic<std::int64_t> BACKGROUND_RENDERS;

enum class Power : std::uint8_t { none, battery, plugged };
std::string_view event_name(Power power);  // "none", "battery", "plugged"
std::string_view debug_name(Power power);  // "None", "Battery", "Plugged"

struct Hint {
  Power power = Power::none;
  std::optional<platform::async::TimePoint> plugged_at;
  bool delivered = true;
};

// The state the hint should move to; `battery` none means unknown.
Power desired(const Hint& hint, bool rendering, std::optional<bool> battery, platform::async::TimePoint now);

// Sends {"power": ...}; an error text when the window did not take it.
using Emit = std::function<std::optional<std::string>(const nlohmann::json& payload)>;
// The main window of the running application.
Emit to_main_window(platform::desktop::AppHandle app);

// One tick. `sample_on_battery` is the reading the performance step took this
// tick (outer none: it took none); without one the battery is read here, but
// only while rendering.
boost::asio::awaitable<void> tick(Hint& hint, bool render_active_in_perf,
                                  std::optional<std::optional<bool>> sample_on_battery, Emit emit,
                                  platform::async::TimePoint now);

}  // namespace app_lib::core::blender::render_power
