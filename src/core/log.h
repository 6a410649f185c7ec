#pragma once
// The process-wide log facade: every module logs through these functions with
// its target (its module path, "app_lib::core::app::commands"), and the setup
// hook installs the one writer that receives the records. Records logged
// before it exists (at Debug and above) are kept, within the writer's queue
// bound, and handed to it in order when it is installed; past the bound they
// are counted and one line gives the count. A process that never installs a
// writer writes none of them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace app_lib::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// How much a writer keeps waiting for its outputs (and the facade keeps
// before there is a writer); a record past either bound is dropped and counted.
inline constexpr std::size_t kMaxQueuedRecords = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
  // A line that is the program's own output rather than a record: it reaches
  // standard output only, as it is, in order with the records around it.
  virtual void write_standard_output(std::string_view /*line*/) {}
};

// Installs the process logger once, then hands it the records kept so far;
// false when one is already installed.
bool set_logger(std::shared_ptr<Logger> logger, Level max_level);

// Before the program reads its own log back: the installed writer writes
// what it holds queued (a stalled output is waited on for a short bound).
void flush();

// Every line the program writes to standard output goes through the
// installed writer, which never waits for a reader: a pipe nobody drains or
// one whose reader went away holds up and ends nothing (the writer counts
// the lines it had no room for). Without a writer the line is dropped.
void standard_output(std::string_view line);

// From now on what the platform layers have to say (platform/facts/
// diagnostics.h) is a record of this log, kept for the writer until there is
// one, instead of a line on standard error.
void take_platform_diagnostics();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}
// The most detailed level. The application's writer stops at Debug, so these
// records reach none of its outputs.
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::trace, target)) write(Level::trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace app_lib::log
