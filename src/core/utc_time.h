#pragma once
// Texts of a point in time in UTC, whatever zone the process runs in: the
// stamps written into files and names never depend on TZ.
//
//   utc_time::rfc3339(now)        // "2026-12-16T09:08:07.120+00:00"
//   utc_time::compact_stamp(now)  // "20261216T090807120"
#include <chrono>
#include <string>

namespace app_lib::core::utc_time {

// RFC 3339 with the offset written "+00:00" and the shortest exact fraction of
// a second: none, 3, 6 or 9 digits. A caller that wants milliseconds floors
// the time point first.
std::string rfc3339(std::chrono::system_clock::time_point t);

// Year, month, day, "T", hours, minutes, seconds and three millisecond
// digits, with no separators.
std::string compact_stamp(std::chrono::system_clock::time_point t);

}  // namespace app_lib::core::utc_time
