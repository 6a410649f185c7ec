#pragma once
// The coding-agent runtime's reports: the events it sends to crash reporting
// and the interface through which the registry sends them, so that tests can
// record them instead.
//
//   telemetry->capture(RetainedProcessEvent::rss_cap, "key=0123456789ab rss_mb=512");
#include <cstdint>
#include <string_view>

namespace app_lib::core::rarur_process::telemetry {

enum class RetainedProcessEvent : std::uint8_t {
  sub_mismatch = 0,
  orphan_swept = 1,
  kill_unconfirmed = 2,
  auto_disabled = 3,
  idle_unsolicited = 4,
  rss_cap = 5,
  crashed_idle = 6,
  unknown_key = 7,
  spawn_failed = 8,
  remembered_flag_failed = 9,
};

// "retained_process_sub_mismatch", ...
std::string_view name(RetainedProcessEvent event);
// Whether the event is reported at error level (else warning).
bool is_error_level(RetainedProcessEvent event);

class RegistryTelemetry {
 public:
  virtual ~RegistryTelemetry() = default;
  virtual void capture(RetainedProcessEvent event, std::string_view detail) = 0;
  virtual void breadcrumb(std::string_view text) = 0;
};

}  // namespace app_lib::core::rarur_process::telemetry
