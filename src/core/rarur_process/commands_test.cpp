#include "src/core/rarur_process/commands.h"

#include <gtest/gtest.h>

#include "src/core/rarur_process/registry_test_support.h"
#include "src/core/runtime.h"

namespace app_lib::core::rarur_process::commands {
namespace {

using json = nlohmann::json;

TEST(RarurCommandArguments, ClientVerdictTakesAnObjectOrAShortArray) {
  auto one = parse_client_verdict(json::array({true}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->retain);
  EXPECT_FALSE(one->reason);
  auto two = parse_client_verdict(json::array({false, "user_cancel"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->reason, "user_cancel");
  auto object = parse_client_verdict(json{{"retain", false}, {"reason", nullptr}, {"other", 1}});
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->retain);
  for (const json& bad :
       {json::object(), json("yes"), json::array(), json::array({true, "a", 1}), json{{"retain", "true"}}}) {
    EXPECT_FALSE(parse_client_verdict(bad)) << bad;
  }
}

TEST(RarurCommandArguments, WriteDataIsTextOrBytes) {
  EXPECT_EQ(parse_write_data("hi"), (std::vector<std::uint8_t>{0x68, 0x69}));
  EXPECT_EQ(parse_write_data(json::array({104, 105})), (std::vector<std::uint8_t>{0x68, 0x69}));
  for (const json& bad : {json::array({256}), json::array({-1}), json{{"a", 1}}, json(3)}) {
    auto r = parse_write_data(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("RarurProcessWriteData"), std::string::npos);
  }
}

TEST(RarurCommandArguments, TheTokenCommandNeedsItsCommand) {
  EXPECT_FALSE(scoped_token_command_error(json{{"command", "tok"}, {"args", json::array({"a"})}, {"timeoutMs", 5}}));
  EXPECT_TRUE(scoped_token_command_error(json{{"args", json::array()}}));
  EXPECT_TRUE(scoped_token_command_error(json{{"command", "tok"}, {"timeoutMs", -1}}));
  EXPECT_TRUE(scoped_token_command_error(json("tok")));
}

TEST(RarurChannelEvents, CarryBytesAndTheEnd) {
  EXPECT_EQ(ChannelSink::chunk_event("Stdout", {104, 0, 255}).dump(), R"({"event":"Stdout","payload":[104,0,255]})");
  EXPECT_EQ(ChannelSink::terminated_event({3, std::nullopt}, std::nullopt).dump(),
            R"({"event":"Terminated","payload":{"code":3,"signal":null,"killReason":null}})");
  EXPECT_EQ(ChannelSink::terminated_event({std::nullopt, 9}, "app_exit")["payload"]["killReason"], "app_exit");
}

boost::asio::awaitable<void> exit_from_a_worker(std::shared_ptr<registry::RarurProcessRegistry> reg) {
  kill_all_for_app_exit(reg);
  co_return;
}

TEST(RarurAppExit, KillsEveryAgentAndGivesUpOnAStuckOneAfterTheWindow) {
  registry::RegistryDeps deps;
  deps.clock = std::make_shared<registry::testing::FakeClock>();
  deps.telemetry = std::make_shared<registry::testing::RecordingTelemetry>();
  deps.runtime = async_runtime();
  auto reg = registry::RarurProcessRegistry::create(std::move(deps), registry::FlagSource::EnvOn);
  std::vector<std::shared_ptr<registry::testing::FakeProcess>> agents;
  for (std::uint32_t pid : {1u, 2u, 3u}) {
    auto p = std::make_shared<registry::testing::FakeProcess>(pid);
    p->ignores_kill = pid == 3;
    registry::Registration registration{"k" + std::to_string(pid), {{"a", "s"}, 1}, p, nullptr, std::nullopt};
    auto registering = reg->register_process(std::move(registration));
    ASSERT_FALSE(*async_runtime().block_on(std::move(registering)));
    agents.push_back(p);
  }
  // From a worker of the runtime itself: neither a deadlock nor a failure.
  auto exited = async_runtime().spawn(exit_from_a_worker(reg));
  ASSERT_TRUE(async_runtime().block_on(exited.join()));
  EXPECT_EQ(reg->len(), 0u);
  for (const auto& p : agents) EXPECT_EQ(p->reason(), "app_exit");
}

}  // namespace
}  // namespace app_lib::core::rarur_process::commands
