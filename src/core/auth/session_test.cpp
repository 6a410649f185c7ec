// The stored session against the account fakes: the one-at-a-time refresh,
// a sign-out landing during a refresh, the revocation's credential order and
// limit, and the background sign-out.
#include <gtest/gtest.h>

#include <future>

#include "platform/async/test_util.h"
#include "platform/keychain/memory.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/oauth.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/supabase_sign_out.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rev = scoped_token_session_revocation;
using oauth::OauthErrorKind;

// Reads the wall clock, because the "exp" claims built from it are compared with wall-clock time.
// The result is signed, so a test can subtract from it to get an expired token.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Blocks the test thread until the task ends and strips two wrappers, the one from block_on and
// the one from join. What remains is the task's own result, so an error returned by a refresh
// still reaches the caller as a value to inspect.
template <typename T>
T join_task(const platform::async::JoinHandle<T>& task) {
  return async_runtime().block_on(task.join()).value().value();
}

// Collects finished revocation or sign-out lines.
class Lines {
 public:
  // The returned function captures this, so the Lines object must outlive its registration as an
  // observer. The lock is needed because revocations and sign-outs finish in the background while
  // the test thread reads.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  // Returns a copy made under the lock, so assertions work on a snapshot that later lines can't
  // change.
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts all lines since construction, as nothing clears them: a test's second event needs
  // wait_for(2), not another wait_for(1). It accepts more than n lines, so a test that cares about
  // extras must check the size itself.
  bool wait_for(std::size_t n) {
    return test_support::eventually([&] { return get().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every test gets its own directory, store and fake servers, but the environment variables and the
// two observers are process-wide. Members are destroyed in reverse order, so the environment
// overrides are the last to go apart from the directory.
class Session : public testing::Test {
 protected:
  Session() {
    // The fakes are members and so already exist here, which is what makes their URLs available.
    // The slash added to the service URL lets the target check in the revocation test show that
    // joining the path doesn't double it.
    env.set("QUORREL_SUPABASE_URL", backend.base_url())
        .set("QUORREL_SUPABASE_ANON_KEY", "anon")
        .set("QUORREL_API_BASE_URL", service.base_url() + "/");
    auto opened = secret_store::SecretStore::open(dir.path(), std::make_shared<platform::keychain::MemoryBackend>());
    EXPECT_TRUE(opened);
    store = *opened;
    rev::set_revocation_observer(revoked.sink());
    supabase_sign_out::set_sign_out_observer(signed_out.sink());
  }
  // The observers point into revoked and signed_out. This body runs before the members are
  // destroyed, so the sinks are unregistered while those objects still exist.
  ~Session() override {
    rev::set_revocation_observer({});
    supabase_sign_out::set_sign_out_observer({});
  }
  // Writes both halves of the session in one call. ASSERT_TRUE in a helper returns only from the
  // helper, so a failed write is recorded but the calling test goes on.
  void store_session(const fakes::FakeAccountBackend::Session& s) {
    ASSERT_TRUE(store->set_session_many({{"session_token", secret_store::to_bytes(s.access_token)},
                                         {"refresh_token", secret_store::to_bytes(s.refresh_token)}}));
  }
  // A failed read and an absent key both come back as nullopt.
  std::optional<std::string> stored(const std::string& key) {
    auto v = store->get(key);
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }

  test_support::TempDir dir;
  test_support::EnvOverride env;
  fakes::FakeAccountBackend backend;
  fakes::FakeServiceApi service;
  std::shared_ptr<secret_store::SecretStore> store;
  Lines revoked, signed_out;
};

// Holds the first exchange open at the backend until a second refresh is queued, then lets it
// finish. Both callers must succeed although the backend saw one request, so the second has to
// make do with the first one's outcome.
TEST_F(Session, TwoConcurrentRefreshesMakeOneExchange) {
  const auto s = backend.issue_session("ada@example.com");
  store_session(s);
  // The new token repeats the session_id of the issued one, so the reply reads as a renewal of the
  // same session. Its expiry, 60 seconds ahead, is well beyond the 5 second margin of jwt_is_live.
  const std::string same_session = fakes::make_session_jwt(
      backend.key(), "user-ada@example.com", *rev::jwt_claim(s.access_token, "session_id"), now_secs() + 60);
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on more than once, so an unwanted
  // second exchange would block here too and still be counted.
  auto gate = release.get_future().share();
  std::atomic<int> exchanges{0};
  backend.script("/auth/v1/token?grant_type=refresh_token", [&, gate, same_session](const fakes::ReceivedRequest&) {
    ++exchanges;
    gate.wait();
    return fakes::Reply{.status = 200,
                        .body = json{{"access_token", same_session}, {"refresh_token", "rotated"}}.dump()};
  });
  auto first = async_runtime().spawn(oauth::refresh_access_token(store));
  ASSERT_TRUE(test_support::eventually([&] { return exchanges.load() == 1; }));
  // The baseline is taken once the first exchange has reached the backend, so a higher count
  // afterwards points to the second caller starting to wait.
  const auto waits = platform::async::testing::pending_waits(async_runtime());
  auto second = async_runtime().spawn(oauth::refresh_access_token(store));
  // The second caller has read the token and queues behind the first.
  ASSERT_TRUE(
      test_support::eventually([&] { return platform::async::testing::pending_waits(async_runtime()) > waits; }));
  // Releasing earlier could let the first refresh finish before the second began, and the overlap
  // would go untested.
  release.set_value();
  auto a = join_task(first);
  auto b = join_task(second);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(stored("refresh_token"), "rotated");
  EXPECT_EQ(exchanges.load(), 1);
}

// The refresh must not write its new tokens over a store that was emptied while it waited, as that
// would bring a signed-out session back.
TEST_F(Session, ASignOutDuringARefreshWinsAndTheRefreshReportsSessionChanged) {
  const auto s = backend.issue_session("ada@example.com");
  store_session(s);
  const std::string same_session = fakes::make_session_jwt(
      backend.key(), "user-ada@example.com", *rev::jwt_claim(s.access_token, "session_id"), now_secs() + 60);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> asked{false};
  backend.script("/auth/v1/token?grant_type=refresh_token", [&, gate, same_session](const fakes::ReceivedRequest&) {
    asked = true;
    gate.wait();
    return fakes::Reply{.status = 200,
                        .body = json{{"access_token", same_session}, {"refresh_token", "rotated"}}.dump()};
  });
  auto refresh = async_runtime().spawn(oauth::refresh_access_token(store));
  ASSERT_TRUE(test_support::eventually([&] { return asked.load(); }));
  // The backend handler is blocked on the gate at this point, so the clear lands after the refresh
  // has sent its token and before it can have a reply to store.
  ASSERT_TRUE(store->clear_session_many({"session_token", "refresh_token"}));
  release.set_value();
  auto r = join_task(refresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OauthErrorKind::SessionChanged);
  EXPECT_FALSE(stored("session_token"));
  EXPECT_FALSE(stored("refresh_token"));
}

// With status 400 the kind depends on the body: the refresh_token_not_found code means the session
// is over, while another code or a non-JSON body is a plain upstream failure. A 200 reply lacking
// access_token counts as a failed exchange.
TEST_F(Session, RefreshAnswersByStatusAndBody) {
  struct Case {
    unsigned status;
    std::string body;
    OauthErrorKind kind;
  };
  const Case cases[] = {
      {400, R"({"error_code":"refresh_token_not_found"})", OauthErrorKind::SessionExpired},
      {400, R"({"error_code":"bad_json"})", OauthErrorKind::SupabaseFailure},
      {400, "<html>", OauthErrorKind::SupabaseFailure},
      {401, R"({"message":"Invalid apikey"})", OauthErrorKind::AuthConfigInvalid},
      {200, R"({"refresh_token":"r"})", OauthErrorKind::TokenExchange},
  };
  // Stored once for the whole table, so each later row relies on the failures before it having
  // left the session usable.
  store_session(backend.issue_session("ada@example.com"));
  for (const auto& c : cases) {
    backend.script("/auth/v1/token?grant_type=refresh_token",
                   [c](const fakes::ReceivedRequest&) { return fakes::Reply{.status = c.status, .body = c.body}; });
    auto r = async_runtime().block_on(oauth::refresh_access_token(store));
    // The outer result is block_on's and must hold a value; the inner one is the refresh's and
    // must be an error.
    ASSERT_TRUE(r && !*r) << c.body;
    EXPECT_EQ(r->error().kind, c.kind) << c.status << " " << c.body;
    // Only the prefix is compared, since the text after it describes the particular parse error.
    if (c.kind == OauthErrorKind::TokenExchange) {
      EXPECT_TRUE(r->error().to_string().starts_with("Token exchange failed: parse refresh response: "));
    }
  }
}

// The access token is replaced while the old refresh token stays. Dropping it would leave a
// session that can't be renewed.
TEST_F(Session, ARefreshReplyWithoutARefreshTokenKeepsTheStoredOne) {
  const auto s = backend.issue_session("ada@example.com");
  store_session(s);
  const std::string same_session = fakes::make_session_jwt(
      backend.key(), "user-ada@example.com", *rev::jwt_claim(s.access_token, "session_id"), now_secs() + 60);
  backend.script("/auth/v1/token?grant_type=refresh_token", [&](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200, .body = json{{"access_token", same_session}}.dump()};
  });
  auto r = async_runtime().block_on(oauth::refresh_access_token(store));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(stored("session_token"), same_session);
  EXPECT_EQ(stored("refresh_token"), s.refresh_token);
}

TEST_F(Session, RevocationTriesTheScopedTokenThenTheSessionJwt) {
  const std::string jwt = fakes::make_session_jwt(backend.key(), "u1", "s1", now_secs() + 600);
  const auto identity = *secret_store::SessionIdentity::from_session_jwt(jwt);
  {
    // The block ends the guard's life before the revocation starts. Holding it longer would keep
    // the revocation from taking the mint out of the slot.
    auto guard = rev::lock_latest_mint();
    guard.slot.emplace("scoped-1", identity, platform::async::now() + 600s);
  }
  // Only the scoped token is refused, which forces the fallback to the session JWT, and that one
  // is accepted.
  service.set_status_for("scoped-1", 401);
  rev::revoke_previous_session(rev::RevocationTrigger::sign_out, jwt);
  ASSERT_TRUE(revoked.wait_for(1));
  EXPECT_EQ(revoked.get().at(0), "[brellix] session revoked: trigger=sign_out credential=session_jwt");
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer scoped-1");
  EXPECT_EQ(reqs[0].target, "/v1/auth/scoped-token/revoke-session");
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer " + jwt);
  // The revocation has emptied the slot, so the revoked session's scoped token can't be picked up
  // again. The temporary guard unlocks at the end of this statement.
  EXPECT_FALSE(rev::lock_latest_mint().slot);
}

// Runs four outcomes in a row against one observer, so each step waits for one more line and reads
// the next index, 0 to 3.
TEST_F(Session, RevocationOutcomes) {
  const std::string jwt = fakes::make_session_jwt(backend.key(), "u1", "s1", now_secs() + 600);
  // A mint of a third session stays where it is.
  const std::string other = fakes::make_session_jwt(backend.key(), "u3", "s3", now_secs() + 600);
  {
    // This mint belongs to u3/s3 while the revoked JWT is u1/s1. The revocation must neither use
    // it nor remove it.
    auto guard = rev::lock_latest_mint();
    guard.slot.emplace("scoped-3", *secret_store::SessionIdentity::from_session_jwt(other),
                       platform::async::now() + 600s);
  }
  service.set_default_status(404);
  rev::revoke_previous_session(rev::RevocationTrigger::account_switch, jwt);
  ASSERT_TRUE(revoked.wait_for(1));
  EXPECT_EQ(revoked.get().at(0), "[brellix] revoke_unsupported: trigger=account_switch");
  EXPECT_TRUE(rev::lock_latest_mint().slot);
  // Empties the slot by hand, so the steps below have no scoped token at all.
  rev::lock_latest_mint().slot.reset();

  service.set_default_status(403);
  rev::revoke_previous_session(rev::RevocationTrigger::session_switch, jwt);
  ASSERT_TRUE(revoked.wait_for(2));
  EXPECT_EQ(revoked.get().at(1), "[brellix] revoke_failed: trigger=session_switch credential=session_jwt status=403");

  // An expired JWT and no mint: nothing is sent.
  const auto sent = service.requests().size();
  // An expiry 10 seconds in the past fails the liveness check, and the slot is empty, so no
  // credential is left. The request count taken before proves that nothing went out.
  rev::revoke_previous_session(rev::RevocationTrigger::sign_out,
                               fakes::make_session_jwt(backend.key(), "u1", "s1", now_secs() - 10));
  ASSERT_TRUE(revoked.wait_for(3));
  EXPECT_EQ(revoked.get().at(2), "[brellix] revoke_skipped_no_live_credential: trigger=sign_out");
  EXPECT_EQ(service.requests().size(), sent);

  // The budgets are shared by the process, so the old values are saved and put back for later
  // tests. A 100 ms limit against a 30 s reply delay makes the limit decide the outcome, and the
  // line then carries no status.
  AuthBudgets b = auth_budgets();
  const auto saved = b;
  b.revoke_limit = 100ms;
  set_auth_budgets(b);
  service.set_default_status(200);
  service.set_delay(30s);
  rev::revoke_previous_session(rev::RevocationTrigger::sign_out, jwt);
  ASSERT_TRUE(revoked.wait_for(4));
  EXPECT_EQ(revoked.get().at(3), "[brellix] revoke_failed: trigger=sign_out timeout");
  set_auth_budgets(saved);
}

// Compares account and session, not token text: a1 and a1_again differ only in expiry and cause no
// revocation, nor does a missing previous token. From a1 to a2 only the session changes, from a2
// to b1 the account does.
TEST_F(Session, AccountSwitchRevokesOnlyAnotherSessionOrAccount) {
  service.set_default_status(200);
  const std::string a1 = fakes::make_session_jwt(backend.key(), "u1", "s1", now_secs() + 600);
  const std::string a1_again = fakes::make_session_jwt(backend.key(), "u1", "s1", now_secs() + 900);
  const std::string a2 = fakes::make_session_jwt(backend.key(), "u1", "s2", now_secs() + 600);
  const std::string b1 = fakes::make_session_jwt(backend.key(), "u2", "s9", now_secs() + 600);
  rev::revoke_previous_session_on_account_switch(a1, a1_again);
  rev::revoke_previous_session_on_account_switch(std::nullopt, a1);
  rev::revoke_previous_session_on_account_switch(a1, a2);
  // Revocations run in the background, so the first must finish before the second starts, or the
  // order of the two lines would not be fixed.
  ASSERT_TRUE(revoked.wait_for(1));
  rev::revoke_previous_session_on_account_switch(a2, b1);
  ASSERT_TRUE(revoked.wait_for(2));
  auto lines = revoked.get();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[brellix] session revoked: trigger=session_switch credential=session_jwt");
  EXPECT_EQ(lines[1], "[brellix] session revoked: trigger=account_switch credential=session_jwt");
}

TEST_F(Session, SignOutWithAnExpiredJwtRefreshesFirstThenLogsOut) {
  // The token is issued with an expiry 60 seconds in the past, so it can't authorize the logout
  // and the refresh token has to be used first.
  const auto s = backend.issue_session("ada@example.com", -60);
  supabase_sign_out::spawn_sign_out({.session_jwt = s.access_token, .refresh_token = s.refresh_token});
  ASSERT_TRUE(signed_out.wait_for(1));
  EXPECT_EQ(signed_out.get().at(0), "[supabase-auth] session signed out upstream: refreshed=true");
  EXPECT_EQ(backend.requests_to("/auth/v1/token?grant_type=refresh_token").size(), 1u);
  auto logout = backend.requests_to("/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The logout must carry the token obtained by the refresh, not the expired one.
  EXPECT_NE(logout[0].headers["authorization"], "Bearer " + s.access_token);

  // A 404 from logout means there is no session left to end, so it is reported as already ended
  // rather than as a failure.
  backend.script("/auth/v1/logout", [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 404}; });
  const auto live = backend.issue_session("ada@example.com");
  supabase_sign_out::spawn_sign_out({.session_jwt = live.access_token, .refresh_token = std::nullopt});
  ASSERT_TRUE(signed_out.wait_for(2));
  EXPECT_EQ(signed_out.get().at(1), "[supabase-auth] sign_out: session already ended upstream");

  // The refresh token is made up here rather than issued by the backend, and the outcome is again
  // a session that has already ended.
  supabase_sign_out::spawn_sign_out({.session_jwt = s.access_token, .refresh_token = "refresh-unknown"});
  ASSERT_TRUE(signed_out.wait_for(3));
  EXPECT_EQ(signed_out.get().at(2), "[supabase-auth] sign_out: session already ended upstream");

  // With an expired JWT and no refresh token there is nothing to authenticate with, so the
  // sign-out is skipped.
  supabase_sign_out::spawn_sign_out({.session_jwt = s.access_token, .refresh_token = std::nullopt});
  ASSERT_TRUE(signed_out.wait_for(4));
  EXPECT_EQ(signed_out.get().at(3), "[supabase-auth] sign_out skipped: no live credential");
}

}  // namespace
}  // namespace app_lib::core::auth
