// The library's log entry point. Records carry a level from 0 to 5 and the
// writing module's path as target ("vorn_base::fs::lock"). A writer tests the
// filter before it formats (`VORN_LOG` does both), then hands the record to
// the installed sink, if any; with no sink the record is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vorn_base::log {

// Rising severity; the library writes at Detail, Info, Warn and Error.
enum class Level : uint8_t { Trace = 0, Debug = 1, Detail = 2, Info = 3, Warn = 4, Error = 5 };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink; null removes it.
void set_sink(std::shared_ptr<const Sink> sink);
// The sink in place, null for none: one put in for a while can hand the
// records on to it and put it back.
std::shared_ptr<const Sink> sink();
// Records below `level` are neither formatted nor dispatched.
void set_filter(Level level) noexcept;
Level filter() noexcept;
bool enabled(Level level) noexcept;

// Calls the sink, outside any lock, when one is installed.
void dispatch_log(Level level, std::string_view target, std::string_view message);

}  // namespace vorn_base::log

// Formats and dispatches only when the level passes the filter. The caller
// includes <fmt/format.h>.
#define VORN_LOG(level, target, ...)                                                 \
  do {                                                                               \
    if (::vorn_base::log::enabled(level))                                            \
      ::vorn_base::log::dispatch_log((level), (target), ::fmt::format(__VA_ARGS__)); \
  } while (0)
