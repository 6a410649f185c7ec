#pragma once
// Captures what the process logs and reports, for tests that check "logged
// once" and "reported once": attaches a recording log writer for the running
// case and installs (once per process) a crash-report client whose transport
// keeps every envelope.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace fakes {

struct RecordedReport {
  std::string level;    // "warning", "error"
  std::string message;  // "handled warning: local_server.unmatched_route"
  std::map<std::string, std::string> tags;
  nlohmann::json extra;
  nlohmann::json breadcrumbs = nlohmann::json::array();  // oldest first
};

class ReportRecorder {
 public:
  // The process-wide recorder; its log writer is attached on each case's first use.
  static ReportRecorder& get();
  void clear();
  std::vector<std::string> log_lines() const;           // "WARN message"
  std::vector<std::string> targeted_log_lines() const;  // "WARN app_lib::core::setup message"
  std::vector<RecordedReport> reports() const;
  // Reports whose message ends with "<area>.<code>".
  std::size_t count(const std::string& area, const std::string& code) const;
  std::size_t log_count(const std::string& needle) const;
};

}  // namespace fakes
