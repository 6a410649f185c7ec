#include "src/core/log.h"

#include <atomic>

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
  return true;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->log(Record{level, target, message});
}

namespace test_hooks {

void set_attach(Attach attach) { g_attach.store(attach, std::memory_order_release); }

}  // namespace test_hooks

}  // namespace app_lib::log
