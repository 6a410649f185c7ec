#include "platform/facts/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/facts/diagnostics_test_support.h"

namespace platform::facts {
namespace {

using diagnostics_test_support::g_said;
using diagnostics_test_support::remember;
using diagnostics_test_support::Said;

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
