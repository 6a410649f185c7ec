#include "src/core/auth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/oauth_callback.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/supabase_net.h"
#include "src/core/auth/test_hooks.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/support/env_override.h"
#include "tests/support/free_port.h"

namespace app_lib::core::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using oauth::OauthErrorKind;
using supabase_net::SupabaseEndpoint;

// Restores the budgets a test shrank.
class BudgetScope {
 public:
  explicit BudgetScope(const AuthBudgets& b) : saved_(auth_budgets()) { set_auth_budgets(b); }
  ~BudgetScope() { set_auth_budgets(saved_); }

 private:
  AuthBudgets saved_;
};

// Notes each attempt's response head while alive.
class HeadSeen {
 public:
  HeadSeen() {
    supabase_net::test_hooks::set_head_hook([seen = seen_](long) { seen->store(true); });
  }
  ~HeadSeen() { supabase_net::test_hooks::set_head_hook(nullptr); }
  bool operator()() const { return seen_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> seen_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs a task to its end, moving the manual clock to each sleeper's deadline
// that `may_pass` (told how far ahead it lies) lets pass. The HTTP client's
// limits sleep on this clock too, so a test says which of them may run out.
template <typename T>
T drive(platform::async::ManualClock& clock, boost::asio::awaitable<T> body,
        const std::function<bool(platform::async::Duration)>& may_pass) {
  auto task = async_runtime().spawn(std::move(body));
  while (!task.is_finished()) {
    auto d = clock.next_deadline();
    if (d && may_pass(*d - clock.now())) {
      clock.advance(*d - clock.now());
    } else {
      std::this_thread::yield();
    }
  }
  auto joined = async_runtime().block_on(task.join());
  return std::move(joined.value().value());
}

template <typename T>
T run_on_runtime(boost::asio::awaitable<T> body) {
  return std::move(async_runtime().block_on(std::move(body)).value());
}

std::string jwt_with(const json& claims) {
  return fakes::base64url(R"({"alg":"ES256"})") + "." + fakes::base64url(claims.dump()) + ".sig";
}

// --- Retries and failure kinds -------------------------------------------------------

// The posts' client starts from the shared client's options: a trust store
// named through SSL_CERT_FILE and the whole-request limit reach it too, with
// the budgets' connect limit on top.
TEST(SupabaseAuthClient, HasTheSharedClientsOptionsAndTheConnectLimit) {
  AuthBudgets b;
  b.connect_limit = 1234ms;
  BudgetScope budgets(b);
  test_support::EnvOverride ca("SSL_CERT_FILE", "/nonexistent/own-ca.pem");
  const http::ClientOptions options = supabase_client_options();
  EXPECT_EQ(options.ca_file, "/nonexistent/own-ca.pem");
  EXPECT_EQ(options.timeouts.total, 15s);
  EXPECT_EQ(options.timeouts.connect, 1234ms);
  {
    test_support::EnvOverride none("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(supabase_client_options().ca_file);
  }
}

TEST(SupabasePostJson, RefusedConnectionsAreTriedThreeTimesOnTheToolkitClock) {
  AuthBudgets b;
  b.jitter_max = 0ms;
  BudgetScope scope(b);
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  const std::string url = fmt::format("http://127.0.0.1:{}/auth/v1/signup", test_support::free_loopback_port());
  // Only the pauses between attempts pass; each refusal comes in real time.
  auto r = drive(clock, supabase_net::supabase_post_json(url, "key", json::object(), SupabaseEndpoint::signup, false),
                 [&](platform::async::Duration ahead) { return ahead != b.attempt_limit; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempts, 3u);
  EXPECT_EQ(r.error().net_error_kind, "connect_refused");
  EXPECT_FALSE(r.error().http_status);
  EXPECT_TRUE(r.error().message.starts_with("HTTP send: ")) << r.error().message;
}

TEST(SupabasePostJson, ARefreshIntoAStalledConnectGivesUpAfterOneAttempt) {
  // The budgets scaled down by the same factor: a retry would start after the
  // connect limit plus its delay, leaving less than the reserve.
  AuthBudgets b;
  b.connect_limit = 160ms;
  b.refresh_budget = 260ms;
  b.retry_reserve = 160ms;
  b.attempt_limit = 260ms;
  b.retry_delays[0] = 10ms;
  b.retry_delays[1] = 30ms;
  b.jitter_max = 0ms;
  BudgetScope scope(b);
  fakes::StallingListener stall;
  const std::string url = fmt::format("http://127.0.0.1:{}/auth/v1/token?grant_type=refresh_token", stall.port());
  auto r =
      run_on_runtime(supabase_net::supabase_post_json(url, "key", json::object(), SupabaseEndpoint::refresh, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempts, 1u);
  EXPECT_EQ(r.error().net_error_kind, "connect_timeout");
}

TEST(SupabasePostJson, ATimeoutAfterConnectIsRetriedForSignupOnly) {
  AuthBudgets b;
  b.attempt_limit = 150ms;
  b.retry_delays[0] = 10ms;
  b.retry_delays[1] = 30ms;
  b.jitter_max = 0ms;
  BudgetScope scope(b);
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  fakes::FakeCrashService slow;
  slow.set_responder([](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200, .body = "{}", .delay_before_headers = 30s};
  });
  struct Case {
    SupabaseEndpoint endpoint;
    bool connect_only;
    std::uint32_t attempts;
  };
  std::size_t limits_passed = 0;
  for (const Case c : {Case{SupabaseEndpoint::password, true, 1}, Case{SupabaseEndpoint::signup, false, 3}}) {
    // An attempt's limit passes once its request is at the server, so the
    // timeout comes after the connect; the pauses between attempts pass at once.
    auto r = drive(
        clock,
        supabase_net::supabase_post_json(slow.base_url() + "/x", "key", json::object(), c.endpoint, c.connect_only),
        [&](platform::async::Duration ahead) {
          if (ahead != b.attempt_limit) return true;
          if (slow.requests().size() <= limits_passed) return false;
          ++limits_passed;
          return true;
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().attempts, c.attempts) << supabase_net::as_str(c.endpoint);
    EXPECT_EQ(r.error().net_error_kind, "timeout");
  }
}

TEST(SupabasePostJson, AnErrorStatusIsAnAnswerAndASlowBodyIsABodyFailure) {
  AuthBudgets b;
  BudgetScope scope(b);
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  fakes::FakeCrashService svc;
  svc.set_responder([](const fakes::ReceivedRequest& r) {
    if (r.target == "/busy") return fakes::Reply{.status = 503, .body = "busy"};
    return fakes::Reply{.status = 200, .pieces = {{.bytes = "{\"a\":"}, {.bytes = "1}", .pause_before = 1h}}};
  });
  auto busy = run_on_runtime(supabase_net::supabase_post_json(svc.base_url() + "/busy", "key", json::object(),
                                                              SupabaseEndpoint::signup, false));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->attempts, 1u);
  EXPECT_EQ(svc.requests().size(), 1u);

  // The body's end never comes: the attempt's limit passes once the head is
  // in, and the failure is one of reading the body, not retried.
  HeadSeen head;
  auto slow = drive(clock,
                    supabase_net::supabase_post_json(svc.base_url() + "/slow", "key", json::object(),
                                                     SupabaseEndpoint::signup, false),
                    [&](platform::async::Duration ahead) { return ahead == b.attempt_limit && head(); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().net_error_kind, "body");
  EXPECT_EQ(slow.error().http_status, 200);
  EXPECT_EQ(slow.error().attempts, 1u);
  EXPECT_TRUE(slow.error().message.starts_with("read body: ")) << slow.error().message;
}

TEST(SupabasePostJson, EveryRequestCarriesTheKeyAndTheJsonBody) {
  fakes::FakeCrashService svc;
  svc.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 200, .body = "{}"}; });
  auto r = run_on_runtime(supabase_net::supabase_post_json(svc.base_url() + "/p", "anon-key", json{{"email", "a@b"}},
                                                           SupabaseEndpoint::password, true));
  ASSERT_TRUE(r);
  auto got = svc.requests().at(0);
  EXPECT_EQ(got.headers["apikey"], "anon-key");
  EXPECT_EQ(json::parse(got.body), (json{{"email", "a@b"}}));
  EXPECT_EQ(got.headers.count("user-agent"), 0u) << got.headers["user-agent"];
}

TEST(StatusFailure, NamesTheEndpointStatusAndBody) {
  auto f = supabase_net::status_failure(SupabaseEndpoint::password, 1, 500, "boom");
  EXPECT_EQ(f.message, "supabase password grant returned 500 Internal Server Error: boom");
  EXPECT_EQ(f.http_status, 500);
  EXPECT_FALSE(f.net_error_kind);
}

// What a failure text keeps of an error reply: a short head, without the
// secrets the request carried, in whatever form the backend echoed them.
TEST(BodyExcerpt, KeepsAShortHeadWithoutTheFlowsSecrets) {
  test_support::EnvOverride key("QUORREL_SUPABASE_ANON_KEY", "the-anon-key-0123456789");
  const std::string pad(300, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"short, kept whole", R"({"msg":"bad"})", {}, R"({"msg":"bad"})"},
      {"long, cut with a mark", pad, {}, std::string(256, 'x') + "…"},
      {"secret as written", "code=abc123&verifier=v-v-v", {"abc123", "v-v-v"}, "code=[redacted]&verifier=[redacted]"},
      {"secret as JSON escapes it", R"({"password":"a\"b\\c"})", {"a\"b\\c"}, R"({"password":"[redacted]"})"},
      {"every copy", "s1 s1 s1", {"s1"}, "[redacted] [redacted] [redacted]"},
      {"the backend key", R"({"apikey":"the-anon-key-0123456789"})", {}, R"({"apikey":"[redacted]"})"},
      // Scrubbed before the cut: no head of it survives at the end.
      {"secret across the cut",
       std::string(240, 'x') + "SECRET-AT-THE-END",
       {"SECRET-AT-THE-END"},
       std::string(240, 'x') + "[redacted]"},
      {"cut inside a character", std::string(255, 'x') + "é" + pad, {}, std::string(255, 'x') + "…"},
      {"not UTF-8", "\xff\xfe ok", {}, "\xef\xbf\xbd\xef\xbf\xbd ok"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.secrets.begin(), c.secrets.end());
    std::string got;
    switch (views.size()) {
      case 0: got = supabase_net::body_excerpt(c.body); break;
      case 1: got = supabase_net::body_excerpt(c.body, {views[0]}); break;
      default: got = supabase_net::body_excerpt(c.body, {views[0], views[1]}); break;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto f = supabase_net::status_failure(SupabaseEndpoint::password, 1, 400, R"({"password":"pw-1"})", {"pw-1"});
  EXPECT_EQ(f.message, R"(supabase password grant returned 400 Bad Request: {"password":"[redacted]"})");
  EXPECT_TRUE(f.quotes_reply);
}

TEST(TokenReply, ATokenFarPastARealOneIsAMalformedReply) {
  const std::string at_limit(64 * 1024, 't'), past(64 * 1024 + 1, 't');
  auto kept =
      oauth::parse_token_response(R"({"access_token":")" + at_limit + R"(","refresh_token":")" + at_limit + R"("})");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->access_token.size(), at_limit.size());
  auto access = oauth::parse_token_response(R"({"access_token":")" + past + R"("})");
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error(), "access_token: longer than 65536 bytes");
  auto refresh = oauth::parse_token_response(R"({"access_token":"a","refresh_token":")" + past + R"("})");
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), "refresh_token: longer than 65536 bytes");
}

// A log line or a report says what failed and the status, never a byte of
// the reply; our own texts (a transport failure) stay whole.
TEST(OauthErrorReportText, CarriesTheOutcomeAndTheStatusOnly) {
  using oauth::OauthError;
  using oauth::OauthErrorKind;
  struct Case {
    OauthError error;
    std::string want;
  };
  const Case cases[] = {
      {OauthError::from_peer(OauthErrorKind::TokenExchange, "supabase returned 400: {\"code\":\"c\"}", 400),
       "Token exchange failed with HTTP 400 Bad Request"},
      {OauthError::from_peer(OauthErrorKind::TokenExchange, "the provider's error text"), "Token exchange failed"},
      {OauthError::from_peer(OauthErrorKind::WeakPassword, "{\"pw\":\"x\"}", 422),
       "Password is too weak with HTTP 422 Unprocessable Entity"},
      {OauthError::from_peer(OauthErrorKind::SessionExpired, "supabase refresh returned 401: {\"rt\":\"x\"}", 401),
       "Session expired with HTTP 401 Unauthorized"},
      {OauthError::supabase(supabase_net::status_failure(SupabaseEndpoint::refresh, 1, 503, "{\"rt\":\"x\"}")),
       "supabase refresh failed with HTTP 503 Service Unavailable"},
      {OauthError::supabase(supabase_net::SupabaseFailure{.message = "HTTP send: Connection refused",
                                                          .net_error_kind = "connect_refused",
                                                          .endpoint = SupabaseEndpoint::password}),
       "Token exchange failed: HTTP send: Connection refused"},
      {OauthError::of(OauthErrorKind::TokenExchange, "read body: response body above 1048576 bytes"),
       "Token exchange failed: read body: response body above 1048576 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.report_text(), c.want) << c.error.to_string();
}

TEST(NetErrorKind, DecidedFromWhereAndTheSystemError) {
  using http::HttpError;
  struct Case {
    http::Failure f;
    std::string kind;
  };
  const Case cases[] = {
      {{.code = HttpError::Connect, .message = "", .while_connecting = true, .os_errno = ECONNREFUSED},
       "connect_refused"},
      {{.code = HttpError::Receive, .message = "", .os_errno = ECONNRESET}, "connect_reset"},
      {{.code = HttpError::Timeout, .message = "", .while_connecting = true}, "connect_timeout"},
      {{.code = HttpError::Timeout, .message = ""}, "timeout"},
      {{.code = HttpError::Resolve, .message = "", .while_connecting = true}, "dns"},
      {{.code = HttpError::Tls, .message = "", .while_connecting = true}, "tls"},
      {{.code = HttpError::Timeout, .message = "", .while_reading_body = true, .status = 200}, "body"},
      {{.code = HttpError::Connect, .message = "", .while_connecting = true}, "connect_other"},
      {{.code = HttpError::Receive, .message = ""}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(supabase_net::net_error_kind(c.f), c.kind) << c.kind;
  EXPECT_EQ(supabase_net::kind_from_message("Connection refused (os error 111)"), "connect_refused");
  EXPECT_EQ(supabase_net::kind_from_message("SSL handshake"), "tls");
  EXPECT_FALSE(supabase_net::kind_from_message("something else"));
}

TEST(Retryable, InvalidRequestsAreNeverRetried) {
  http::Failure bad{.code = http::HttpError::InvalidRequest, .message = "", .while_connecting = true};
  EXPECT_FALSE(supabase_net::retryable(1, bad, false));
  http::Failure refused{.code = http::HttpError::Connect, .message = "", .while_connecting = true};
  EXPECT_TRUE(supabase_net::retryable(2, refused, true));
  EXPECT_FALSE(supabase_net::retryable(3, refused, true));
}

// --- Tables --------------------------------------------------------------------------

TEST(ConfigStatus, Table) {
  const std::string header = fakes::base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string sig = fakes::base64url("signature-bytes");
  auto key = [&](const std::string& payload) { return header + "." + fakes::base64url(payload) + "." + sig; };
  const std::string url = "https://abcdref.example.co";
  struct Case {
    std::string name, key;
    oauth::SupabaseConfigStatus want;
  };
  using enum oauth::SupabaseConfigStatus;
  const Case cases[] = {
      {"empty", "", missing_or_placeholder},
      {"short", "abc.def.ghi", missing_or_placeholder},
      {"placeholder", "PlaceHolder-anon-key-for-this-build-000", missing_or_placeholder},
      {"two segments", header + "." + fakes::base64url(R"({"ref":"abcdref"})"), missing_or_placeholder},
      {"padded header", header + "=." + fakes::base64url(R"({"ref":"abcdref"})") + "." + sig, missing_or_placeholder},
      {"empty signature", header + "." + fakes::base64url(R"({"ref":"abcdref"})") + ".", missing_or_placeholder},
      {"payload not json", header + "." + fakes::base64url("not json at all") + "." + sig, missing_or_placeholder},
      {"matching ref", key(R"({"ref":"abcdref","role":"anon"})"), ok},
      {"other project", key(R"({"ref":"otherref","role":"anon"})"), project_mismatch},
      {"no ref", key(R"({"role":"anon"})"), ok},
      {"ref not a string", key(R"({"ref":7})"), ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth::config_status_of(c.key, url, ".example.co"), c.want) << c.name;
  }
  EXPECT_EQ(oauth::config_status_of(key(R"({"ref":"otherref"})"), "http://abcdref.example.co", ".example.co"), ok);
}

TEST(CheckAuthConfigResponse, OnlyA401Or403NamingTheKey) {
  struct Case {
    unsigned status;
    std::string body;
    bool invalid;
  };
  const Case cases[] = {
      {401, R"({"message":"Invalid API key"})", true},
      {403, "no apikey", true},
      {401, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", false},
      {400, "apikey", false},
      {500, "api key", false},
  };
  for (const auto& c : cases) {
    auto r = oauth::check_auth_config_response(c.status, c.body);
    EXPECT_EQ(r.has_value(), c.invalid) << c.status << " " << c.body;
    if (r) {
      EXPECT_EQ(r->kind, OauthErrorKind::AuthConfigInvalid);
    }
  }
}

TEST(JwtClaims, Table) {
  namespace rev = scoped_token_session_revocation;
  const std::string payload = fakes::base64url(R"({"sub":"  u1  ","blank":"  ","exp":100})");
  struct Case {
    std::string name, token;
    std::optional<std::string> sub;
  };
  std::string padded = "h." + payload;
  while (padded.size() % 4 != 0) padded += "=";
  const Case cases[] = {
      {"plain", "h." + payload + ".s", "u1"},     {"padded payload", padded + ".s", "u1"},
      {"no dot", payload, std::nullopt},          {"not json", "h." + fakes::base64url("nope") + ".s", std::nullopt},
      {"not base64url", "h.***.s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rev::jwt_sub(c.token), c.sub) << c.name;
  EXPECT_FALSE(rev::jwt_claim("h." + payload + ".s", "blank"));
  EXPECT_FALSE(rev::jwt_claim("h." + payload + ".s", "exp"));
}

TEST(JwtIsLive, ExpMustLieMoreThanFiveSecondsAhead) {
  namespace rev = scoped_token_session_revocation;
  const std::uint64_t now = 1'000'000;
  struct Case {
    json exp;
    bool live;
  };
  const Case cases[] = {
      {now + 5, false}, {now + 6, true}, {std::to_string(now + 60), false}, {double(now + 60.5), false},
      {-1, false},      {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(rev::jwt_is_live(jwt_with({{"exp", c.exp}}), now), c.live) << c.exp.dump();
  EXPECT_FALSE(rev::jwt_is_live("no-claims", now));
  EXPECT_TRUE(rev::jwt_is_live(jwt_with({{"exp", UINT64_MAX}}), UINT64_MAX - 10));
  EXPECT_FALSE(rev::jwt_is_live(jwt_with({{"exp", UINT64_MAX}}), UINT64_MAX - 2));  // the sum saturates
  EXPECT_FALSE(rev::jwt_is_live(jwt_with({{"exp", UINT64_MAX}}), UINT64_MAX));
}

TEST(SessionIdentity, ReadsBothClaimsThroughTheSharedReader) {
  auto id = secret_store::SessionIdentity::from_session_jwt(jwt_with({{"sub", "u"}, {"session_id", " s "}}));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->session_id, "s");
  EXPECT_FALSE(secret_store::SessionIdentity::from_session_jwt(jwt_with({{"sub", "u"}})));
}

TEST(TokenResponse, AccessTokenRequiredOthersOptional) {
  auto only = oauth::parse_token_response(R"({"access_token":"a"})");
  ASSERT_TRUE(only) << only.error();
  EXPECT_FALSE(only->refresh_token);
  EXPECT_FALSE(only->expires_in);
  auto full = oauth::parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 3600u);
  for (std::string bad : {R"({"refresh_token":"r"})", R"([])", R"({"access_token":1})",
                          R"({"access_token":"a","access_token":"b"})", R"({"access_token":"a"} x)"}) {
    auto r = oauth::parse_token_response(bad);
    EXPECT_FALSE(r) << bad;
  }
  auto missing = oauth::parse_token_response(R"({"refresh_token":"secret-refresh"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("access_token"), std::string::npos);
  EXPECT_EQ(missing.error().find("secret-refresh"), std::string::npos);
}

TEST(RefreshRefusal, Table) {
  struct Case {
    unsigned status;
    std::string body;
    bool refusal;
  };
  const Case cases[] = {
      {400, R"({"error_code":"refresh_token_not_found"})", true},
      {400, R"({"error_code":"bad_json"})", false},
      {400, R"({"error":"invalid_grant"})", true},
      {401, R"({"msg":null})", true},
      {403, R"({"error_description":"x"})", true},
      {404, R"({"other":1})", false},
      {400, "not json", false},
      {402, R"({"error_code":"x"})", false},
      {500, R"({"error_code":"x"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth::is_refresh_refusal(c.status, c.body), c.refusal) << c.status << c.body;
}

TEST(RateLimitSeconds, FirstDigitsClampedToOneAndThreeHundred) {
  auto body = [](const std::string& msg) {
    return json{{"error_code", "over_email_send_rate_limit"}, {"msg", msg}}.dump();
  };
  EXPECT_EQ(oauth::rate_limit_seconds(body("For security purposes, you can only request this after 60 seconds.")), 60u);
  EXPECT_EQ(oauth::rate_limit_seconds(body("after 0 seconds")), 1u);
  EXPECT_EQ(oauth::rate_limit_seconds(body("after 3600 seconds")), 300u);
  EXPECT_EQ(oauth::rate_limit_seconds(body("after 99999999999999999999999 seconds")), 300u);
  EXPECT_FALSE(oauth::rate_limit_seconds(body("no digits")));
  EXPECT_FALSE(oauth::rate_limit_seconds("not json"));
  EXPECT_FALSE(oauth::rate_limit_seconds(json{{"error_code", "other"}, {"msg", "60"}}.dump()));
}

TEST(CallbackQuery, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> code, error;
  };
  const Case cases[] = {
      {"code=abc%2Fdef&state=x", "abc/def", std::nullopt},
      {"error=access_denied&error_description=User%20denied", std::nullopt, "User denied"},
      {"error_description=first&error=second", std::nullopt, "first"},
      {"", std::nullopt, std::nullopt},
      {"code=", "", std::nullopt},
      {"error=", std::nullopt, ""},
      {"code", std::nullopt, std::nullopt},
      {"%63ode=x", std::nullopt, std::nullopt},
      {"code=a+b%zz%4", "a+b%zz%4", std::nullopt},
      {"code=%FF", std::nullopt, std::nullopt},
      {"code=one&code=two", "two", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = oauth::parse_callback_query(c.query);
    EXPECT_EQ(q.code, c.code) << c.query;
    EXPECT_EQ(q.error, c.error) << c.query;
  }
}

TEST(CallbackPage, TextsAreEscapedAndThePagesHaveTheirParts) {
  auto html = oauth::render_callback_page({.title = "<t>",
                                           .heading = "h&",
                                           .body = "<script>x</script>",
                                           .secondary = "",
                                           .hint = "\"q\"",
                                           .success = false});
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("class=\"badge\""), std::string::npos);
  const auto& ok = oauth::callback_page_ok();
  EXPECT_NE(ok.find("class=\"badge\""), std::string::npos);
  EXPECT_NE(ok.find("data:image/webp;base64,UklGR"), std::string::npos);
  EXPECT_NE(ok.find("quorrel://auth/return"), std::string::npos);
  EXPECT_NE(oauth::callback_page_fail().find("Return to Quorrel and try again."), std::string::npos);
}

TEST(Pkce, VerifierAndChallengeAsTheBackendChecksThem) {
  auto p = oauth::make_pkce();
  EXPECT_EQ(p.verifier.size(), 43u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_EQ(p.challenge, fakes::sha256_base64url(p.verifier));
  EXPECT_EQ(oauth::authorize_url("https://b", "google", "http://127.0.0.1:5/callback", "c-_"),
            "https://b/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
            "&code_challenge=c-_&code_challenge_method=S256");
}

TEST(OauthErrorTexts, DisplayAndCodes) {
  using K = OauthErrorKind;
  struct Case {
    oauth::OauthError e;
    std::string text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {oauth::OauthError::of(K::UnsupportedProvider, "Google"), "Unsupported provider: Google", "unsupported_provider"},
      {oauth::OauthError::of(K::Timeout), "OAuth flow timed out after 5 minutes", std::nullopt},
      {oauth::OauthError::of(K::Cancelled), "Sign-in cancelled", std::nullopt},
      {oauth::OauthError::rate_limited(60), "Email rate limited; retry in 60s", std::nullopt},
      {oauth::OauthError::of(K::SecretStoreWrite, "disk full"), "Vault write failed: disk full", "vault"},
      {oauth::OauthError::of(K::NoCode), "Supabase returned no auth code", "no_code"},
      {oauth::OauthError::of(K::SessionExpired, "m"), "Session expired: m", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.report_code(), c.code) << c.text;
  }
}

TEST(OauthCancel, AnOlderFlowEndingDoesNotClearTheNewerOnesHandle) {
  oauth::OauthCancel slot;
  auto older = slot.register_flow();
  std::optional<oauth::CancelGuard> older_guard(std::in_place, slot, older);
  auto newer = slot.register_flow();
  oauth::CancelGuard newer_guard(slot, newer);
  older_guard.reset();
  EXPECT_FALSE(slot.empty());
  slot.cancel();
  EXPECT_TRUE(newer->is_cancelled());
  EXPECT_FALSE(older->is_cancelled());
  slot.cancel();  // nothing left: a second cancel does nothing
  EXPECT_TRUE(slot.empty());
}

}  // namespace
}  // namespace app_lib::core::auth
