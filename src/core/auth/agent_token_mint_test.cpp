// The scoped-token mint against the product service's fake: the request, the
// reply's checks, the 403 and 401 paths, and what a commit changes.
#include <gtest/gtest.h>

#include "platform/keychain/memory.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/tidy_net_switch.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/fakes/fake_product_service.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::auth::agent_token {
namespace {

using nlohmann::json;
using Kind = AgentTokenError::Kind;
namespace rev = scoped_token_session_revocation;

std::string reply(std::uint64_t expires_in, json features = nullptr, std::string type = "Bearer") {
  json body{{"access_token", "at-1"}, {"token_type", type}, {"expires_in", expires_in}, {"scope", "agent:messages"}};
  if (!features.is_null()) body["desktop_features"] = features;
  return body.dump();
}

class Mint : public testing::Test {
 protected:
  std::expected<MintWithFeatures, AgentTokenError> mint() {
    return async_runtime().block_on(mint_with_desktop_features("jwt-1", service.base_url() + "//")).value();
  }
  fakes::FakeProductService service;
};

TEST_F(Mint, SendsTheSessionAndTheLifetimeLimitWithoutABody) {
  service.script("/v1/auth/scoped-token", {{.status = 200, .body = reply(900)}});
  auto r = mint();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->token.access_token, "at-1");
  EXPECT_EQ(r->token.expires_in, 900u);
  auto seen = service.requests_to("/v1/auth/scoped-token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/auth/scoped-token");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer jwt-1");
  EXPECT_EQ(seen[0].headers["x-quorrel-scoped-token-max-ttl"], "900");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(Mint, RepliesAndStatusesTable) {
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    std::optional<Kind> kind;
    std::string detail;
  };
  const Case cases[] = {
      {"ttl 900", 200, reply(900), std::nullopt, ""},
      {"ttl 0", 200, reply(0), Kind::Parse, "expires_in out of bounds: 0"},
      {"ttl 901", 200, reply(901), Kind::Parse, "expires_in out of bounds: 901"},
      {"lower-case bearer", 200, reply(60, nullptr, "bearer"), Kind::Parse, "unexpected token_type: bearer"},
      {"no scope", 200, R"({"access_token":"a","token_type":"Bearer","expires_in":5})", Kind::Parse, ""},
      {"empty token", 200, R"({"access_token":"","token_type":"Bearer","expires_in":5,"scope":"agent:messages"})",
       Kind::Parse, "empty access_token"},
      {"403 with a json body", 403, R"({"error":"forbidden"})", Kind::NetworkBlocked, ""},
      {"401", 401, "", Kind::Unauthorized, ""},
      {"503", 503, "", Kind::ServiceUnavailable, ""},
      {"500", 500, "boom", Kind::Network, "services/api returned 500 Internal Server Error: boom"},
  };
  for (const auto& c : cases) {
    service.script("/v1/auth/scoped-token", {{.status = c.status, .body = c.body}});
    auto r = mint();
    if (!c.kind) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
  }
}

TEST(DesktopFeaturesFrom, Table) {
  auto f = DesktopFeatures::from_response(json{{"rarur_keep_alive", true}, {"tidy_net", true}, {"tidy_net_bytes", 7}});
  EXPECT_TRUE(f.rarur_keep_alive);
  EXPECT_TRUE(f.tidy_net);
  EXPECT_EQ(f.tidy_net_bytes, 7u);
  f = DesktopFeatures::from_response(json{{"rarur_keep_alive", "true"}, {"tidy_net_bytes", 0}});
  EXPECT_FALSE(f.rarur_keep_alive);
  EXPECT_FALSE(f.tidy_net_bytes);
  f = DesktopFeatures::from_response(json{{"tidy_net_bytes", 1.5}});
  EXPECT_FALSE(f.tidy_net_bytes);
  f = DesktopFeatures::from_response(std::nullopt);
  EXPECT_FALSE(f.rarur_keep_alive || f.tidy_net || f.tidy_net_bytes);
}

TEST(CommitMint, RemembersTheTokenAndTheTidyNetValues) {
  const secret_store::SessionIdentity id{"user-7", "s-1"};
  commit_minted_agent_token("tok-7", 60,
                            DesktopFeatures{.rarur_keep_alive = false, .tidy_net = true, .tidy_net_bytes = 4096}, id);
  {
    auto latest = rev::lock_latest_mint();
    ASSERT_TRUE(latest.slot);
    EXPECT_EQ(latest.slot->access_token, "tok-7");
    EXPECT_EQ(latest.slot->identity, id);
  }
  {
    auto server = tidy_net_switch::lock();
    ASSERT_TRUE(server.server);
    EXPECT_EQ(*server.server, (tidy_net_switch::ServerValues{4096, "user-7", true}));
  }
  // A blank token leaves the latest mint alone but still updates the flags.
  commit_minted_agent_token("  ", 60, DesktopFeatures{}, secret_store::SessionIdentity{"user-8", "s-2"});
  EXPECT_EQ(rev::lock_latest_mint().slot->access_token, "tok-7");
  EXPECT_EQ(tidy_net_switch::lock().server->account, "user-8");
  tidy_net_switch::forget_unless_account(std::string("user-9"));
  EXPECT_FALSE(tidy_net_switch::lock().server);
}

class UpstreamMint : public testing::Test {
 protected:
  UpstreamMint() {
    env.set("QUORREL_SUPABASE_URL", backend.base_url())
        .set("QUORREL_SUPABASE_ANON_KEY", "anon")
        .set("QUORREL_API_BASE_URL", service.base_url());
    store = *secret_store::SecretStore::open(dir.path(), std::make_shared<platform::keychain::MemoryBackend>());
    session = backend.issue_session("ada@example.com");
    EXPECT_TRUE(store->set_session_many({{"session_token", secret_store::to_bytes(session.access_token)},
                                         {"refresh_token", secret_store::to_bytes(session.refresh_token)}}));
    identity = *secret_store::SessionIdentity::from_session_jwt(session.access_token);
  }
  test_support::TempDir dir;
  test_support::EnvOverride env;
  fakes::FakeAccountBackend backend;
  fakes::FakeProductService service;
  std::shared_ptr<secret_store::SecretStore> store;
  fakes::FakeAccountBackend::Session session;
  secret_store::SessionIdentity identity;
};

TEST_F(UpstreamMint, UnauthorizedTwiceAroundOneRefreshEndsUnauthorized) {
  service.script("/v1/auth/scoped-token", {{.status = 401}});
  auto mint = upstream_mint_for_store(store);
  auto r = async_runtime().block_on(mint(identity)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "mint_unauthorized");
  EXPECT_EQ(service.requests_to("/v1/auth/scoped-token").size(), 2u);
  EXPECT_EQ(backend.requests_to("/auth/v1/token?grant_type=refresh_token").size(), 1u);
}

TEST_F(UpstreamMint, AMintForAnotherSessionIsRefusedWithoutARequest) {
  auto mint = upstream_mint_for_store(store);
  auto r = async_runtime().block_on(mint(secret_store::SessionIdentity{"someone", "else"})).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "mint_no_session");
  EXPECT_TRUE(service.requests_to("/v1/auth/scoped-token").empty());
}

TEST_F(UpstreamMint, SuccessCarriesACommitOfTheFlags) {
  service.script("/v1/auth/scoped-token", {{.status = 200, .body = reply(120, json{{"tidy_net", true}})}});
  auto mint = upstream_mint_for_store(store);
  auto r = async_runtime().block_on(mint(identity)).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "at-1");
  EXPECT_EQ(r->lifetime_s, 120u);
  r->commit(identity);
  EXPECT_EQ(rev::lock_latest_mint().slot->access_token, "at-1");
  EXPECT_TRUE(tidy_net_switch::lock().server->tidy_net);
}

}  // namespace
}  // namespace app_lib::core::auth::agent_token
