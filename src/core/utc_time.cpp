/*
 * Formats a time point as UTC text in two layouts. Both functions floor the time to whole seconds,
 * let civil() split those into calendar fields, and add the remaining fraction themselves.
 */
#include "src/core/utc_time.h"

#include <fmt/format.h>

namespace app_lib::core::utc_time {

namespace {

// The civil date and time of the UTC day that holds `secs`: std::chrono's own
// calendar arithmetic, so no zone database or TZ is ever read.
struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

Civil civil(std::chrono::sys_seconds secs) {
  using namespace std::chrono;
  // floor goes to the earlier day even before 1970, where a plain cast would round toward zero. So
  // secs - day stays between 0 and 86,399 s.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Since secs was floored, the rest is never negative: 500 ms before the epoch gives second -1
  // plus 500,000,000 ns.
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string fraction;
  if (nanos != 0) {
    // Tries the coarsest unit first: 120,000,000 ns gives ".120", 1,000 ns ".000001" and 5 ns
    // ".000000005".
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  const Civil c = civil(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     fraction);
}

std::string compact_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Anything below a millisecond is cut off, not rounded, so the stamp cannot spill into the next
  // second.
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  const Civil c = civil(secs);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     millis);
}

}  // namespace app_lib::core::utc_time
