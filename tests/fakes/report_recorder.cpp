#include "tests/fakes/report_recorder.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/log_forwarding.h"

namespace fakes {

namespace {

namespace sentry = app_lib::core::logging::sentry;
namespace sentry_init = app_lib::core::logging::sentry_init;

struct Store {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> targeted;
  std::vector<std::string> envelopes;
};

Store& store() {
  // Kept until exit: the application's threads may still report while statics are destroyed.
  static auto& s = *platform::lifetime::keep_until_exit<Store>();
  return s;
}

class Logger final : public app_lib::log::Logger {
 public:
  bool enabled(app_lib::log::Level, std::string_view) const override { return true; }
  void log(const app_lib::log::Record& r) override {
    std::lock_guard lock(store().mu);
    store().lines.push_back(std::string(app_lib::log::level_name(r.level)) + " " + std::string(r.message));
    store().targeted.push_back(std::string(app_lib::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                               std::string(r.message));
  }
};

class Transport final : public sentry::Transport {
 public:
  void send(std::string envelope) override {
    std::lock_guard lock(store().mu);
    store().envelopes.push_back(std::move(envelope));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
};

}  // namespace

ReportRecorder& ReportRecorder::get() {
  static ReportRecorder recorder;
  // Attached again in each case that records: every logger is let go when its case ends.
  static const auto logger = std::make_shared<Logger>();
  log_forwarding::attach(logger, app_lib::log::Level::debug);
  // A test with a transport of its own shuts reporting down when it ends:
  // reporting is turned on again here, for whoever records next.
  static std::mutex arming;
  std::lock_guard lock(arming);
  if (!sentry_init::sentry_active()) {
    // Any well-formed address turns reporting on; the transport keeps the envelopes.
    ::setenv("QUORREL_SENTRY_DSN", "http://public@127.0.0.1:9/1", 0);
    sentry_init::init_sentry("test-install",
                             sentry_init::SentryInitOptions{.transport = std::make_shared<Transport>()});
  }
  return recorder;
}

void ReportRecorder::clear() {
  std::lock_guard lock(store().mu);
  store().lines.clear();
  store().targeted.clear();
  store().envelopes.clear();
}

std::vector<std::string> ReportRecorder::log_lines() const {
  std::lock_guard lock(store().mu);
  return store().lines;
}

std::vector<std::string> ReportRecorder::targeted_log_lines() const {
  std::lock_guard lock(store().mu);
  return store().targeted;
}

std::vector<RecordedReport> ReportRecorder::reports() const {
  std::vector<std::string> raw;
  {
    std::lock_guard lock(store().mu);
    raw = store().envelopes;
  }
  std::vector<RecordedReport> out;
  for (const auto& e : raw) {
    auto env = parse_envelope(e);
    if (!env) continue;
    nlohmann::json ev = env->event();
    if (!ev.is_object()) continue;
    RecordedReport r;
    r.level = ev.value("level", std::string());
    if (ev.contains("message") && ev["message"].is_string()) r.message = ev["message"].get<std::string>();
    if (ev.contains("logentry") && ev["logentry"].is_object()) r.message = ev["logentry"].value("message", r.message);
    if (ev.contains("tags") && ev["tags"].is_object()) {
      for (auto it = ev["tags"].begin(); it != ev["tags"].end(); ++it) {
        if (it->is_string()) r.tags[it.key()] = it->get<std::string>();
      }
    }
    r.extra = ev.value("extra", nlohmann::json::object());
    if (ev.contains("breadcrumbs") && ev["breadcrumbs"].is_object() && ev["breadcrumbs"].contains("values")) {
      r.breadcrumbs = ev["breadcrumbs"]["values"];
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::size_t ReportRecorder::count(const std::string& area, const std::string& code) const {
  std::size_t n = 0;
  std::string suffix = area + "." + code;
  for (const auto& r : reports()) n += r.message.ends_with(suffix);
  return n;
}

std::size_t ReportRecorder::log_count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& l : log_lines()) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace fakes
