/*
 * Keeps repeated diagnoses apart and joins failure texts; the gate checks and records under one
 * lock, so simultaneous callers cannot both pass.
 */
#include "src/core/logging/connectivity_probe.h"

namespace app_lib::core::logging::connectivity_probe {

bool debounce(DebounceRecord& record, platform::async::TimePoint now, std::chrono::seconds interval) {
  std::lock_guard lock(record.mu);
  // The cast truncates: 599.9 s counts as 599. A refusal leaves the recorded instant alone, so it
  // does not prolong the wait.
  if (record.at && std::chrono::duration_cast<std::chrono::seconds>(now - *record.at) < interval) return false;
  record.at = now;
  return true;
}

std::string error_chain(std::string_view text, std::span<const std::string> causes) {
  std::string out(text);
  for (const auto& cause : causes) {
    out += " -> ";
    out += cause;
  }
  return out;
}

}  // namespace app_lib::core::logging::connectivity_probe
