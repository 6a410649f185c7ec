#pragma once
// Once per start, half a minute in, the page learns which game engines and 3D
// tools are installed (with the Unity, Unreal and Godot versions) and which
// run: one "game_engine_presence" event on the "game-telemetry" channel.
//
//   game_engines::spawn_presence_report(app);   // from start-up; detached
//
// Unreadable places are reported once each; a failed installed scan sends no
// event.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "src/core/game_engines/installed.h"
#include "src/core/game_engines/running.h"

namespace app_lib::core::game_engines {

inline constexpr std::chrono::seconds kPresenceDelay{30};
inline constexpr std::string_view kPresenceEvent = "game_engine_presence";

void spawn_presence_report(platform::desktop::AppHandle app);

// The event's properties; none when the installed scan failed.
boost::asio::awaitable<std::optional<nlohmann::json>> compute_presence();

nlohmann::json presence_event(const Installed& installed, const Running& running, platform::async::TimePoint started);

// The first versions joined with "," that fit in 32 characters (five at most);
// none for an empty list.
std::optional<std::string> versions_text(const std::vector<std::string>& versions);

namespace testing {
// Replaces the installed scan of compute_presence (none: restores it).
void set_installed_scan(std::function<Detected()> scan);
}  // namespace testing

}  // namespace app_lib::core::game_engines
