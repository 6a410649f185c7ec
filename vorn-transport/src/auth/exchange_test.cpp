#include "vorn-transport/src/auth/exchange.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_authentication.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/token_store_test_hooks.h"
#include "vorn-transport/src/auth/exchange_test_hooks.h"

namespace vorn_transport::auth::exchange {
namespace {

namespace fs = std::filesystem;
namespace ts = vorn_credential::token_store;
using test_fakes::FakeAuthentication;
using test_fakes::user_jwt;
using vorn_base::log::Level;
using LoginToken = vorn_transport::traits::LoginToken;

constexpr std::string_view kAuthUrl = "https://auth.example.org";
constexpr uint64_t kNowMs = 2'000'000'000'000;  // 2033
constexpr uint64_t kPastS = 1'000'000'000;      // 2001
constexpr uint64_t kLaterS = 3'000'000'000;     // 2065

template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

vorn_base::types::Partition partition(uint8_t first) {
  vorn_base::types::Partition p;
  p.bytes[0] = first;
  return p;
}

class AuthExchangeTest : public ::testing::Test {
 protected:
  AuthExchangeTest() {
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_DATA_HOME", (dir_ / "home/data").string())
        .set("VORN_AUTH_PATH", (dir_ / "store").string())
        .set("VORN_AUTH_STORE", "fallback")
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    vorn_base::log::set_filter(Level::Trace);
    ts::test_hooks::reset_caches();
    test_hooks::reset();
    test_hooks::set_wall_clock([this] { return now_ms_.load(); });
  }
  ~AuthExchangeTest() override {
    test_hooks::set_wall_clock(nullptr);
    test_hooks::reset();
    ts::test_hooks::reset_caches();
  }

  fs::path map_file() const { return dir_ / "store" / "tokenstore.toml"; }
  AuthEndpoint endpoint() const { return AuthEndpoint{.url = std::string(kAuthUrl), .method = fake_}; }

  // Alice's login at the auth service, with a refresh token.
  void store_login(const std::string& user, const std::string& token, std::optional<std::string> refresh) {
    auto record = run(ts::new_identity_token(user, token, {"example.org"}));
    ASSERT_TRUE(record) << record.error().to_string();
    if (refresh) record->refresh_token = run(ts::encrypt_token(*refresh)).value();
    record->refresh_expires = refresh ? 777 : 0;
    ASSERT_TRUE(run(ts::store_identity_token(std::string(kAuthUrl), std::move(*record))));
  }
  std::optional<ts::IdentityToken> stored_record(const std::string& remote, const std::string& user) {
    auto map = ts::load_token_map();
    if (!map) return std::nullopt;
    std::optional<ts::TokenMap> held = std::move(*map);
    auto* record = ts::identity_entry(held, remote, user);
    return record ? std::optional<ts::IdentityToken>(*record) : std::nullopt;
  }
  std::string open(const std::string& sealed) { return run(ts::decrypt_token(sealed)).value(); }

  test_support::TempDir dir_;
  test_support::EnvOverride env_;
  std::atomic<uint64_t> now_ms_{kNowMs};
  std::shared_ptr<FakeAuthentication> fake_ = std::make_shared<FakeAuthentication>();
};

TEST(AuthInterface, NoAuthenticationRefusesEverything) {
  AuthEndpoint none = AuthEndpoint::none();
  EXPECT_EQ(none.to_string(), "");
  auto refresh = run(none.method->refresh_authentication("", "r"));
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().to_string(), "Operation not supported: No authentication configured on server");
  auto repo = run(none.method->exchange_for_repository("", "t", partition(1)));
  ASSERT_FALSE(repo);
  EXPECT_TRUE(repo.error().is<vorn_base::error::NotSupported>());
}

TEST(AuthInterface, LoopbackUrlsAndResourceLists) {
  const std::vector<std::pair<std::string, bool>> urls = {
      {"http://LOCALHOST:8080/path", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:9000/", true},
      {"https://localhost", false},
      {"http://user@localhost", false},
      {"http://128.0.0.1", false},
      {"http://localhost.example.org", false},
      {"not a url", false},
  };
  for (const auto& [url, loopback] : urls) EXPECT_EQ(is_loopback_http_url(url), loopback) << url;
  EXPECT_FALSE(require_custom_resources({}));
  auto second_empty = require_custom_resources({"a", ""});
  ASSERT_FALSE(second_empty);
  EXPECT_EQ(second_empty.error().to_string(), "a custom resource exchange needs at least one non-empty resource ID");
  EXPECT_TRUE(require_custom_resources({"a"}));
}

struct RefreshCase {
  const char* name;
  std::function<FakeAuthentication::Answer<LoginToken>()> answer;
  bool gets_token;
  std::optional<std::string> refresh_after;  // the opened refresh token in the file afterwards
};

TEST_F(AuthExchangeTest, RefreshSpendsTheRefreshTokenOnceAndRestoresItOnlyWhenTheGrantWasNotSent) {
  const std::string fresh = user_jwt("alice", kLaterS);
  auto issued = [&](std::optional<std::string> refresh) {
    return [fresh, refresh]() -> FakeAuthentication::Answer<LoginToken> {
      return LoginToken{.token = fresh, .identity = "alice", .refresh_token = refresh, .refresh_expires_at_ms = 999};
    };
  };
  const std::vector<RefreshCase> cases = {
      {"new tokens", issued("r2"), true, "r2"},
      {"no new refresh token: the old one stays", issued(std::nullopt), true, "r1"},
      {"grant not sent",
       [] {
         return FakeAuthentication::Answer<LoginToken>(
             std::unexpected(vorn_storage::store_access::ProtocolError(vorn_base::error::Disconnected{})));
       },
       false, "r1"},
      {"issuer refused",
       [] {
         return FakeAuthentication::Answer<LoginToken>(
             std::unexpected(vorn_storage::store_access::ProtocolError(vorn_base::error::NotAuthenticated{})));
       },
       false, std::nullopt},
      {"other failure",
       [] {
         return FakeAuthentication::Answer<LoginToken>(
             std::unexpected(vorn_storage::store_access::ProtocolError::internal("boom")));
       },
       false, std::nullopt},
      {"new token names someone else",
       [] { return FakeAuthentication::Answer<LoginToken>(LoginToken{.token = user_jwt("bob", kLaterS)}); }, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "store");
    ts::test_hooks::reset_caches();
    const std::string expired = user_jwt("alice", kPastS);
    store_login("alice", expired, "r1");
    bool file_lacked_refresh = false;
    std::string granted_with;
    fake_->on_refresh = [&](const std::string& refresh) {
      granted_with = refresh;
      file_lacked_refresh = read_file(map_file()).find("refresh_token") == std::string::npos;
      return c.answer();
    };
    auto got = run(refresh_if_expired(expired, endpoint(), "alice", "auth.example.org"));
    EXPECT_EQ(granted_with, "r1");
    EXPECT_TRUE(file_lacked_refresh) << "the refresh token leaves the file before the grant goes out";
    EXPECT_EQ(got.has_value(), c.gets_token);
    if (c.gets_token) {
      EXPECT_EQ(*got, fresh);
    }
    auto record = stored_record(std::string(kAuthUrl), "alice");
    ASSERT_TRUE(record);
    if (c.refresh_after) {
      ASSERT_TRUE(record->refresh_token);
      EXPECT_EQ(open(*record->refresh_token), *c.refresh_after);
    } else {
      EXPECT_FALSE(record->refresh_token);
    }
    EXPECT_EQ(open(record->token), c.gets_token ? fresh : expired);
  }
}

TEST_F(AuthExchangeTest, OnlyExpiredTokensAreRefreshed) {
  fake_->on_refresh = [](const std::string&) -> FakeAuthentication::Answer<LoginToken> {
    return std::unexpected(vorn_storage::store_access::ProtocolError(vorn_base::error::Disconnected{}));
  };
  EXPECT_EQ(run(refresh_if_expired("not a jwt", endpoint(), "alice", "auth.example.org")), "not a jwt");
  const std::string valid = user_jwt("alice", kLaterS);
  EXPECT_EQ(run(refresh_if_expired(valid, endpoint(), "alice", "auth.example.org")), valid);
  EXPECT_EQ(fake_->refresh_calls.load(), 0);

  const std::string due_now = user_jwt("alice", kNowMs / 1000);
  store_login("alice", due_now, "r1");
  EXPECT_FALSE(run(refresh_if_expired(due_now, endpoint(), "alice", "auth.example.org")));
  EXPECT_EQ(fake_->refresh_calls.load(), 1) << "a token expiring this millisecond is expired";
}

TEST_F(AuthExchangeTest, AnExchangeIsCachedStoredAndRedoneWhenItsTokenExpires) {
  store_login("alice", user_jwt("alice", kLaterS), "r1");
  uint64_t authz_exp = kNowMs / 1000 + 60;
  fake_->on_exchange = [&](const std::string&,
                           vorn_base::types::Partition) -> FakeAuthentication::Answer<types::AuthorizationToken> {
    return types::AuthorizationToken{.token = user_jwt("alice", authz_exp)};
  };
  auto first = run(exchange("repo.example.org", endpoint(), "alice", "", "", partition(1)));
  ASSERT_TRUE(first) << first.error().to_string();
  auto again = run(exchange("repo.example.org", endpoint(), "alice", "", "", partition(1)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake_->exchange_calls.load(), 1);
  auto stored = stored_record(authorization_store_key(endpoint(), partition(1).to_string()), "alice");
  ASSERT_TRUE(stored) << "the authorization is kept under its store key";
  EXPECT_EQ(open(stored->token), *first);

  now_ms_ = authz_exp * 1000;  // it expires this very millisecond
  authz_exp += 3600;
  auto renewed = run(exchange("repo.example.org", endpoint(), "alice", "", "", partition(1)));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(fake_->exchange_calls.load(), 2);
}

TEST_F(AuthExchangeTest, ATokenForOtherDomainsIsRefusedAndNeitherCachedNorStored) {
  store_login("alice", user_jwt("alice", kLaterS), "r1");
  fake_->on_exchange = [](const std::string&,
                          vorn_base::types::Partition) -> FakeAuthentication::Answer<types::AuthorizationToken> {
    return types::AuthorizationToken{.token = user_jwt("alice", kLaterS, {"elsewhere.net"})};
  };
  for (int i = 0; i < 2; ++i) {
    auto refused = run(exchange("repo.example.org", endpoint(), "alice", "", "", partition(1)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("The token is not suitable for what you intend to do"))
        << refused.error().to_string();
  }
  EXPECT_EQ(fake_->exchange_calls.load(), 2) << "nothing was cached";
  EXPECT_FALSE(stored_record(authorization_store_key(endpoint(), partition(1).to_string()), "alice"));
}

TEST_F(AuthExchangeTest, AFailingStoreStillAnswersAndTheCacheServesTheNextCall) {
  store_login("alice", user_jwt("alice", kLaterS), "r1");
  // The store can no longer replace its file: its temporary sibling is taken.
  fs::create_directories(dir_ / "store" / "tokenstore.toml.tmp" / "occupied");
  fake_->on_exchange = [](const std::string&,
                          vorn_base::types::Partition) -> FakeAuthentication::Answer<types::AuthorizationToken> {
    return types::AuthorizationToken{.token = user_jwt("alice", kLaterS)};
  };
  vorn_base::testing::LogCapture logs;
  auto first = run(exchange("repo.example.org", endpoint(), "alice", "", "", partition(1)));
  ASSERT_TRUE(first) << first.error().to_string();
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.message.starts_with("Failed to store token: ");
  EXPECT_TRUE(warned);
  EXPECT_TRUE(run(exchange("repo.example.org", endpoint(), "alice", "", "", partition(1))));
  EXPECT_EQ(fake_->exchange_calls.load(), 1);
}

TEST_F(AuthExchangeTest, ASuppliedLoginTokenIsCachedPerFingerprintAndNeverStored) {
  fake_->on_exchange = [](const std::string& login,
                          vorn_base::types::Partition) -> FakeAuthentication::Answer<types::AuthorizationToken> {
    return types::AuthorizationToken{.token = user_jwt("alice", kLaterS + login.size())};
  };
  const std::string one = user_jwt("alice", kLaterS);
  const std::string two = user_jwt("alice", kLaterS + 1);
  for (const auto& supplied : {one, one, two}) {
    auto got = run(exchange("repo.example.org", endpoint(), "alice", supplied, "", partition(1)));
    ASSERT_TRUE(got) << got.error().to_string();
  }
  EXPECT_EQ(fake_->exchange_calls.load(), 2);
  EXPECT_FALSE(fs::exists(map_file()));
}

TEST_F(AuthExchangeTest, UnsignedIdentityTokensForServersWithoutAuthentication) {
  AuthEndpoint none = AuthEndpoint::none();
  auto tokens = run(auth_exchange(none, "repo.example.org", "alice", "", "", partition(1)));
  EXPECT_EQ(tokens.user_id, "alice");
  EXPECT_EQ(tokens.login_token, tokens.authorization);
  EXPECT_TRUE(tokens.login_token.starts_with("eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."));
  auto decoded = vorn_credential::jwt::insecure_decode_token(tokens.login_token);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->claims.exp, 32503680000u);
  EXPECT_EQ(decoded->claims.iss, "vorn-unsigned-identity");
  EXPECT_EQ(decoded->claims.aud, std::vector<std::string>{"vorn-unsigned-identity"});
  EXPECT_EQ(vorn_credential::jwt::user_info_from_token(tokens.login_token)->identity, "alice");
  // The claims go out with their keys in sorted order.
  std::string payload = tokens.login_token.substr(tokens.login_token.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  std::string claims(payload.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(claims.data()), claims.size(), payload.data(), payload.size(),
                    nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  claims.resize(len);
  EXPECT_EQ(
      claims,
      R"({"aud":["vorn-unsigned-identity"],"exp":32503680000,"iat":2000000000,"iss":"vorn-unsigned-identity","name":"alice","preferred_username":"alice","sub":"alice"})");
  EXPECT_FALSE(fs::exists(map_file())) << "never stored";

  auto with_access = run(auth_exchange(none, "repo.example.org", "alice", "", "access", partition(1)));
  EXPECT_EQ(with_access, (AuthTokens{.login_token = "", .authorization = "access", .user_id = "alice"}));
  EXPECT_EQ(run(auth_exchange(none, "repo.example.org", "", "", "", partition(1))), AuthTokens{});
}

TEST_F(AuthExchangeTest, StoredIdentitiesAreTriedInTurnAndTheSelectionIsLoggedOnce) {
  store_login("bob", user_jwt("bob", kLaterS), "rb");
  store_login("alice", user_jwt("alice", kLaterS), "ra");
  fake_->on_exchange = [](const std::string& login,
                          vorn_base::types::Partition) -> FakeAuthentication::Answer<types::AuthorizationToken> {
    if (vorn_credential::jwt::user_info_from_token(login)->identity == "bob")
      return std::unexpected(vorn_storage::store_access::ProtocolError(vorn_base::error::NotAuthorized{}));
    return types::AuthorizationToken{.token = user_jwt("alice", kLaterS)};
  };
  vorn_base::testing::LogCapture logs;
  auto first = run(auth_exchange(endpoint(), "repo.example.org", "", "", "", partition(1)));
  EXPECT_EQ(first.user_id, "alice");
  EXPECT_FALSE(first.authorization.empty());
  auto second = run(auth_exchange(endpoint(), "repo.example.org", "", "", "", partition(1)));
  EXPECT_EQ(second, first);

  int selected = 0;
  bool bob_failure_logged = false;
  for (const auto& r : logs.records()) {
    selected += r.message.starts_with("Selected identity alice, authorized for repository") ? 1 : 0;
    bob_failure_logged |= r.message.starts_with("Auth exchange failed for repository");
    for (const auto& token : {first.login_token, first.authorization})
      EXPECT_EQ(r.message.find(token), std::string::npos) << "a log line holds an issued token: " << r.message;
  }
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(bob_failure_logged);

  auto login_only = run(auth_exchange(endpoint(), "repo.example.org", "", "", "", partition(0)));
  EXPECT_EQ(login_only.user_id, "bob") << "without a repository the first stored login wins";
  EXPECT_TRUE(login_only.authorization.empty());
}

}  // namespace
}  // namespace vorn_transport::auth::exchange
