#pragma once
// Helpers every network diagnosis shares: an interval gate so that a diagnosis
// runs at most once per interval, and the one-line text of a failure with the
// causes beneath it.
//
//   static connectivity_probe::DebounceRecord last_report_at;
//   if (!connectivity_probe::debounce(last_report_at, platform::async::now(), std::chrono::seconds(1800))) return;
//   log("probe failed: " + connectivity_probe::error_chain("error sending request", {"connection refused"}));
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/async/time.h"

namespace app_lib::core::logging::connectivity_probe {

// Owned by its caller, process-wide; starts empty. `at` is protected by `mu`.
struct DebounceRecord {
  std::mutex mu;
  std::optional<platform::async::TimePoint> at;
};

// True (and `now` recorded) when nothing is recorded or at least `interval`
// whole seconds have passed since the recorded instant; false otherwise.
bool debounce(DebounceRecord& record, platform::async::TimePoint now, std::chrono::seconds interval);

// The error's own text, then " -> " and each cause, outermost first.
std::string error_chain(std::string_view text, std::span<const std::string> causes = {});

}  // namespace app_lib::core::logging::connectivity_probe
