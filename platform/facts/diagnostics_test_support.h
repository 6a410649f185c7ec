#pragma once
// A diagnostic writer for tests: it keeps every line handed to it.
//
//   g_said.clear();
//   set_diagnostic_writer(&remember);
//   ...
//   set_diagnostic_writer(nullptr);
//   EXPECT_EQ(g_said, (std::vector<Said>{{DiagnosticLevel::warn, "platform::desktop", "gtk: no display"}}));
#include <string>
#include <string_view>
#include <vector>

#include "platform/facts/diagnostics.h"

namespace platform::facts::diagnostics_test_support {

struct Said {
  DiagnosticLevel level;
  std::string target;
  std::string message;
  bool operator==(const Said&) const = default;
};
inline std::vector<Said> g_said;  // the tests' writer only

inline void remember(DiagnosticLevel level, std::string_view target, std::string_view message) {
  g_said.push_back({level, std::string(target), std::string(message)});
}

}  // namespace platform::facts::diagnostics_test_support
