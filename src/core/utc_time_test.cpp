/*
 * Checks both UTC texts against one table of time points, first in the zone the process started
 * with and then under two forced zones. The table is built by cases() and compared by
 * expect_table(), so each zone faces the same expectations.
 */
#include "src/core/utc_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/env_override.h"

namespace app_lib::core::utc_time {
namespace {

using std::chrono::December;
using std::chrono::February;
using std::chrono::January;
using std::chrono::sys_days;
using std::chrono::system_clock;
using namespace std::chrono_literals;

struct Case {
  std::string name;
  system_clock::time_point at;
  std::string rfc3339;
  std::string compact;
};

std::vector<Case> cases() {
  // The sub-second rows add to this whole second, and the compact stamp shows 000 for both the
  // microsecond and the nanosecond row because it stops at milliseconds.
  const system_clock::time_point base = sys_days{2026y / December / 16} + 9h + 8min + 7s;
  return {
      {"whole second", base, "2026-12-16T09:08:07+00:00", "20261216T090807000"},
      {"milliseconds", base + 120ms, "2026-12-16T09:08:07.120+00:00", "20261216T090807120"},
      {"microseconds", base + 1us, "2026-12-16T09:08:07.000001+00:00", "20261216T090807000"},
      {"nanoseconds", base + 5ns, "2026-12-16T09:08:07.000000005+00:00", "20261216T090807000"},
      {"last instant of a leap day", sys_days{2024y / February / 29} + 24h - 1ms, "2024-02-29T23:59:59.999+00:00",
       "20240229T235959999"},
      {"before the epoch", sys_days{1970y / January / 1} - 500ms, "1969-12-31T23:59:59.500+00:00",
       "19691231T235959500"},
  };
}

void expect_table() {
  for (const Case& c : cases()) {
    EXPECT_EQ(rfc3339(c.at), c.rfc3339) << c.name;
    EXPECT_EQ(compact_stamp(c.at), c.compact) << c.name;
  }
}

TEST(UtcTime, TextsAreUtcWithTheShortestExactFraction) { expect_table(); }

// The zones a local-time formatter would show: whole hours ahead, and a
// half-hour offset behind with summer time. Written out rather than named, so
// they need no zone files.
TEST(UtcTime, TheProcessZoneChangesNothing) {
  for (const char* zone : {"JST-9", "NST3:30NDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    // Lives for one pass, so the tzset() after the loop reads TZ once the override is gone.
    test_support::EnvOverride tz("TZ", zone);
    ::tzset();
    // This is 22:13:20 UTC on 14 November 2023. In POSIX notation "JST-9" lies nine hours ahead,
    // giving 07:13, and the second zone, already back on winter time, gives 18:43.
    const std::time_t at = 1'700'000'000;
    std::tm local{};
    std::tm utc{};
    ASSERT_NE(::localtime_r(&at, &local), nullptr);
    ASSERT_NE(::gmtime_r(&at, &utc), nullptr);
    // Without this check the test would also pass if the zone had never taken effect.
    ASSERT_TRUE(local.tm_hour != utc.tm_hour || local.tm_min != utc.tm_min) << "the zone is in force";
    expect_table();
  }
  ::tzset();
}

}  // namespace
}  // namespace app_lib::core::utc_time
