#include "src/core/logging/sentry_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"

namespace app_lib::core::logging::sentry_bridge {
namespace {
using app_lib::log::Level;
using app_lib::log::Record;
using namespace std::chrono_literals;

class CountingSink : public app_lib::log::Logger {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& r) override { messages.push_back(std::string(r.message)); }
  std::vector<std::string> messages;
};

class ParsingTransport : public sentry::Transport {
 public:
  void send(std::string envelope) override { sent.push_back(*fakes::parse_envelope(envelope)); }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<fakes::Envelope> sent;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUORREL_SENTRY_DSN", "https://k@127.0.0.1/1").set("HOME", "/home/tester");
    // Reporting may still be on from an earlier test (the shared recorder's).
    sentry_init::shutdown_sentry(100ms);
    sentry_init::init_sentry("id", sentry_init::SentryInitOptions{.transport = transport});
  }
  void TearDown() override { sentry_init::shutdown_sentry(100ms); }

  void error(std::string_view target, std::string_view msg) { bridge.log(Record{Level::error, target, msg}); }
  std::size_t events() const { return transport->sent.size(); }

  test_support::EnvOverride env;
  std::shared_ptr<ParsingTransport> transport = std::make_shared<ParsingTransport>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  SentryLogBridge bridge{sink, kMaxKeys, kWindow, [this] { return now; }};
};

TEST_F(Bridge, RepeatedErrorIsThrottledPerWindow) {
  error("app", "disk full at /home/bob/x");
  error("app", "disk full at /home/bob/x");
  EXPECT_EQ(events(), 1u);
  now += 299s;
  error("app", "disk full at /home/bob/x");
  EXPECT_EQ(events(), 1u);
  now += 1s;
  error("app", "disk full at /home/bob/x");
  EXPECT_EQ(events(), 2u);
  EXPECT_EQ(sink->messages.size(), 4u);  // the sink sees every record
  auto e = transport->sent[0].event();
  EXPECT_EQ(e["message"], "disk full at [home]/x");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["tags"]["area"], "log_bridge");
  EXPECT_EQ(e["tags"]["log_target"], "app");
  EXPECT_EQ(e["fingerprint"], nlohmann::json({"log_bridge", "app", "disk full at [home]/x"}));
}

TEST_F(Bridge, GlobalWindowAllowsThirtyEvents) {
  for (int i = 0; i < 31; ++i) error("app", "error number " + std::to_string(i));
  EXPECT_EQ(events(), 30u);
  now += 299s;
  error("app", "error number 99");
  EXPECT_EQ(events(), 30u);
  now += 1s;
  error("app", "error number 30");  // not recorded when dropped, so it goes out now
  EXPECT_EQ(events(), 31u);
}

TEST_F(Bridge, KeyIsTargetAndFirst64Characters) {
  std::string prefix(64, 'p');
  error("app", prefix + "one");
  error("app", prefix + "two");
  error("other", prefix + "two");
  EXPECT_EQ(events(), 2u);
}

TEST_F(Bridge, KeysStayBounded) {
  SentryLogBridge small{sink, 4, kWindow, [this] { return now; }};
  for (int i = 0; i < 10; ++i) {
    now += 1s;
    small.log(Record{Level::error, "t", "distinct " + std::to_string(i)});
  }
  EXPECT_EQ(small.tracked_keys(), 4u);
  EXPECT_EQ(events(), 10u);
}

TEST_F(Bridge, TargetsLevelsAndBreadcrumbs) {
  error("network_block::forensics", "probe");
  bridge.log(Record{Level::debug, "app", "debug"});
  bridge.log(Record{Level::error, "hardware_plugin::gpu", "downgraded"});
  bridge.log(Record{Level::warn, "app", std::string(5000, 'w')});
  bridge.log(Record{Level::info, "app", "info a@bb.io"});
  EXPECT_EQ(events(), 0u);
  sentry::capture_message("probe", sentry::Level::Error);
  auto crumbs = transport->sent.at(0).event()["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0]["message"], "downgraded");
  EXPECT_EQ(crumbs[0]["level"], "warning");
  EXPECT_EQ(crumbs[0]["category"], "log");
  EXPECT_EQ(crumbs[1]["message"], std::string(1000, 'w') + "...[truncated]");
  EXPECT_EQ(crumbs[2]["level"], "info");
  EXPECT_EQ(crumbs[2]["message"], "info [REDACTED:email]");  // scrubbed when an event carries it
}

TEST(BridgeInactive, RecordsOnlyReachTheSink) {
  auto sink = std::make_shared<CountingSink>();
  SentryLogBridge bridge{sink};
  bridge.log(Record{Level::error, "app", "boom"});
  EXPECT_EQ(sink->messages.size(), 1u);
  EXPECT_FALSE(sentry_init::sentry_active());
}

}  // namespace
}  // namespace app_lib::core::logging::sentry_bridge
