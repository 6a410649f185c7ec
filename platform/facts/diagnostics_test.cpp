#include "platform/facts/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::facts {
namespace {

struct Said {
  DiagnosticLevel level;
  std::string target;
  std::string message;
  bool operator==(const Said&) const = default;
};
std::vector<Said> g_said;  // this test's writer only

void remember(DiagnosticLevel level, std::string_view target, std::string_view message) {
  g_said.push_back({level, std::string(target), std::string(message)});
}

// Once the application hands its writer over, every line goes there, and
// none to standard error; without it, a fault's line is on standard error
// before the abort.
TEST(Diagnostics, LinesGoToTheWriterHandedOverAndAFaultSaysItsLineBeforeTheAbort) {
  g_said.clear();
  set_diagnostic_writer(&remember);
  testing::internal::CaptureStderr();
  diagnostic(DiagnosticLevel::warn, "platform::desktop", "gtk: no display");
  diagnostic(DiagnosticLevel::error, "platform::async", "a handler threw");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  set_diagnostic_writer(nullptr);
  EXPECT_EQ(g_said, (std::vector<Said>{{DiagnosticLevel::warn, "platform::desktop", "gtk: no display"},
                                       {DiagnosticLevel::error, "platform::async", "a handler threw"}}));

  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(fatal_diagnostic("platform::async", "a strand outlived its context"),
               "platform::async: a strand outlived its context\n");
}

}  // namespace
}  // namespace platform::facts
