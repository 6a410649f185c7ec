#pragma once
// The process-wide log sink: wraps the log plugin's sink, passes every record
// to it unchanged, and feeds crash reporting: warnings and info records become
// breadcrumbs, error records become events of their own, throttled per
// (target, message start) and globally so a repeating error cannot flood the
// service.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/log.h"

namespace app_lib::core::logging::sentry_bridge {

// Records of these targets reach only the wrapped sink.
inline constexpr std::string_view kExcludedTargets[] = {"webview", "sentry", "blender_crash_file", "network_block"};
// Error records of these targets are reported as warning breadcrumbs.
inline constexpr std::string_view kDowngradedTargets[] = {"platform::desktop::plugins::updater", "hardware_plugin"};

inline constexpr std::size_t kMaxKeys = 256;
inline constexpr std::chrono::seconds kWindow{300};
inline constexpr std::size_t kMaxEventsPerWindow = 30;

class SentryLogBridge final : public app_lib::log::Logger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SentryLogBridge(std::shared_ptr<app_lib::log::Logger> inner, std::size_t max_keys = kMaxKeys,
                           std::chrono::seconds window = kWindow, Clock now = std::chrono::steady_clock::now);

  bool enabled(app_lib::log::Level level, std::string_view target) const override;
  void log(const app_lib::log::Record& record) override;
  void flush() override;
  void write_standard_output(std::string_view line) override;

  // Number of throttle keys held (bounded by max_keys).
  std::size_t tracked_keys() const;

 private:
  struct Recent {
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    std::optional<std::chrono::steady_clock::time_point> window_start;
    std::size_t window_count = 0;
  };

  // True when the event may go out (and records it).
  bool admit(const std::string& key);
  void capture_error(std::string_view target, std::string_view message);

  std::shared_ptr<app_lib::log::Logger> inner_;
  std::size_t max_keys_;
  std::chrono::seconds window_;
  Clock now_;
  mutable std::mutex mu_;
  Recent recent_;
};

}  // namespace app_lib::core::logging::sentry_bridge
