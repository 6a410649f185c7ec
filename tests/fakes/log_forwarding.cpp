#include "tests/fakes/log_forwarding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log_test_hooks.h"

namespace fakes::log_forwarding {

namespace {

namespace log = app_lib::log;

struct Attached {
  std::shared_ptr<log::Logger> logger;
  log::Level max_level;
};
using Attachments = std::vector<Attached>;

// Records are handed on outside the lock, to the attachments of the moment:
// a logger may log while it writes (the page's records come back through the
// facade), and a case's end may detach a logger that another thread is
// writing to, which its shared owner keeps alive until that write is done.
// Each pass holds its snapshot by name: a range-for over `*attachments()`
// would drop the temporary owner before the loop starts.
class Forwarder final : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    const auto now = attachments();
    for (const auto& a : *now) {
      if (level <= a.max_level && a.logger->enabled(level, target)) return true;
    }
    return false;
  }
  void log(const log::Record& record) override {
    const auto now = attachments();
    for (const auto& a : *now) {
      if (record.level <= a.max_level && a.logger->enabled(record.level, record.target)) a.logger->log(record);
    }
  }
  void flush() override {
    const auto now = attachments();
    for (const auto& a : *now) a.logger->flush();
  }

  void attach(std::shared_ptr<log::Logger> logger, log::Level max_level) {
    std::lock_guard lock(mu_);
    for (const auto& a : *attachments_) {
      if (a.logger == logger) return;
    }
    auto next = std::make_shared<Attachments>(*attachments_);
    next->push_back({std::move(logger), max_level});
    attachments_ = std::move(next);
  }
  void detach_all() {
    std::lock_guard lock(mu_);
    attachments_ = std::make_shared<const Attachments>();
  }

 private:
  std::shared_ptr<const Attachments> attachments() const {
    std::lock_guard lock(mu_);
    return attachments_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Attachments> attachments_ = std::make_shared<const Attachments>();  // guarded by mu_
};

// Kept until exit: the application's threads may still log while statics are destroyed.
const std::shared_ptr<Forwarder>& forwarder() {
  static auto& f = *platform::lifetime::keep_until_exit<std::shared_ptr<Forwarder>>(std::make_shared<Forwarder>());
  return f;
}

bool attach_through_facade(std::shared_ptr<log::Logger> logger, log::Level max_level) {
  forwarder()->attach(std::move(logger), max_level);
  return true;
}

class DetachAtCaseEnd final : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { forwarder()->detach_all(); }
};

// Before main: no case may install a logger of its own ahead of the forwarder.
[[maybe_unused]] const bool kInstalledBeforeMain = (install(), true);

}  // namespace

void install() {
  static const bool installed = [] {
    if (!log::set_logger(forwarder(), log::Level::trace)) {
      std::fputs("another logger was installed before the test program's forwarding logger\n", stderr);
      std::abort();
    }
    log::test_hooks::set_attach(&attach_through_facade);
    testing::UnitTest::GetInstance()->listeners().Append(new DetachAtCaseEnd);
    return true;
  }();
  (void)installed;
}

void attach(std::shared_ptr<log::Logger> logger, log::Level max_level) {
  install();
  forwarder()->attach(std::move(logger), max_level);
}

}  // namespace fakes::log_forwarding
