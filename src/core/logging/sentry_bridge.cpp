#include "src/core/logging/sentry_bridge.h"

#include <nlohmann/json.hpp>

#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::logging::sentry_bridge {
namespace {

bool starts_with_any(std::string_view target, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

// The first n characters (not bytes) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

SentryLogBridge::SentryLogBridge(std::shared_ptr<app_lib::log::Logger> inner, std::size_t max_keys,
                                 std::chrono::seconds window, Clock now)
    : inner_(std::move(inner)), max_keys_(max_keys), window_(window), now_(std::move(now)) {}

bool SentryLogBridge::enabled(app_lib::log::Level level, std::string_view target) const {
  return inner_->enabled(level, target);
}

void SentryLogBridge::flush() { inner_->flush(); }

void SentryLogBridge::write_standard_output(std::string_view line) { inner_->write_standard_output(line); }

std::size_t SentryLogBridge::tracked_keys() const {
  std::lock_guard lock(mu_);
  return recent_.seen.size();
}

void SentryLogBridge::log(const app_lib::log::Record& record) {
  using app_lib::log::Level;
  inner_->log(record);
  if (starts_with_any(record.target, kExcludedTargets)) return;
  if (record.level == Level::debug || record.level == Level::trace) return;
  if (!sentry_init::sentry_active()) return;
  bool downgraded = record.level == Level::error && starts_with_any(record.target, kDowngradedTargets);
  if (record.level == Level::error && !downgraded) {
    capture_error(record.target, record.message);
    return;
  }
  sentry::Breadcrumb crumb;
  crumb.type = "default";
  crumb.category = "log";
  crumb.level = record.level == Level::info ? sentry::Level::Info : sentry::Level::Warning;
  crumb.message = sentry_init::bounded(record.message, sentry_init::kDetailLimit);
  sentry::add_breadcrumb(std::move(crumb));
}

bool SentryLogBridge::admit(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = now_();
  auto& seen = recent_.seen;
  if (auto it = seen.find(key); it != seen.end() && now - it->second < window_) return false;
  if (seen.size() >= max_keys_ && !seen.contains(key)) {
    std::erase_if(seen, [&](const auto& kv) { return now - kv.second >= window_; });
    if (seen.size() >= max_keys_) {
      auto oldest =
          std::min_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      seen.erase(oldest);
    }
  }
  if (!recent_.window_start) recent_.window_start = now;
  if (now - *recent_.window_start >= window_) {
    recent_.window_count = 0;
    recent_.window_start = now;
  } else if (recent_.window_count >= kMaxEventsPerWindow) {
    return false;
  }
  seen[key] = now;
  ++recent_.window_count;
  return true;
}

void SentryLogBridge::capture_error(std::string_view target, std::string_view message) {
  std::string detail = sentry_init::scrub_detail(message);
  std::string head(first_chars(detail, 64));
  std::string key = std::string(target) + "|" + head;
  if (!admit(key)) return;
  sentry::ScopeGuard guard;
  sentry::configure_scope([&](sentry::Scope& s) {
    s.set_tag("handled", "true");
    s.set_tag("area", "log_bridge");
    s.set_tag("log_target", std::string(target));
    sentry_init::attach_diagnostic_logs_to_scope(s);
    s.set_fingerprint({"log_bridge", std::string(target), head});
  });
  sentry::capture_message(detail, sentry::Level::Error);
}

}  // namespace app_lib::core::logging::sentry_bridge
