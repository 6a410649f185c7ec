#include "src/core/log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/diagnostics.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log_test_hooks.h"

namespace app_lib::log {

namespace {

// Installed once and never removed, so readers need no lock: the pointer is
// published with release and read with acquire.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max_level{0};
// Set by test programs only (log_test_hooks.h).
std::atomic<test_hooks::Attach> g_attach{nullptr};

constexpr std::string_view kEarlyTarget = "app_lib::core::log";

// What was logged before the writer existed: start-up tells, before the log
// file is open, where it put the settings and why.
struct Early {
  Level level;
  std::string target;
  std::string message;
};
struct EarlyRecords {
  std::mutex mu;
  std::vector<Early> records;  // guarded by mu
  std::size_t bytes = 0;       // guarded by mu
  std::size_t dropped = 0;     // guarded by mu
};
EarlyRecords& early() {
  static auto& e = *platform::lifetime::keep_until_exit<EarlyRecords>();
  return e;
}

// Hands the records kept so far to the logger just installed, in order.
void replay_early(Logger& logger, Level max_level) {
  std::vector<Early> records;
  std::size_t dropped = 0;
  {
    auto& e = early();
    std::lock_guard lock(e.mu);
    records.swap(e.records);
    e.bytes = 0;
    dropped = std::exchange(e.dropped, 0);
  }
  for (const auto& r : records) {
    if (r.level <= max_level && logger.enabled(r.level, r.target)) logger.log(Record{r.level, r.target, r.message});
  }
  if (dropped > 0 && Level::warn <= max_level && logger.enabled(Level::warn, kEarlyTarget)) {
    const std::string line =
        fmt::format("[log] {} records logged before the log writer was installed were dropped", dropped);
    logger.log(Record{Level::warn, kEarlyTarget, line});
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "TRACE";
}

bool set_logger(std::shared_ptr<Logger> logger, Level max_level) {
  if (!logger) return false;
  if (test_hooks::Attach attach = g_attach.load(std::memory_order_acquire)) return attach(std::move(logger), max_level);
  // Kept alive for the rest of the process, like the records' receivers expect.
  auto* keep = platform::lifetime::keep_until_exit<std::shared_ptr<Logger>>(std::move(logger));
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, keep->get(), std::memory_order_acq_rel)) {
    delete keep;
    return false;
  }
  g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
  replay_early(*keep->get(), max_level);
  return true;
}

bool enabled(Level level, std::string_view target) {
  Logger* l = g_logger.load(std::memory_order_acquire);
  // No writer yet: Debug and above are kept for it.
  if (l == nullptr) return level <= Level::debug;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  return l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) {
    l->log(Record{level, target, message});
    return;
  }
  if (level > Level::debug) return;
  auto& e = early();
  {
    std::lock_guard lock(e.mu);
    // Installed meanwhile: set_logger takes this lock after publishing it.
    if (g_logger.load(std::memory_order_acquire) == nullptr) {
      const std::size_t size = target.size() + message.size();
      if (e.records.size() >= kMaxQueuedRecords || e.bytes + size > kMaxQueuedBytes) {
        ++e.dropped;
      } else {
        e.records.push_back(Early{level, std::string(target), std::string(message)});
        e.bytes += size;
      }
      return;
    }
  }
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->log(Record{level, target, message});
}

void flush() {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->flush();
}

void standard_output(std::string_view line) {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->write_standard_output(line);
}

void take_platform_diagnostics() {
  platform::facts::set_diagnostic_writer(
      [](platform::facts::DiagnosticLevel level, std::string_view target, std::string_view message) {
        switch (level) {
          case platform::facts::DiagnosticLevel::error: write(Level::error, target, message); return;
          case platform::facts::DiagnosticLevel::warn: write(Level::warn, target, message); return;
          case platform::facts::DiagnosticLevel::info: write(Level::info, target, message); return;
        }
      });
}

namespace test_hooks {

void set_attach(Attach attach) { g_attach.store(attach, std::memory_order_release); }

}  // namespace test_hooks

}  // namespace app_lib::log
