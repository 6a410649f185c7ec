#pragma once
// Roblox Studio's own MCP server stays off until the user's Studio settings
// turn it on ("mcp-server": {"enabled": true} in every numbered settings file
// under ~/Library/Roblox/AssistantSettings). This module turns that switch on
// (never off), remembers whether the Studio that runs now was started before
// the switch changed and so must restart, and restarts Studio on request,
// reopening the place file that was open.
//
//   auto report = studio_switch::ensure_studio_mcp_switch_report();   // blocks: run on the blocking pool
//   auto outcome = co_await studio_switch::restart_roblox_studio(studio_switch::studio_settings());
//
// Studio is driven only through system tools whose absolute paths are
// settings (QUORREL_PS_PATH, QUORREL_LSOF_PATH, QUORREL_OSASCRIPT_PATH,
// QUORREL_OPEN_PATH), each started with a cleared environment. Two
// process-wide memos (the last process scan, at most 2 s old when reused; the
// restart memo) each sit behind their own mutex; a switch run holds the
// restart memo's lock for its whole file work, so runs never interleave their
// rewrites. The scan memo's lock is never taken while holding the other.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::plugins::studio_switch {

inline constexpr std::string_view kBundleName = "RobloxStudio.app";
inline constexpr std::string_view kBundleIdentifier = "com.roblox.RobloxStudio";

// Where Studio and the tools are; read from the environment at each use.
struct StudioSettings {
  std::optional<std::filesystem::path> home;  // none: no home folder known
  std::filesystem::path applications_dir;     // QUORREL_APPLICATIONS_DIR, "/Applications"
  std::filesystem::path ps = "/usr/bin/ps";
  std::filesystem::path lsof = "/usr/bin/lsof";
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::filesystem::path open = "/usr/bin/open";
};
StudioSettings studio_settings();
std::filesystem::path studio_bundle_path(const StudioSettings& settings);

enum class StudioSwitchOutcome { Unchanged, Enabled, NoSettings, Failed };

struct StudioSwitchReport {
  StudioSwitchOutcome outcome = StudioSwitchOutcome::NoSettings;
  bool studio_running = false;  // Enabled only: Studio ran when the switch was turned on
  bool restart_pending = false;
};

using ProcessFinder = std::function<std::optional<std::uint32_t>()>;

// With the cached process scan and the settings of the environment. Blocks.
StudioSwitchReport ensure_studio_mcp_switch_report();
StudioSwitchReport ensure_studio_mcp_switch_report_with(const StudioSettings& settings, const ProcessFinder& find);

// One fresh scan of the process list; the cached one reuses a scan under 2 s old.
std::optional<std::uint32_t> studio_process_id(const StudioSettings& settings);
std::optional<std::uint32_t> studio_process_id_cached(const StudioSettings& settings);

// --- Readers of outside bytes (pure) ------------------------------------------------

// The first "<pid> <command>" line whose command's last path component is "RobloxStudio".
std::optional<std::uint32_t> studio_pid_in_ps_output(std::string_view output);
// The first "n<path>" line naming an .rbxl or .rbxlx file outside "/AutoSaves/".
std::optional<std::string> place_in_lsof_output(std::string_view output);
// A numbered settings file: an all-digit UTF-8 stem and the extension "json" exactly.
bool is_settings_file_name(const std::filesystem::path& name);
// The file's new text with the switch on; none when it stays as it is (not a
// JSON object, or the switch is already on).
std::optional<std::string> switched_settings_text(std::string_view text);

// --- Restart -------------------------------------------------------------------------

enum class RestartKind { Relaunched, NotRunning, StillRunning, LaunchFailed };
struct RestartStudioOutcome {
  RestartKind kind = RestartKind::LaunchFailed;
  bool reopened_place = false;  // Relaunched only
  nlohmann::json to_json() const;
  bool operator==(const RestartStudioOutcome&) const = default;
};

// Quits a running Studio (waiting up to 25 s on the toolkit's clock), starts it
// again with its open place, three attempts of 20 s each. Tool runs go to the
// blocking pool.
boost::asio::awaitable<RestartStudioOutcome> restart_roblox_studio(StudioSettings settings);

// IPC command `restart_roblox_studio`: never an error.
void restart_roblox_studio_command(platform::desktop::Invoke inv);

// Tests: both memos back to their initial state.
void reset_studio_memos_for_tests();

}  // namespace app_lib::core::plugins::studio_switch
