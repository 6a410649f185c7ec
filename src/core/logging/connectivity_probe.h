#pragma once
// Helpers every network diagnosis shares: an interval gate so that a diagnosis
// runs at most once per interval, and the one-line text of a failure with the
// causes beneath it. And the gate probe the web interface asks for: the
// service's "/health" fetched once over each TLS stack, both outcomes in one
// error line, a network-block report when an answer did not come from the
// service's own edge or was refused.
//
//   static connectivity_probe::DebounceRecord last_report_at;
//   if (!connectivity_probe::debounce(last_report_at, platform::async::now(), std::chrono::seconds(1800))) return;
//   log("probe failed: " + connectivity_probe::error_chain("error sending request", {"connection refused"}));
//   co_await connectivity_probe::log_gate_connectivity_probe("chat_send_failed");
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/time.h"
#include "platform/desktop/invoke.h"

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

// --- Gate probe ------------------------------------------------------------------

inline constexpr std::string_view kGateLogTarget = "connectivity_probe";
inline constexpr std::chrono::seconds kGateInterval{600};
inline constexpr std::chrono::seconds kGateRequestLimit{15};
inline constexpr std::size_t kTriggerChars = 80;

// An HTTP answer of one stack: its status and whether it came through the
// service's own edge (its Via header).
struct ProbeAnswer {
  std::uint16_t status = 0;
  bool through_edge = false;
};
struct ProbeOutcome {
  std::string text;  // "status=200 OK in 12ms", "FAILED after 3ms: ...", "client build FAILED: ..."
  std::optional<ProbeAnswer> answer;
};

// "status=" + code and reason phrase + " in " + milliseconds + "ms".
std::string answer_text(std::uint16_t status, std::uint64_t elapsed_ms);
// The first 80 characters (UTF-8 characters, not bytes).
std::string shorten_trigger(std::string_view trigger);
// The service's "/health" under QUORREL_API_BASE_URL, trailing "/" removed.
std::string gate_probe_url();
// A 401 or 403 answer, or one that did not pass the service's edge, calls for a report.
bool report_due(const ProbeOutcome& builtin_tls, const ProbeOutcome& system_tls);
std::string gate_log_line(std::string_view trigger, std::string_view url, const ProbeOutcome& builtin_tls,
                          const ProbeOutcome& system_tls);

// One GET through the built-in (GnuTLS probe client) and the system (the
// application's HTTP client) stack; the body is not read.
boost::asio::awaitable<ProbeOutcome> probe_builtin_tls(std::string url);
boost::asio::awaitable<ProbeOutcome> probe_system_tls(std::string url);

// Starts the network-block report (its own 30-minute gate applies).
using ReportStarter = std::function<void(std::string_view reason)>;

// At most one probe per 600 s process-wide (the instant is recorded when a
// probe is let through): both stacks concurrently, one error line, a report
// when due. Never fails.
boost::asio::awaitable<void> log_gate_connectivity_probe(std::string trigger, ReportStarter start_report = {});

// The command row: {"trigger": string} -> null.
void log_gate_connectivity_probe_deferred(platform::desktop::Invoke inv);

}  // namespace app_lib::core::logging::connectivity_probe
