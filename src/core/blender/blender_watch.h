#pragma once
// The watch over the user's Blender: every 5 seconds one health request to
// the extension (process and port probes when it does not answer), a memory
// sample, and the judging of main-thread stalls, application pauses and
// exits. Stalls of 30 s or more are reported as "stalled", many short ones
// blocking a large share of ten minutes as "crawling" (each at most once per
// 15 minutes, the stalls in between counted into the next report); an exit
// with crash evidence as "crashed", else one while frozen for 10 s or more as
// "exited_while_frozen", at most 20 per run. Each reply's "perf" goes to the
// performance telemetry (events on "blender-perf"), then the render-power hint
// runs; each reply's "exports" go to the export telemetry task, which the
// watch starts.
//
//   blender_watch::spawn(app);   // start-up; runs for the life of the process
//
// Ownership: the task owns the Watch, the Reporter, the hint and the loop
// state; no lock. Exit reports run on a plain thread of their own. The shared
// Blender facts of crash reports are written under their own lock once per tick.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "platform/desktop/app.h"
#include "src/core/blender/crash_evidence.h"
#include "src/core/blender/export_telemetry.h"
#include "src/core/blender/resource_snapshot.h"

namespace app_lib::core::blender::blender_watch {

inline constexpr std::string_view kLogTarget = "core::blender::blender_watch";
inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kPauseGap{60};
inline constexpr std::uint64_t kStaleHeartbeatMs = 10000;
inline constexpr std::uint32_t kMostExitReports = 20;

using MonoTime = platform::async::TimePoint;
using Duration = platform::async::Duration;
using WallTime = std::chrono::system_clock::time_point;

struct WatchSample {
  resource_snapshot::MachineMemory memory;
  std::optional<std::uint64_t> blender_memory_mb;
};

struct BlenderInfo {
  std::optional<std::string> blender_version;
  std::optional<std::string> gpu_vendor;
  nlohmann::json scene = nlohmann::json::object();  // "scene_" facts, in key order
  nlohmann::json tags() const;
};

struct Stall {
  std::optional<std::uint64_t> min_ram_available_mb;
  std::optional<std::uint64_t> peak_commit_used_mb;
  std::optional<std::uint64_t> peak_vram_used_mb;
  std::optional<std::uint64_t> peak_blender_memory_mb;
  BlenderInfo info;
  std::optional<std::uint32_t> peak_memory_pressure;
  MonoTime started_at;
  std::optional<Duration> cut_by_app_pause;
  std::uint64_t peak_heartbeat_age_ms = 0;
  std::uint64_t peak_swap_used_mb = 0;
  std::uint32_t listener_silent_ticks = 0;
  bool during_agent_op = false;

  void absorb(const WatchSample& sample);
  nlohmann::json facts(std::uint64_t stall_seconds) const;
  nlohmann::json tags() const;
};

struct Watch {
  WatchSample last_sample;
  std::optional<Stall> stall;
  BlenderInfo info;
  std::optional<std::uint32_t> pid;
  std::optional<WallTime> last_alive_at;
  std::optional<MonoTime> listener_stopped_since;
  std::optional<MonoTime> resumed_at;
  std::uint64_t active_count = 0;

  // The open stall, or a new one starting at the later of `start` and `resumed_at`.
  Stall& open_stall(MonoTime start);
};

struct ExitFacts {
  WatchSample last_sample;
  std::optional<std::pair<Duration, Stall>> frozen;
  BlenderInfo info;
  WallTime last_alive_at;
  std::optional<Duration> listener_stopped_for;
  std::uint32_t pid = 0;
  bool during_agent_op = false;
};

struct StallEnded {
  Stall stall;
  Duration duration{};
};
using Action = std::variant<StallEnded, ExitFacts>;
// (end, duration) of the action's stall; none for an exit without a frozen stall.
std::optional<std::pair<MonoTime, Duration>> stall_ended(const Action& action);

struct RateLimit {
  Duration held{};
  std::optional<MonoTime> last_report;
  std::uint32_t held_count = 0;
  // (count, held seconds) when eligible and 900 s since the last report.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> note(MonoTime at, Duration duration, bool eligible);
};

struct Reporter {
  std::deque<std::tuple<MonoTime, Duration, bool>> window;  // (end, duration, during_agent_op)
  RateLimit stalls;
  RateLimit crawl;
  void act(Action action);
};

// "key=value" pairs of the numbers, booleans, nulls and "scene_" facts, in key order.
std::string compact(const nlohmann::json& map);

struct StatusObservation {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> heartbeat_age_ms;
  int listener_state = 3;  // 0 starting, 1 ticking, 2 stale, 3 inconsistent
  std::uint64_t active_count = 0;
  std::optional<std::string> blender_version;
  std::optional<std::string> gpu_vendor;
  nlohmann::json scene = nlohmann::json::object();
  std::optional<nlohmann::json> perf;
  std::optional<nlohmann::json> exports;
  WatchSample sample;
};
enum class Liveness { alive, exited, unknown };
struct ProcessObservation {
  Liveness liveness = Liveness::unknown;
  bool listener_silent = false;
  std::optional<WatchSample> sample;
};
using Observation = std::variant<StatusObservation, ProcessObservation>;

// The scene facts of a status result's "scene_state".
nlohmann::json scene_facts(const nlohmann::json& result);

// Everything one tick does after observing, on the loop's state.
struct Loop {
  Watch watch;
  Reporter reporter;
  std::uint32_t failed_probes = 0;
  MonoTime previous_mono;
  WallTime previous_wall;
  std::optional<platform::async::Sender<export_telemetry::ExportBatch>> exports;

  void apply(std::optional<Observation> observation, MonoTime now, WallTime wall_now);
};

boost::asio::awaitable<std::optional<Observation>> observe(const Watch& watch, std::uint32_t& failed_probes);
boost::asio::awaitable<WatchSample> sample(std::optional<std::uint32_t> pid);

void spawn(platform::desktop::AppHandle app);

namespace testing {
// Replaces the wall clock (none: restores it).
void set_wall_clock(std::function<WallTime()> clock);
void reset_exit_reports();
// Where exit reports look for crash files (none: the system's places).
void set_crash_places(std::optional<crash_evidence::Places> places);
}  // namespace testing

}  // namespace app_lib::core::blender::blender_watch
