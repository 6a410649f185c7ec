/*
 * Turns the page's "log" command into a LogRecord for the sink, and can send records the other
 * way, to the webviews, as events. Arguments are checked one after another, and the first bad one
 * rejects the call before anything is written.
 */
#include "platform/desktop/plugins/log.h"

#include "platform/desktop/command_error_internal.h"

namespace platform::desktop::plugins {

LogPlugin::LogPlugin(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {
  commands_.sync("log", [this](Invoke& inv) -> CommandResult {
    auto level = arg<std::uint8_t>(inv, "level");
    if (!level) return command_error(level.error());
    // Must precede the cast to LogLevel below: 0 and 6 are refused, 1 to 5 pass.
    if (*level < 1 || *level > 5) return command_error("invalid log level");
    auto message = arg<std::string>(inv, "message");
    if (!message) return command_error(message.error());
    auto location = arg<std::optional<std::string>>(inv, "location");
    if (!location) return command_error(location.error());
    auto file = arg<std::optional<std::string>>(inv, "file");
    if (!file) return command_error(file.error());
    auto line = arg<std::optional<std::uint32_t>>(inv, "line");
    if (!line) return command_error(line.error());
    auto kv = arg<std::optional<std::map<std::string, nlohmann::json>>>(inv, "keyValues");
    if (!kv) return command_error(kv.error());
    LogRecord r;
    r.level = static_cast<LogLevel>(*level);
    r.target = location->value_or("webview");
    r.message = *message;
    r.file = *file;
    r.line = *line;
    if (*kv) {
      // Strings are stored as they are, because dump() would put quotes around them; other values
      // become JSON text, so 5 becomes "5" and [1,2] becomes "[1,2]".
      for (auto& [k, v] : **kv) r.key_values[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    // Without a sink the command still succeeds and the record is dropped.
    if (sink_) sink_->write(r);
    return nullptr;
  });
}

bool LogPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

// Only the level, as a number, and the message reach the page; target, file, line and key values
// are left out.
void LogPlugin::forward_to_webviews(const AppHandle& app, const LogRecord& record) {
  (void)app.emit(kLogEvent, nlohmann::json{{"level", static_cast<int>(record.level)}, {"message", record.message}});
}

std::shared_ptr<LogPlugin> make_log_plugin(std::shared_ptr<LogSink> sink) {
  return std::make_shared<LogPlugin>(std::move(sink));
}

}  // namespace platform::desktop::plugins
