#include "src/core/plugins/connection.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/keychain/memory.h"
#include "src/core/runtime.h"
#include "src/secret_store.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::connection {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Kind = ConnectionErrorKind;

std::string code_of(const ConnectionError& e) { return std::string(e.warning_code()); }

TEST(ConnectionRecord, RoundTripAndUnreadableRecords) {
  StoredConnection c{.provider = "roblox",
                     .access_token = "a\"t",
                     .refresh_token = "r",
                     .expires_at = 1700000000,
                     .scopes = {"openid", "profile"},
                     .account_id = "42",
                     .account_name = std::nullopt};
  const std::string text = serialize_stored_connection(c);
  EXPECT_EQ(text, R"({"provider":"roblox","access_token":"a\"t","refresh_token":"r","expires_at":1700000000,)"
                  R"("scopes":["openid","profile"],"account_id":"42","account_name":null})");
  EXPECT_EQ(parse_stored_connection(text), c);
  EXPECT_EQ(parse_stored_connection(R"(["roblox","a","r",5,[],null,"n"])")->account_name, "n");

  auto bare = parse_stored_connection(
      R"({"provider":"roblox","access_token":"a","refresh_token":"r","expires_at":1,"scopes":[]})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->account_id.has_value());
  EXPECT_FALSE(bare->account_name.has_value());
  for (const char* bad : {
           R"({"provider":"roblox","access_token":"a","refresh_token":"r","expires_at":1})",
           R"({"provider":"roblox","access_token":"a","refresh_token":"r","expires_at":"1","scopes":[]})",
           R"({"provider":"roblox","provider":"x","access_token":"a","refresh_token":"r","expires_at":1,"scopes":[]})",
           R"({"provider":"roblox","access_token":"a","refresh_token":"r","expires_at":-1,"scopes":[]})",
           "nope",
           R"({"provider":"roblox","access_token":"a","refresh_token":"r","expires_at":1,"scopes":[],"x":1,"x":2})",
           // The array form holds all seven values.
           R"(["roblox","a","r",5,[]])",
       }) {
    EXPECT_FALSE(parse_stored_connection(bad).has_value()) << bad;
  }
  EXPECT_EQ(plugin_connection_key("roblox"), "plugin:roblox:__connection");
  EXPECT_FALSE(plugin_connection_key("Roblox").has_value());
}

TEST(ConnectionToken, RepliesAreClassifiedInOrder) {
  const std::string valid = R"({"access_token":"a","refresh_token":"r","expires_in":60})";
  struct Case {
    std::uint16_t status;
    std::string body;
    bool refresh;
    std::string expect;  // "ok" or the code
  } cases[] = {
      {429, valid, false, "connection_temporarily_unavailable"},
      {0, "", false, "connection_temporarily_unavailable"},
      {503, "garbage", true, "connection_temporarily_unavailable"},
      {200, "garbage", false, "connection_token_exchange_failed"},
      {400, R"({"error":"invalid_grant"})", false, "connection_token_exchange_failed"},
      {400, R"({"error":"invalid_grant"})", true, "connection_needs_setup"},
      {400, R"({"error":"temporarily_unavailable"})", false, "connection_temporarily_unavailable"},
      {200, R"({"error":"server_error","access_token":"a","expires_in":1})", false,
       "connection_temporarily_unavailable"},
      {401, valid, false, "connection_token_exchange_failed"},
      {200, R"({"access_token":"","expires_in":60})", false, "connection_token_exchange_failed"},
      {200, R"({"access_token":"a"})", false, "connection_token_exchange_failed"},
      {200, R"({"access_token":"a","access_token":"b","expires_in":1})", false, "connection_token_exchange_failed"},
      {200, R"({"access_token":"a","expires_in":1,"id_token":"x","id_token":"y"})", false,
       "connection_token_exchange_failed"},
      {200, R"({"access_token":"a","expires_in":"60"})", false, "connection_token_exchange_failed"},
      {200, valid, false, "ok"},
      // The array form holds all six values, an absent one as null.
      {200, R"(["a","r",60,null,null,null])", false, "ok"},
      {200, R"(["a","r",60])", false, "connection_token_exchange_failed"},
      // A token, or the scopes together, far past a real one: malformed, so nothing reaches the vault.
      {200, R"({"access_token":")" + std::string(kTokenBytes, 'a') + R"(","expires_in":1})", false, "ok"},
      {200, R"({"access_token":")" + std::string(kTokenBytes + 1, 'a') + R"(","expires_in":1})", false,
       "connection_token_exchange_failed"},
      {200, R"({"access_token":"a","refresh_token":")" + std::string(kTokenBytes + 1, 'r') + R"(","expires_in":1})",
       false, "connection_token_exchange_failed"},
      {200, R"({"access_token":"a","expires_in":1,"scope":")" + std::string(kTokenBytes + 1, 's') + R"("})", false,
       "connection_token_exchange_failed"},
      {200, R"({"access_token":"a","expires_in":1,"scopes":[")" + std::string(kTokenBytes, 's') + R"("]})", false,
       "connection_token_exchange_failed"},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response({c.status, c.body}, c.refresh);
    EXPECT_EQ(r ? std::string("ok") : code_of(r.error()), c.expect) << c.status << " " << c.body;
  }

  auto scoped = parse_token_response({200, R"({"access_token":"a","expires_in":5,"scope":"openid  profile"})"}, false);
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->scopes, (std::vector<std::string>{"openid", "profile"}));
  EXPECT_FALSE(scoped->refresh_token.has_value());
  auto both = parse_token_response({200, R"({"access_token":"a","expires_in":5,"scope":"x y","scopes":["z"]})"}, false);
  EXPECT_EQ(both->scopes, std::vector<std::string>{"z"});
  auto blank = parse_token_response({200, R"({"access_token":"a","expires_in":5,"scope":"   "})"}, false);
  EXPECT_EQ(blank->scopes, std::vector<std::string>{});
  auto none = parse_token_response({200, R"({"access_token":"a","expires_in":5})"}, false);
  EXPECT_FALSE(none->scopes.has_value());
}

TEST(ConnectionToken, ValueToString) {
  json n = 12345, neg = -5, frac = 1.5, b = true, s = "x";
  EXPECT_EQ(value_to_string(&n), "12345");
  EXPECT_EQ(value_to_string(&s), "x");
  EXPECT_FALSE(value_to_string(&neg).has_value());
  EXPECT_FALSE(value_to_string(&frac).has_value());
  EXPECT_FALSE(value_to_string(&b).has_value());
  EXPECT_FALSE(value_to_string(nullptr).has_value());
}

TEST(ConnectionStatus, ConnectedOnlyForAUsableRecordOfTheDeclaredProvider) {
  ManifestConnection d{.name = "ROBLOX_TOKEN", .label = "Roblox", .provider = "roblox", .help_url = "https://h"};
  StoredConnection c{.provider = "roblox", .access_token = "a", .refresh_token = "r", .account_name = "bob"};
  EXPECT_EQ(status_from_stored(d, c).dump(),
            R"({"name":"ROBLOX_TOKEN","label":"Roblox","provider":"roblox","helpUrl":"https://h",)"
            R"("connected":true,"account":{"name":"bob"}})");
  c.provider = "other";
  auto other = status_from_stored(d, c);
  EXPECT_EQ(other["connected"], false);
  EXPECT_FALSE(other.contains("account"));
  c.provider = "roblox";
  c.account_name.reset();
  EXPECT_FALSE(status_from_stored(d, c).contains("account"));
  c.refresh_token.clear();
  EXPECT_EQ(status_from_stored(d, c)["connected"], false);
  EXPECT_EQ(status_from_stored(d, std::nullopt)["connected"], false);
}

// The token endpoint: answers queued replies and counts requests; each
// request yields to the executor a few times, so that two unserialised
// refreshes would both read the old record before either wrote.
class FakeTokenEndpoint : public ConnectionHttp {
 public:
  std::vector<std::expected<HttpReply, TransportFailure>> replies;
  std::vector<std::vector<std::pair<std::string, std::string>>> forms;
  std::vector<std::string> urls;

  awaitable<std::expected<HttpReply, TransportFailure>> post_form(
      std::string url, std::vector<std::pair<std::string, std::string>> form) override {
    urls.push_back(url);
    forms.push_back(form);
    for (int i = 0; i < 5; ++i) {
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    auto r = replies.at(std::min(forms.size(), replies.size()) - 1);
    co_return r;
  }
  awaitable<std::expected<HttpReply, TransportFailure>> get_bearer(std::string, std::string) override {
    co_return std::unexpected(TransportFailure{});
  }
};

class AccessToken : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto s =
        secret_store::SecretStore::open(dir_.path() / "data", std::make_shared<platform::keychain::MemoryBackend>());
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  void store_record(const StoredConnection& c) {
    ASSERT_TRUE(store_->set("plugin:roblox:__connection", secret_store::to_bytes(serialize_stored_connection(c))));
  }
  std::optional<StoredConnection> stored() {
    auto r = read_stored_connection_sync("roblox", *store_);
    return r ? *r : std::nullopt;
  }
  std::expected<std::string, ConnectionError> token_at(std::uint64_t now) {
    return *async_runtime().block_on(access_token_for_with("roblox", decl_, store_, http_, now));
  }

  test_support::TempDir dir_;
  test_support::EnvOverride oauth_{"QUORREL_ROBLOX_OAUTH_URL", "http://127.0.0.1:9/"};
  test_support::EnvOverride client_{"QUORREL_ROBLOX_OAUTH_CLIENT_ID", "client-7"};
  std::shared_ptr<secret_store::SecretStore> store_;
  ManifestConnection decl_{.name = "ROBLOX_TOKEN", .label = "Roblox", .provider = "roblox"};
  FakeTokenEndpoint http_;
  StoredConnection record_{.provider = "roblox",
                           .access_token = "old-access",
                           .refresh_token = "old-refresh",
                           .expires_at = 1000,
                           .scopes = {"openid"},
                           .account_id = "7",
                           .account_name = "bob"};
};

TEST_F(AccessToken, RefreshesWithinSixtySecondsOfExpiryOnly) {
  store_record(record_);
  http_.replies = {HttpReply{200, R"({"access_token":"new-access","expires_in":3600})"}};
  EXPECT_EQ(token_at(1000 - 61), "old-access");
  EXPECT_TRUE(http_.forms.empty());

  EXPECT_EQ(token_at(1000 - 60), "new-access");
  ASSERT_EQ(http_.forms.size(), 1u);
  EXPECT_EQ(http_.urls[0], "http://127.0.0.1:9/oauth/v1/token");
  EXPECT_EQ(http_.forms[0],
            (std::vector<std::pair<std::string, std::string>>{
                {"grant_type", "refresh_token"}, {"client_id", "client-7"}, {"refresh_token", "old-refresh"}}));
  // No new refresh token or scopes: the stored ones stay, and so does the account.
  StoredConnection expected = record_;
  expected.access_token = "new-access";
  expected.expires_at = 940 + 3600;
  EXPECT_EQ(stored(), expected);
}

TEST_F(AccessToken, ARejectedRefreshForgetsTheAccountOtherFailuresKeepIt) {
  store_record(record_);
  http_.replies = {HttpReply{503, ""}};
  auto busy = token_at(1000);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(code_of(busy.error()), "connection_temporarily_unavailable");
  EXPECT_EQ(stored(), record_);

  http_.replies = {std::unexpected(TransportFailure{}), std::unexpected(TransportFailure{})};
  EXPECT_EQ(code_of(token_at(1000).error()), "connection_temporarily_unavailable");

  http_.replies = {HttpReply{400, R"({"error":"invalid_grant"})"}, HttpReply{400, R"({"error":"invalid_grant"})"},
                   HttpReply{400, R"({"error":"invalid_grant"})"}};
  EXPECT_EQ(code_of(token_at(1000).error()), "connection_needs_setup");
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(code_of(token_at(1000).error()), "connection_needs_setup");
}

TEST_F(AccessToken, UnusableRecordsInvalidIdsAndUnknownProviders) {
  EXPECT_EQ(code_of(token_at(0).error()), "connection_needs_setup");
  StoredConnection other = record_;
  other.provider = "elsewhere";
  store_record(other);
  EXPECT_EQ(code_of(token_at(0).error()), "connection_needs_setup");
  ASSERT_TRUE(store_->set("plugin:roblox:__connection", secret_store::to_bytes(R"({"provider":"roblox"})")));
  EXPECT_EQ(code_of(token_at(0).error()), "connection_needs_setup");

  auto bad_id = *async_runtime().block_on(access_token_for_with("Roblox", decl_, store_, http_, 0));
  EXPECT_EQ(code_of(bad_id.error()), "connection_needs_setup");
  ManifestConnection unknown = decl_;
  unknown.provider = "nowhere";
  auto unsupported = *async_runtime().block_on(access_token_for_with("roblox", unknown, store_, http_, 0));
  EXPECT_EQ(code_of(unsupported.error()), "connection_provider_unsupported");
  EXPECT_EQ(unsupported.error().to_string(), "Plugin connection provider is unsupported");
}

TEST_F(AccessToken, ConcurrentCallsNearExpiryMakeOneRefresh) {
  store_record(record_);
  http_.replies = {HttpReply{200, R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})"},
                   HttpReply{200, R"({"access_token":"second","expires_in":3600})"}};
  auto both = [&]() -> awaitable<std::pair<std::string, std::string>> {
    auto h1 = async_runtime().spawn(access_token_for_with("roblox", decl_, store_, http_, 1000));
    auto h2 = async_runtime().spawn(access_token_for_with("roblox", decl_, store_, http_, 1000));
    auto a = co_await h1.join();
    auto b = co_await h2.join();
    co_return std::pair{a->value_or("fail"), b->value_or("fail")};
  };
  auto tokens = *async_runtime().block_on(both());
  EXPECT_EQ(tokens.first, "fresh");
  EXPECT_EQ(tokens.second, "fresh");
  EXPECT_EQ(http_.forms.size(), 1u);
  EXPECT_EQ(stored()->refresh_token, "r2");
}

}  // namespace
}  // namespace app_lib::core::plugins::connection
