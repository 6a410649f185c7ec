#include "tests/fakes/report_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/rarur_process/slots_test_hooks.h"
#include "src/core/report_memory_test_hooks.h"
#include "src/core/runtime_test_hooks.h"
#include "src/core/server/agent_messages_route.h"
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

// Crash reporting is process-wide: whoever turns it on in a case (the
// recorder, a fixture with a transport of its own, an application started
// with an address) would otherwise leave it on, with that case's transport,
// scope, address and home folder, for every later case of the program; what
// was reported once would not be again; and the records of one case would
// count in the next.
struct Arming {
  std::mutex mu;
  bool set_address = false;  // guarded by mu: the recorder set the address, and takes it away again
};

Arming& arming() {
  static auto& a = *platform::lifetime::keep_until_exit<Arming>();
  return a;
}

constexpr const char* kAddressVariable = "QUORREL_SENTRY_DSN";

class ReportingEndsWithTheCase final : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    sentry_init::shutdown_sentry(std::chrono::milliseconds(0));
    app_lib::core::logging::test_hooks::forget_local_home();
    app_lib::core::report_memory::test_hooks::forget_all();
    {
      std::lock_guard lock(arming().mu);
      if (arming().set_address) ::unsetenv(kAddressVariable);
      arming().set_address = false;
    }
    // What a case recorded is its own, as it is in a program of one case.
    std::lock_guard lock(store().mu);
    store().lines.clear();
    store().targeted.clear();
    store().envelopes.clear();
  }
};

// What the applications of a case left for the life of the process ends
// with it, before reporting does (their tasks may still report): the tasks
// they started, the install-account link the first of them started (its task
// ended first, so that letting it go reports nothing), the slots the first of
// them filled, the scoped token they minted last, which a later case's
// sign-out would otherwise revoke, and the mark that one of them exited, which
// would close a later case's relay legs as for an exit.
class ApplicationLeftoversEndWithTheCase final : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    app_lib::test_hooks::end_process_tasks();
    app_lib::core::logging::test_hooks::reset_link_email_coordinator();
    app_lib::core::rarur_process::test_hooks::empty_process_slots();
    app_lib::core::auth::scoped_token_session_revocation::lock_latest_mint().slot.reset();
    app_lib::core::server::agent_messages_route::APP_EXITING.store(false);
  }
};

[[maybe_unused]] const bool kListensBeforeMain = [] {
  auto& listeners = testing::UnitTest::GetInstance()->listeners();
  // Case ends reach the listeners last appended first.
  listeners.Append(new ReportingEndsWithTheCase);
  listeners.Append(new ApplicationLeftoversEndWithTheCase);
  return true;
}();

}  // namespace

ReportRecorder& ReportRecorder::get() {
  static ReportRecorder recorder;
  // Attached again in each case that records: every logger is let go when its case ends.
  static const auto logger = std::make_shared<Logger>();
  log_forwarding::attach(logger, app_lib::log::Level::debug);
  // Turned on at the first use in each case, as reporting ends with every
  // case; a case that turned it on with a transport of its own keeps that.
  std::lock_guard lock(arming().mu);
  if (!sentry_init::sentry_active()) {
    // Any well-formed address turns reporting on; the transport keeps the envelopes.
    if (::getenv(kAddressVariable) == nullptr) {
      ::setenv(kAddressVariable, "http://public@127.0.0.1:9/1", 0);
      arming().set_address = true;
    }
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
