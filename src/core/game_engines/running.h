#pragma once
// Which game engines and 3D tools run on this machine, and which engine
// projects they have open. One scan is shared by the presence report, the
// export telemetry and the Blender resource snapshot through a process-wide
// cache that is fresh for 60 seconds.
//
//   auto now = co_await game_engines::running();        // scans when the cache is stale
//   if (now.has(game_engines::Tool::unity)) ...
//   auto seen = game_engines::cached_with_refresh();    // never waits; refreshes in the background
//
// Only this user's processes are looked at. The name of a process is its
// executable's file name, else its argv[0]'s (the kernel's `comm` is cut to 15
// characters); command lines are read only for Unity, Unreal and Godot.
//
// Locks: the cache and the set of reported codes each have a mutex held only
// to copy, insert or replace, never while scanning, logging or reporting.
// The refresh flag is an atomic.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::core::game_engines {

inline constexpr std::string_view kLogTarget = "app_lib::core::game_engines";

enum class Tool : std::uint8_t {
  unity,
  unity_hub,
  unreal,
  godot,
  roblox_studio,
  substance_painter,
  maya,
  max_3ds,
  zbrush,
  houdini,
  marmoset_toolbag,
  rizomuv,
};
inline constexpr Tool kAllTools[] = {
    Tool::unity, Tool::unity_hub, Tool::unreal, Tool::godot,   Tool::roblox_studio,    Tool::substance_painter,
    Tool::maya,  Tool::max_3ds,   Tool::zbrush, Tool::houdini, Tool::marmoset_toolbag, Tool::rizomuv};
// "unity", "unity_hub", ..., "3ds_max", ...
std::string_view key(Tool tool);

enum class Engine : std::uint8_t { unity, unreal, godot };
// The key of the engine's tool: "unity", "unreal", "godot".
std::string_view key(Engine engine);
std::optional<Engine> engine_of(Tool tool);
Tool tool_of(Engine engine);

// The tool a process name stands for (".exe" and ASCII case ignored).
std::optional<Tool> recognise(std::string_view process_name);

// The project folder a command line names for the tool (the first argument is
// the executable); none when it names none or a relative one.
std::optional<std::filesystem::path> project_of(Tool tool, const std::vector<std::string>& args);

struct Running {
  std::vector<std::pair<Tool, std::filesystem::path>> projects;
  std::set<Tool> tools;

  bool has(Tool tool) const { return tools.contains(tool); }
  // ("<key>_running", has) for each tool, in the order given.
  std::vector<std::pair<std::string, nlohmann::json>> facts(std::span<const Tool> which) const;
};

// The blocking scan of `proc_root`, this user's processes only.
Running scan_running(const std::filesystem::path& proc_root = "/proc");

struct Cached {
  bool fresh = false;  // fewer than 60 whole seconds old
  Running running;
};
std::optional<Cached> cached();

// The cached answer while fresh, else a scan on the blocking pool, which is
// then cached (also an empty answer after a failed scan).
boost::asio::awaitable<Running> running();

// For callers that must answer at once: the cache as it is (fresh, stale or
// none), and, when it is not fresh, one background refresh on the
// application's runtime unless one is under way.
std::optional<Cached> cached_with_refresh();

// Logs and reports a code of dropped game-engine telemetry, once per process.
void report_once(std::string_view code);

// The first regular file with the extension "uproject" (any case) among the
// folder's first 2,000 entries.
std::optional<std::filesystem::path> uproject_in(const std::filesystem::path& folder);

namespace testing {
// Empties the cache, the set of reported codes and the scan count; points the
// scan at `proc_root` and removes the gate.
void reset(std::filesystem::path proc_root = "/proc");
// Called on the blocking pool before each scan of `running` (tests hold it).
void set_scan_gate(std::function<void()> gate);
std::size_t scans();
}  // namespace testing

}  // namespace app_lib::core::game_engines
