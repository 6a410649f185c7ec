#include "src/core/server/refused_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/eventually.h"

namespace app_lib::core::server::refused_requests {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::async;

constexpr std::string_view kTarget = "app_lib::core::server::http_server";
constexpr std::string_view kSummaryTarget = "app_lib::core::server::refused_requests";

std::size_t lines_with(const std::string& needle) {
  const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == needle; }));
}

std::size_t lines_starting(const std::string& prefix) {
  const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::string summary(std::uint64_t n) {
  return fmt::format("WARN {} [local-server] … and {} more refused requests", kSummaryTarget, n);
}

TEST(RefusedRequests, EachKindIsReportedAtMostOnceAMinute) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  reset_for_tests();
  struct Step {
    std::chrono::seconds after;  // since the step before
    const char* area;
    const char* code;
    bool due;
  } steps[] = {
      {0s, "local_server", "unmatched_route", true},
      {0s, "local_server", "unmatched_route", false},
      {0s, "local_server", "unmatched_rarur_chatgpt_route", true},  // another code
      {0s, "external_agent_prompt", "unmatched_route", true},       // another area
      {59s, "local_server", "unmatched_route", false},
      {1s, "local_server", "unmatched_route", true},  // a minute after the first
      {30s, "local_server", "unmatched_route", false},
      {30s, "local_server", "unmatched_route", true},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.advance(s.after);
    EXPECT_EQ(report_due(s.area, s.code), s.due) << "step " << i;
    ++i;
  }
}

// A flood logs ten lines and then, when the minute ends, one line that
// counts the rest; the next minute starts over.
TEST(RefusedRequests, AfterTenLinesAMinuteOneLineCountsTheRest) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  reset_for_tests();
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  const std::string prefix = fmt::format("WARN {} [local-server] unmatched route: ", kTarget);
  const pa::TimePoint began = clock.now();
  for (int i = 0; i < 25; ++i) {
    log_line(log::Level::warn, kTarget, fmt::format("[local-server] unmatched route: GET /a/{}", i));
    if (i == 12) clock.advance(30s);  // the minute counts from its first line
  }
  EXPECT_EQ(lines_starting(prefix), 10u);
  EXPECT_EQ(lines_with(prefix + "GET /a/9"), 1u);
  EXPECT_EQ(lines_with(prefix + "GET /a/10"), 0u);
  EXPECT_EQ(lines_starting("WARN " + std::string(kSummaryTarget)), 0u);

  // The summary waits for the end of the minute, not for another request.
  ASSERT_TRUE(clock.wait_for_deadline(began + kWindow, began + kWindow));
  clock.advance(29s);
  EXPECT_EQ(lines_with(summary(15)), 0u);
  clock.advance(1s);
  EXPECT_TRUE(test_support::eventually([&] { return lines_with(summary(15)) == 1; }));

  // A new minute: ten lines again, and an info line counts like the others.
  for (int i = 0; i < 11; ++i) {
    log_line(i == 0 ? log::Level::info : log::Level::warn, kTarget,
             fmt::format("[local-server] unmatched route: GET /b/{}", i));
  }
  EXPECT_EQ(lines_with(fmt::format("INFO {} [local-server] unmatched route: GET /b/0", kTarget)), 1u);
  EXPECT_EQ(lines_starting(prefix + "GET /b/"), 9u);
  EXPECT_EQ(lines_with(prefix + "GET /b/10"), 0u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kWindow);
  EXPECT_TRUE(test_support::eventually([&] { return lines_with(summary(1)) == 1; }));
  EXPECT_EQ(lines_with(summary(15)), 1u);
}

// A line that comes after the minute's end, before its summary was written,
// writes the summary first; either way the minute is summed up once.
TEST(RefusedRequests, ALineAfterTheMinuteSumsItUpOnce) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  reset_for_tests();
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  for (int i = 0; i < 12; ++i) log_line(log::Level::warn, kTarget, fmt::format("[local-server] line {}", i));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kWindow);
  log_line(log::Level::warn, kTarget, "[local-server] late line");
  EXPECT_TRUE(test_support::eventually([&] { return lines_with(summary(2)) == 1; }));
  EXPECT_EQ(lines_with(fmt::format("WARN {} [local-server] late line", kTarget)), 1u);
  EXPECT_TRUE(test_support::eventually([&] { return clock.sleepers() == 0; }));
  const auto lines = rec.targeted_log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("more refused requests") != std::string::npos; }),
            1);
}

// An exit before the minute ends writes its count then, once; the minute's
// own summary, due after the exit, writes nothing more.
TEST(RefusedRequests, TheExitSaysWhatTheMinuteHeldBackOnce) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  reset_for_tests();
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  for (int i = 0; i < 14; ++i) log_line(log::Level::warn, kTarget, fmt::format("[local-server] line {}", i));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  log_held_at_exit();
  EXPECT_EQ(lines_with(summary(4)), 1u);
  log_held_at_exit();
  clock.advance(kWindow);
  EXPECT_TRUE(test_support::eventually([&] { return clock.sleepers() == 0; }));
  const auto lines = rec.targeted_log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("more refused requests") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace app_lib::core::server::refused_requests
