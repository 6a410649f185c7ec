#include "src/core/rarur_process/commands.h"

#include <gtest/gtest.h>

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
  for (const json& bad : {json::object(), json("yes"), json::array(), json::array({true, "a", 1}),
                          json{{"retain", "true"}}}) {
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
  EXPECT_EQ(ChannelSink::chunk_event("Stdout", {104, 0, 255}),
            (json{{"event", "Stdout"}, {"payload", {104, 0, 255}}}));
  EXPECT_EQ(ChannelSink::terminated_event({3, std::nullopt}, std::nullopt),
            (json{{"event", "Terminated"}, {"payload", {{"code", 3}, {"signal", nullptr}, {"killReason", nullptr}}}}));
  EXPECT_EQ(ChannelSink::terminated_event({std::nullopt, 9}, "app_exit")["payload"]["killReason"], "app_exit");
}

}  // namespace
}  // namespace app_lib::core::rarur_process::commands
