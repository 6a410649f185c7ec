#pragma once
// The extension's performance records, turned into events for the web
// interface: the render configuration when it changes, one event per finished
// render (the last of a batch with the machine conditions sampled while it
// ran and the memory maxima), and viewport frame-time windows. Data problems
// and the extension's own failures go to crash reporting.
//
//   auto [events, on_battery] = co_await perf_telemetry::observe(perf, pid, memory, now);
//   for (auto& e : events) telemetry_buffer::emit(app, Channel::blender_perf, e);
//
// State: one process-wide Telemetry behind a mutex, taken only by the watch
// task, never held while sampling, reporting or emitting. The reported-codes
// set has a mutex of its own, taken only for its insert.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/blender/perf_os.h"
#include "src/core/telemetry_buffer.h"

namespace app_lib::core::blender::perf_telemetry {

inline constexpr std::string_view kLogTarget = "core::blender::perf_telemetry";
inline constexpr std::size_t kMostSamples = 360;

using MonoTime = platform::async::TimePoint;
using PerfEvent = telemetry_buffer::PerfEvent;

struct Viewport {
  std::uint64_t buckets[6] = {};
  std::map<std::string, std::uint64_t> counters;
  std::uint64_t frames = 0;
  std::uint64_t total_ms = 0;
};

// The tick's memory figures in MiB.
struct TickMemory {
  std::optional<std::uint64_t> blender_mb;
  std::optional<std::uint64_t> vram_used_mb;
  std::optional<std::uint64_t> vram_total_mb;
};

struct Telemetry {
  bool has_last_seq = false;
  std::uint64_t last_seq = 0;
  std::optional<std::uint64_t> renders_finished;
  std::optional<std::uint64_t> blender_memory_max_mb;
  std::optional<std::uint64_t> vram_used_max_mb;
  std::optional<std::uint64_t> vram_total_mb;
  std::optional<std::uint64_t> gpu_auto_seq;
  std::vector<perf_os::OsSample> os_samples;
  std::optional<std::uint32_t> blender_pid;
  std::optional<std::pair<MonoTime, Viewport>> viewport_baseline;
  std::optional<MonoTime> last_sample_at;
  std::optional<nlohmann::json> last_config;

  // Bookkeeping and events of one payload; the problem code, if any
  // ("renders_not_a_list", "render_without_seq", "viewport_malformed").
  std::optional<std::string_view> ingest(const nlohmann::json& perf, std::optional<perf_os::OsSample> sample,
                                         const TickMemory& memory, MonoTime now, std::vector<PerfEvent>& events);
  // The new failure records of the automatic GPU setup.
  std::vector<nlohmann::json> gpu_auto_events(const nlohmann::json& perf);
};

struct Observed {
  std::vector<PerfEvent> events;
  bool sampled = false;  // an OS sample was taken in this call
  std::optional<bool> sample_on_battery;
};

// The per-tick step; never fails.
boost::asio::awaitable<Observed> observe(nlohmann::json perf, std::optional<std::uint32_t> blender_pid,
                                         TickMemory memory, MonoTime now);
bool render_active(const nlohmann::json& perf);
PerfEvent event(std::string_view name, const nlohmann::json& value);
// Reports a handled warning at most once per code per process.
void report_once_with(std::string_view code, std::string_view message,
                      const std::optional<nlohmann::json>& context = std::nullopt);
nlohmann::json gpu_auto_facts(const nlohmann::json& record, std::initializer_list<const char*> keys);
// The context of a throttle report; `error` is left out when the record has none.
nlohmann::json throttle_failures(const nlohmann::json& record, const nlohmann::json* error);
// The OS aggregates of a render batch.
nlohmann::json os_aggregates(const std::vector<perf_os::OsSample>& samples);

namespace testing {
// Puts the process-wide Telemetry and the reported-codes set back to their start.
void reset();
}  // namespace testing

}  // namespace app_lib::core::blender::perf_telemetry
