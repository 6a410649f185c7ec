/*
 * Decides on each tick which power hint the main window should show, and sends it. The function
 * tick finds out whether a render runs and what the battery says, lets desired pick the next state
 * without side effects, stores it in the hint and emits it. The hint carries the time of plugging
 * in and the outcome of the last send from one tick to the next.
 */
#include "src/core/blender/render_power.h"

#include "src/core/blender/perf_os.h"
#include "src/core/blender/perf_telemetry.h"
#include "src/core/log.h"

namespace app_lib::core::blender::render_power {

using boost::asio::awaitable;
using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "core::blender::perf_telemetry";
constexpr std::chrono::seconds kPluggedFor{4};
}  // namespace

std::atomic<std::int64_t> BACKGROUND_RENDERS{0};

std::string_view event_name(Power p) {
  switch (p) {
    case Power::battery: return "battery";
    case Power::plugged: return "plugged";
    default: return "none";
  }
}

std::string_view debug_name(Power p) {
  switch (p) {
    case Power::battery: return "Battery";
    case Power::plugged: return "Plugged";
    default: return "None";
  }
}

Power desired(const Hint& hint, bool rendering, std::optional<bool> battery, platform::async::TimePoint now) {
  // The 4 seconds include their end: plugged in at second 100, the hint is not yet settled at 103
  // and is settled at 104. A time before plugged_at does not count as settled.
  const bool settled = hint.plugged_at && now >= *hint.plugged_at && now - *hint.plugged_at >= kPluggedFor;
  if (!rendering) return Power::none;
  // This comes before the settled check, so unplugging again brings the battery hint back at once.
  if (battery == true) return Power::battery;
  if (battery == false && hint.power == Power::battery) return Power::plugged;
  if (hint.power == Power::plugged && settled) return Power::none;
  return hint.power;
}

Emit to_main_window(platform::desktop::AppHandle app) {
  return [app = std::move(app)](const json& payload) -> std::optional<std::string> {
    auto sent = app.emit_to(kWindow, kEvent, payload);
    if (sent) return std::nullopt;
    return sent.error().message;
  };
}

awaitable<void> tick(Hint& hint, bool render_active_in_perf, std::optional<std::optional<bool>> sample_on_battery,
                     Emit emit, platform::async::TimePoint now) {
  const bool rendering = render_active_in_perf || BACKGROUND_RENDERS.load() > 0;
  std::optional<bool> battery;
  // A sample that holds none was taken but gave no answer; it counts as unknown and the battery is
  // not read again.
  if (sample_on_battery) {
    battery = *sample_on_battery;
  } else if (rendering) {
    auto read = co_await perf_os::on_battery();
    battery = read;
  }
  const Power next = desired(hint, rendering, battery, now);
  bool send = false;
  if (next != hint.power) {
    hint.power = next;
    hint.plugged_at = next == Power::plugged ? std::optional(now) : std::nullopt;
    log::info(kLogTarget, "[blender_perf] render power: {}", debug_name(next));
    send = true;
  } else {
    // An unchanged none is sent again only after a failed send, so that the window does not keep
    // showing an old hint.
    send = next != Power::none || !hint.delivered;
  }
  if (!send) co_return;
  auto failed = emit(json{{"power", event_name(hint.power)}});
  hint.delivered = !failed;
  if (failed) {
    log::warn(kLogTarget, "[blender_perf] render power not delivered: {}", *failed);
    perf_telemetry::report_once_with("render_power_emit_failed",
                                     "The plug-in hint's state could not reach the main window; see RUN-1608");
  }
}

}  // namespace app_lib::core::blender::render_power
