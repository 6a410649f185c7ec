#include "src/core/blender/managed_status.h"

#include <gtest/gtest.h>

#include "src/core/runtime.h"
#include "tests/support/free_port.h"

namespace app_lib::core::blender::managed_status {
namespace {

using nlohmann::json;

managed_transport::ManagedHealth health_with(json result, std::uint64_t active = 0) {
  managed_transport::ManagedHealth h;
  h.reply = json{{"status", "success"}, {"result", std::move(result)}};
  h.active_count = active;
  return h;
}

TEST(ManagedStatusClassify, VersionGatesTheSnapshot) {
  struct Case {
    json version;
    bool classifies;
  } cases[] = {{"4.1.0", false}, {"4.2", true}, {"5.0 (hash abc) release", true}, {"4", false}, {"3.6.5", false},
               {nullptr, false}, {"4.x", false}};
  for (const auto& c : cases) {
    auto s = classify(health_with({{"blender_version", c.version}}));
    EXPECT_EQ(s.has_value(), c.classifies) << c.version;
  }
  EXPECT_EQ(major_minor(std::make_unique<json>("5.0 beta").get()), (std::pair<std::uint32_t, std::uint32_t>{5, 0}));
}

TEST(ManagedStatusClassify, MainThreadStateFromHeartbeat) {
  struct Case {
    json seen;
    json age;  // discarded: absent
    MainThreadState state;
    std::optional<bool> heartbeat_seen;
  } cases[] = {
      {true, 10000, MainThreadState::responsive, true},
      {true, 10001, MainThreadState::delayed, true},
      {true, json::value_t::discarded, MainThreadState::unknown, true},
      {false, json::value_t::discarded, MainThreadState::starting, false},
      {false, nullptr, MainThreadState::starting, false},
      {false, 5, MainThreadState::unknown, false},
      {"true", 5, MainThreadState::unknown, std::nullopt},
      {json::value_t::discarded, 5, MainThreadState::unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    json result{{"blender_version", "4.2.1"}};
    if (!c.seen.is_discarded()) result["heartbeat_seen"] = c.seen;
    if (!c.age.is_discarded()) result["heartbeat_age_ms"] = c.age;
    auto s = classify(health_with(result));
    ASSERT_TRUE(s) << result;
    EXPECT_EQ(s->main_thread_state, c.state) << result;
    EXPECT_EQ(s->heartbeat_seen, c.heartbeat_seen) << result;
  }
}

TEST(ManagedStatusClassify, CountsAndJsonForm) {
  auto s = classify(health_with({{"blender_version", "4.2"}, {"counts", {{"queued", 3}}}}, 2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->to_json().dump(),
            R"({"listenerResponding":true,"heartbeatSeen":null,"heartbeatAgeMs":null,"activeOperationCount":2,)"
            R"("queuedCount":3,"runningCount":null,"mainThreadState":"unknown"})");
}

TEST(ManagedStatusListener, NothingListeningIsRefused) {
  types::BlenderConfig config;
  config.port = test_support::free_loopback_port();
  auto refused = async_runtime().block_on(listener_refused(config));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(*refused);
  auto probed = async_runtime().block_on(probe(config));
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed->has_value());
}

}  // namespace
}  // namespace app_lib::core::blender::managed_status
