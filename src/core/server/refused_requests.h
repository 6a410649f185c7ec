#pragma once
// What the loopback server keeps of the requests it refuses, bounded so that
// a caller that sends them without end (any web page can) can neither flood
// the crash-report service nor rotate the log files away: per kind of event
// at most one report a minute, and per minute the first ten log lines of
// refused requests, then one line that counts the rest.
//
//   if (refused_requests::report_due("local_server", "unmatched_route")) capture_...(...);
//   refused_requests::log_line(log::Level::warn, kLogTarget, "[local-server] unmatched route: GET /x");
//
// Both keep their state process-wide behind a mutex of their own, held only
// to count; logging and reporting happen after it is released. Time is
// platform::async::now(), so a test moves it with a ManualClock.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "src/core/log.h"

namespace app_lib::core::server::refused_requests {

inline constexpr std::chrono::minutes kWindow{1};
inline constexpr std::size_t kLinesPerWindow = 10;

// True when no report of this area and code was let through in the last
// minute; the answer true counts as the report.
bool report_due(std::string_view area, std::string_view code);

// Writes one refused request's log line, or, once this minute's ten went out,
// counts it for the line "[local-server] … and N more refused requests" that
// is written when the minute ends.
void log_line(log::Level level, std::string_view target, std::string_view line);

// The exit's count of this minute's refused requests that were only counted
// (the minute's own summary would come after the exit).
void log_held_at_exit();

// Test support: forgets the reports and lines counted so far.
void reset_for_tests();

}  // namespace app_lib::core::server::refused_requests
