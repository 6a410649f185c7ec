#pragma once
// The log plugin ("log"): the sink that the application's log writer plugs
// in. Pages write records through "plugin:log|log"; the writer's own records
// can be shown in the web interface as "log://log" events.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

inline constexpr std::string_view kLogEvent = "log://log";

enum class LogLevel { trace = 1, debug = 2, info = 3, warn = 4, error = 5 };

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string target;
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::map<std::string, std::string> key_values;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(std::shared_ptr<LogSink> sink);
  std::string name() const override { return "log"; }
  bool invoke(Invoke& inv) override;
  // Shows a record in every webview ({"level": 1..5, "message": text}).
  static void forward_to_webviews(const AppHandle& app, const LogRecord& record);

 private:
  std::shared_ptr<LogSink> sink_;
  CommandTable commands_;
};

std::shared_ptr<LogPlugin> make_log_plugin(std::shared_ptr<LogSink> sink);

}  // namespace platform::desktop::plugins
