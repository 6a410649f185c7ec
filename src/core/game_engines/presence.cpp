/*
 * Builds the presence event and sends it once after a delay. spawn_presence_report sleeps, then
 * awaits compute_presence, which runs the disk scan on a worker, asks running() for the processes
 * and lets presence_event merge both into one flat JSON object. If the disk scan throws, the chain
 * ends there, with a report but no event. The only state held here is the replaceable scan,
 * guarded by its mutex.
 */
#include "src/core/game_engines/presence.h"

#include <limits>
#include <mutex>
#include <stdexcept>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/telemetry_buffer.h"

namespace app_lib::core::game_engines {

namespace async = platform::async;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::size_t kVersionsTextLimit = 32;
constexpr std::size_t kMostVersions = 5;

// A scan may still be running on a worker while the process ends.
std::mutex& g_scan_mu = *platform::lifetime::keep_until_exit<std::mutex>();
// Guarded by g_scan_mu; tests replace the scan.
std::function<Detected()>& g_scan = *platform::lifetime::keep_until_exit<std::function<Detected()>>();

// Copies the function under the lock and calls it after release, so a slow scan does not hold up
// set_installed_scan. An empty function means the real detection.
Detected run_installed_scan() {
  std::function<Detected()> scan;
  {
    std::lock_guard lock(g_scan_mu);
    scan = g_scan;
  }
  return scan ? scan() : detect_installed();
}

// k must not exceed the number of items; there is no check here.
std::string joined(const std::vector<std::string>& items, std::size_t k) {
  std::string out;
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> versions_text(const std::vector<std::string>& list) {
  // Drops versions from the end, the oldest in a sorted list, until the text fits. Five like
  // "2023.2" take 34 characters and four take 27, so four stay.
  std::size_t k = std::min(kMostVersions, list.size());
  while (k >= 2 && joined(list, k).size() > kVersionsTextLimit) --k;
  std::string text = joined(list, k);
  // The loop stops at one version, so a single text that is too long is refused here, as is the
  // empty text of an empty list.
  if (text.empty() || text.size() > kVersionsTextLimit) return std::nullopt;
  return text;
}

json presence_event(const Installed& installed, const Running& running, async::TimePoint started) {
  json p = json::object();
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {{"unity", &installed.unity_versions},
                                                                                {"unreal", &installed.unreal_versions},
                                                                                {"godot", &installed.godot_versions}};
  for (const auto& [engine, list] : lists) {
    // Counts the whole list, even where the text beside it holds fewer: six versions may show as
    // four.
    p[std::string(engine) + "_version_count"] = list->size();
    if (auto text = versions_text(*list)) p[std::string(engine) + "_versions"] = *text;
  }
  p["unity_installed"] = !installed.unity_versions.empty();
  p["unity_hub_installed"] = installed.unity_hub_installed;
  // Unity and Unreal count as installed through their versions, Godot through its own flag, which
  // can be true with an empty list.
  p["unreal_installed"] = !installed.unreal_versions.empty();
  p["godot_installed"] = installed.godot_installed;
  p["roblox_studio_installed"] = installed.roblox_studio_installed;
  p["substance_painter_installed"] = installed.substance_painter_installed;
  for (auto& [k, v] : running.facts(kAllTools)) p[k] = v;
  const auto elapsed = async::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative time becomes 0 before the cast, which would otherwise turn it into a huge number.
  p["detect_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  return p;
}

awaitable<std::optional<json>> compute_presence() {
  // Taken before the disk scan, so detect_ms covers both scans.
  const auto started = async::now();
  auto job = async_runtime().spawn_blocking([] { return run_installed_scan(); });
  auto scanned = co_await job.join();
  // The scan threw. Returning here also skips the process scan.
  if (!scanned) {
    report_once("installed_scan_panicked");
    co_return std::nullopt;
  }
  for (auto code : scanned->problems) report_once(code);
  auto now_running = co_await running();
  co_return presence_event(scanned->installed, now_running, started);
}

void spawn_presence_report(platform::desktop::AppHandle app) {
  // It ends after its one event.
  spawn_for_process([](platform::desktop::AppHandle app) -> awaitable<void> {
    co_await async::sleep(kPresenceDelay);
    auto properties = co_await compute_presence();
    if (!properties) co_return;
    // The size has to be read here, before the properties are moved into the event.
    log::info(kLogTarget, "[game_telemetry] {} ({} facts)", kPresenceEvent, properties->size());
    telemetry_buffer::emit(app, telemetry_buffer::Channel::game_telemetry,
                           telemetry_buffer::PerfEvent{.name = kPresenceEvent, .properties = std::move(*properties)});
  }(std::move(app)));
}

namespace testing {
// An empty function brings the real detection back.
void set_installed_scan(std::function<Detected()> scan) {
  std::lock_guard lock(g_scan_mu);
  g_scan = std::move(scan);
}
}  // namespace testing

}  // namespace app_lib::core::game_engines
