#include "src/core/updater/custom_updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "src/core/runtime.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/support/env_override.h"

namespace app_lib::core::updater::custom_updater {
namespace {

namespace asio = boost::asio;

TEST(VersionComparison, RanksBySemanticVersionPrecedence) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"2.2.15", "2.2.16", true},
      {"2.3", "2.3.0", false},
      {"v2.3.0", "2.3.0", false},
      {"vv1.2", "1.2.0", false},
      {"2.9.9", "2.10.0", true},
      {"1.2.3-beta", "1.2.3", true},
      {"1.2.3", "1.2.3-beta", false},
      {"2.3.0-rc1", "2.3.0", true},
      {"2.3.1", "2.3.0-beta.4", false},
      {"2.3.0-beta.4", "2.3.1", true},
      {"2.3.0-beta.2", "2.3.0-beta.10", true},
      {"2.3.0-beta", "2.3.0-alpha", false},
      {"2.3.0-1", "2.3.0-alpha", true},
      {"1.0", "release", false},
      {"", "0.0.1", true},
      {"1.9", "v2.0", true},
      {"2.0.0", "2.0.0", false},
      {"1.2.3.4", "1.2.3.5", true},
      {"1.2.3+build.9", "1.2.3+build.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomUpdater::is_update_available(c.current, c.candidate), c.newer)
        << c.current << " -> " << c.candidate;
  }
}

TEST(UpdateInfoRecord, ReadsOptionalMembersAndWritesAllSeven) {
  auto info = UpdateInfo::from_json_text(R"({"version":"2.3.0","notes":null,"extra":1,"platforms":{"a":{}}})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->force_update.has_value());
  EXPECT_EQ(info->to_json().dump(),
            R"({"version":"2.3.0","notes":null,"pub_date":null,"platforms":{"a":{}},"url":null,"signature":null,)"
            R"("force_update":null})");
  EXPECT_FALSE(UpdateInfo::from_json_text(R"({"notes":"x"})"));
  EXPECT_FALSE(UpdateInfo::from_json_text(R"({"version":2})"));
  EXPECT_FALSE(UpdateInfo::from_json_text(R"({"version":"1","force_update":"yes"})"));
  EXPECT_FALSE(UpdateInfo::from_json_text(R"({"version":"1","version":"2"})"));
  // A platform entry repeats none of the members a slot is chosen by, while
  // two entries may each have their own.
  for (const char* member : {"url", "signature", "version", "force_update"}) {
    const std::string value = std::string_view(member) == "force_update" ? "true" : "\"x\"";
    const std::string twice =
        fmt::format(R"({{"version":"1","platforms":{{"linux-x86_64":{{"{0}":{1},"{0}":{1}}}}}}})", member, value);
    EXPECT_FALSE(UpdateInfo::from_json_text(twice)) << twice;
    const std::string each =
        fmt::format(R"({{"version":"1","platforms":{{"a":{{"{0}":{1}}},"b":{{"{0}":{1}}}}}}})", member, value);
    EXPECT_TRUE(UpdateInfo::from_json_text(each)) << each;
  }
}

class EndpointWalk : public testing::Test {
 protected:
  EndpointWalk() { env.set("QUORREL_UPDATER_SIGNING_KEY", "test-signing-key"); }

  std::expected<UpdateInfo, UpdateError> check(std::vector<std::string> endpoints, std::string nonce = "seed") {
    auto body = [](std::vector<std::string> e,
                   std::string n) -> asio::awaitable<std::expected<UpdateInfo, UpdateError>> {
      auto updater = CustomUpdater::create(co_await asio::this_coro::executor);
      if (!updater) co_return std::unexpected(updater.error());
      auto op = updater->check_for_updates(std::move(e), std::move(n), "2.2.15");
      co_return co_await std::move(op);
    };
    auto r = async_runtime().block_on(body(std::move(endpoints), std::move(nonce)));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  test_support::EnvOverride env;
  fakes::FakeReleaseStorage primary;
  fakes::FakeReleaseStorage fallback;
};

TEST_F(EndpointWalk, PrimaryOutageFallsBackWithoutSigning) {
  primary.queue_manifest({503, "busy"});
  fallback.queue_manifest({200, R"({"version":"2.3.0"})"});
  auto r = check({primary.manifest_url(), fallback.manifest_url()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "2.3.0");
  auto first = primary.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].signed_headers);
  EXPECT_EQ(first[0].header_problem, "");
  EXPECT_EQ(first[0].headers["x-client-session"], "seed");
  EXPECT_EQ(first[0].headers["x-client-version"], "2.2.15");
  auto second = fallback.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].signed_headers);
  EXPECT_EQ(second[0].header_problem, "");
}

TEST_F(EndpointWalk, AllFailingReportsTheLastEndpoint) {
  primary.queue_manifest({404, "first missing"});
  fallback.queue_manifest({404, "second missing"});
  auto r = check({primary.manifest_url(), fallback.manifest_url()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid response from server: Status 404 Not Found: second missing");
  EXPECT_EQ(check({}).error().message(), "No endpoints configured");
}

// A refusal's text keeps the head of its body: a body of its whole limit
// never becomes a message of a megabyte.
TEST_F(EndpointWalk, ARefusalKeepsTheHeadOfItsBody) {
  primary.queue_manifest({500, std::string(1024 * 1024, 'e')});  // the manifest's whole limit
  auto r = check({primary.manifest_url()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid response from server: Status 500 Internal Server Error: " + std::string(256, 'e') + "…");
}

TEST_F(EndpointWalk, BodyWithoutVersionIsAParseFailureAndTheNextIsAsked) {
  primary.queue_manifest({200, R"({"notes":"x"})"});
  fallback.queue_manifest({200, R"({"version":"9.0.0"})"});
  auto r = check({primary.manifest_url(), fallback.manifest_url()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "9.0.0");
  auto only = check({primary.manifest_url()});
  ASSERT_FALSE(only);
  EXPECT_TRUE(only.error().message().starts_with("Failed to parse update response: ")) << only.error().message();
}

// A body that cannot be read to its end still belongs to the answer its
// status began: a manifest that fails to parse, or a refusal without text.
TEST_F(EndpointWalk, ABodyThatCannotBeReadIsPartOfTheAnswer) {
  const std::string past_the_bound(1024 * 1024 + 1, 'x');
  struct Case {
    unsigned status;
    std::string message_start;
  } cases[] = {
      {200, "Failed to parse update response: "},
      {503, "Invalid response from server: Status 503 Service Unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    primary.queue_manifest({c.status, past_the_bound});
    auto only = check({primary.manifest_url()});
    ASSERT_FALSE(only);
    EXPECT_TRUE(only.error().message().starts_with(c.message_start)) << only.error().message();
    if (c.status == 503) {
      EXPECT_EQ(only.error().message(), c.message_start);
    }
    primary.queue_manifest({c.status, past_the_bound});
    fallback.queue_manifest({200, R"({"version":"2.4.0"})"});
    auto walked = check({primary.manifest_url(), fallback.manifest_url()});
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(walked->version, "2.4.0");
  }
}

TEST_F(EndpointWalk, NonceWithALineFeedFailsOnlyTheSignedEndpoint) {
  primary.queue_manifest({200, R"({"version":"2.3.0"})"});
  fallback.queue_manifest({200, R"({"version":"2.4.0"})"});
  auto r = check({primary.manifest_url(), fallback.manifest_url()}, "seed\r\nX-Injected: 1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "2.4.0");
  EXPECT_TRUE(primary.requests().empty());
  auto alone = check({primary.manifest_url()}, "a\nb");
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().message().starts_with("HTTP request failed: ")) << alone.error().message();
}

TEST(UserAgent, NamesVersionSystemAndArchitecture) {
  EXPECT_TRUE(CustomUpdater::build_user_agent("2.2.15").starts_with("Vesk/2.2.15 (linux; "));
}

}  // namespace
}  // namespace app_lib::core::updater::custom_updater
