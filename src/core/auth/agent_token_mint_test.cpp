// The scoped-token mint against the product service's fake: the request, the
// reply's checks, the 403 and 401 paths, bodies that cannot be read, the
// session refresh's failures, and what a commit changes.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/keychain/memory.h"
#include "src/core/auth/agent_token.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/tidy_net_switch.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_product_service.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::auth::agent_token {
namespace {

namespace pa = platform::async;
using nlohmann::json;
using Kind = AgentTokenError::Kind;
using namespace std::chrono_literals;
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
      // An error keeps the reply's head, without the session it was sent.
      {"500 echoing the session", 500, "bad jwt-1 " + std::string(300, 'e'), Kind::Network,
       "services/api returned 500 Internal Server Error: bad [redacted] " + std::string(241, 'e') + "…"},
      {"500 at the limit", 500, std::string(kMintReplyBytes, 'e'), Kind::Network,
       "services/api returned 500 Internal Server Error: " + std::string(256, 'e') + "…"},
      {"500 past the limit", 500, std::string(kMintReplyBytes + 1, 'e'), Kind::Network,
       "read body: response body above 65536 bytes"},
      {"a token reply past the limit", 200, reply(60) + std::string(kMintReplyBytes, ' '), Kind::Parse,
       "response body above 65536 bytes"},
      {"a long token type", 200, reply(60, nullptr, std::string(kMintReplyBytes / 2, 't')), Kind::Parse,
       "unexpected token_type: " + std::string(256, 't') + "…"},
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

std::size_t reports_triggered_by(std::string_view trigger) {
  std::size_t n = 0;
  for (const auto& r : fakes::ReportRecorder::get().reports()) {
    auto it = r.tags.find("network_block_trigger");
    n += it != r.tags.end() && it->second == trigger;
  }
  return n;
}

// A 403 is a network device's answer: the mint gives up on it and starts the
// network-block report without reading a body that the device holds open.
TEST(MintHead, A403IsNetworkBlockedWithTheReportWhileItsBodyIsStillOpen) {
  test_support::EnvOverride env;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    env.set(name, std::nullopt);
  }
  std::promise<void> release;
  const std::shared_future<void> held = release.get_future().share();
  fakes::FakeCrashService service;
  service.set_responder([held](const fakes::ReceivedRequest& r) {
    if (r.target != "/v1/auth/scoped-token") return fakes::Reply{.status = 200, .body = "ok"};
    return fakes::Reply{.status = 403, .pieces = {{R"({"error":"forbidden"})", 0ms, held}}};
  });
  const std::uint16_t closed = fakes::RawHttpServer("").port();
  const std::string nothing = "http://127.0.0.1:" + std::to_string(closed);
  env.set("QUORREL_API_BASE_URL", service.base_url())
      .set("QUORREL_LANDING_URL", nothing)
      .set("QUORREL_PORTAL_URL", nothing);
  // One report per 30 minutes and process: the clock is put past whatever
  // report an earlier test started.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  clock.advance(31min);
  const std::size_t before = reports_triggered_by("relay_mint_403");

  auto r = async_runtime().block_on(mint_with_desktop_features("jwt-1", service.base_url())).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NetworkBlocked);
  EXPECT_TRUE(test_support::eventually([&] { return reports_triggered_by("relay_mint_403") == before + 1; }));
  release.set_value();
}

// A body cut short: a token reply that cannot be read is unparsable, any
// other status's body a failed read of the network.
TEST(MintHead, ABodyCutShortIsAParseFailureOnlyAfterASuccess) {
  struct Case {
    std::string name;
    unsigned status;
    Kind kind;
    std::string detail_start;
  };
  const Case cases[] = {
      {"token reply", 200, Kind::Parse, ""},
      {"server error", 500, Kind::Network, "read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RawHttpServer service(
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: 4096\r\n\r\n{{\"access_token\":", c.status));
    auto r = async_runtime().block_on(mint_with_desktop_features("jwt-1", service.url(""))).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().detail;
    EXPECT_TRUE(r.error().detail.starts_with(c.detail_start)) << r.error().detail;
    EXPECT_FALSE(r.error().detail.empty());
    if (c.kind == Kind::Parse) {
      EXPECT_FALSE(r.error().detail.starts_with("read body: ")) << r.error().detail;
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
  // A session of the same account keeps them; another account's ends them, in one line.
  fakes::ReportRecorder::get().clear();
  const std::string line = "[tidy-net] event=server_flag value=off cause=session_change";
  tidy_net_switch::forget_unless_account(std::string("user-8"));
  EXPECT_TRUE(tidy_net_switch::lock().server);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count(line), 0u);
  tidy_net_switch::forget_unless_account(std::string("user-9"));
  EXPECT_FALSE(tidy_net_switch::lock().server);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count(line), 1u);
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

// A refused session whose refresh fails ends with the failure the refresh
// stands for.
TEST_F(UpstreamMint, AFailedRefreshEndsTheMintByItsKind) {
  struct Case {
    std::string name;
    std::optional<std::string> refresh_token;  // none: not stored
    std::optional<fakes::Reply> backend;       // none: the backend is not asked
    std::string code;
  };
  const Case cases[] = {
      {"no refresh token stored", std::nullopt, std::nullopt, "mint_no_session"},
      {"a refresh token that is not text", std::string("\xff\xfe"), std::nullopt, "mint_vault"},
      {"the backend refuses the refresh token", "rt-1",
       fakes::Reply{.status = 400, .body = R"({"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})"},
       "mint_unauthorized"},
      {"the backend fails", "rt-1", fakes::Reply{.status = 500, .body = R"({"msg":"down"})"}, "mint_network"},
      {"an unreadable token reply", "rt-1", fakes::Reply{.status = 200, .body = "not json"}, "mint_network"},
  };
  service.script("/v1/auth/scoped-token", {{.status = 401}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = *secret_store::SecretStore::open(dir.path() / std::to_string(++n),
                                                std::make_shared<platform::keychain::MemoryBackend>());
    std::vector<std::pair<std::string, secret_store::Bytes>> entries{
        {"session_token", secret_store::to_bytes(session.access_token)}};
    if (c.refresh_token) entries.emplace_back("refresh_token", secret_store::to_bytes(*c.refresh_token));
    ASSERT_TRUE(own->set_session_many(std::move(entries)));
    const fakes::Reply answer = c.backend.value_or(fakes::Reply{.status = 599});
    backend.script("/auth/v1/token?grant_type=refresh_token",
                   [answer](const fakes::ReceivedRequest&) { return answer; });
    const std::size_t asked = backend.requests_to("/auth/v1/token?grant_type=refresh_token").size();

    auto r = async_runtime().block_on(upstream_mint_for_store(own)(identity)).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(backend.requests_to("/auth/v1/token?grant_type=refresh_token").size(), asked + (c.backend ? 1 : 0));
  }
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
