#include "src/lib/auth_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop/headless.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/auth/supabase_sign_out.h"
#include "src/core/logging/test_hooks.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/refused_requests.h"
#include "src/lib/app.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using namespace std::chrono_literals;
using nlohmann::json;

json body_of(const desktop::InvokeResponse& r) { return std::get<json>(r.body); }

// The running application against the account fakes: the backend (with its
// OpenID Connect provider) and the service API, every address from the
// environment, the browser a stand-in that follows the redirects.
class AccountCommands : public testing::Test {
 protected:
  AccountCommands() : backend(&provider) {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string())
        .set("QUORREL_SUPABASE_URL", backend.base_url())
        .set("QUORREL_SUPABASE_ANON_KEY", "test-anon-key")
        .set("QUORREL_API_BASE_URL", service.base_url());
  }
  // Starts the application; a test sets its own environment first.
  void start() {
    auto context = create_context_on_thread();
    ASSERT_TRUE(context) << context.error();
    auto started = desktop::headless::Runner::start(make_builder(), std::move(*context));
    ASSERT_TRUE(started) << started.error().message;
    runner = std::move(*started);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
    runner->app().manage(OauthBrowser{[this](const std::string& url) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mu);
        opened.push_back(url);
      }
      if (follow) {
        std::lock_guard lock(mu);
        followers.emplace_back([this, url] {
          auto hops = fakes::follow_redirects(url);
          std::lock_guard lock(mu);
          visits.push_back(hops);
        });
      }
      return {};
    }});
  }
  // A browser that is still following the sign-in's redirects writes what
  // it saw into this fixture: it ends before the fixture does.
  ~AccountCommands() override {
    if (runner) {
      runner->app().exit(0);
      runner->wait(10s);
    }
    std::vector<std::thread> waiting;
    {
      std::lock_guard lock(mu);
      waiting.swap(followers);
    }
    for (auto& t : waiting) t.join();
  }

  json call(const std::string& command, json args = json::object()) {
    auto r = page->invoke(command, std::move(args), {.timeout = 30s});
    EXPECT_TRUE(r.ok) << command << ": " << body_of(r).dump();
    return body_of(r);
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::string log_text() { return call("read_logs").get<std::string>(); }

  test_support::TempDir home;
  test_support::EnvOverride env;
  fakes::FakeOidcProvider provider;
  fakes::FakeAccountBackend backend;
  fakes::FakeServiceApi service;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> visits;
  std::vector<std::thread> followers;
  std::atomic<bool> follow{true};
};

TEST_F(AccountCommands, PasswordSignInRefreshAndSignOutAgainstTheBackend) {
  start();
  backend.add_user("ada@example.com", "correct horse 42");
  EXPECT_EQ(call("signin_with_password", {{"email", "ada@example.com"}, {"password", "wrong"}}),
            (json{{"ok", false}, {"error", "Wrong email or password"}}));
  EXPECT_EQ(call("signin_with_password", {{"email", "ada@example.com"}, {"password", "correct horse 42"}}),
            (json{{"ok", true}, {"error", nullptr}}));
  const json first = call("get_session_token");
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(core::auth::scoped_token_session_revocation::jwt_sub(first.get<std::string>()), "user-ada@example.com");

  EXPECT_EQ(call("refresh_session_token"), (json{{"ok", true}, {"error", nullptr}, {"denied", false}}));
  const json second = call("get_session_token");
  EXPECT_NE(second, first);
  EXPECT_EQ(backend.requests_to("/auth/v1/token?grant_type=refresh_token").size(), 1u);

  EXPECT_EQ(call("clear_session_token"), nullptr);
  EXPECT_EQ(call("get_session_token"), nullptr);
  ASSERT_TRUE(test_support::eventually([&] { return !backend.requests_to("/auth/v1/logout").empty(); }));
  auto logout = backend.requests_to("/auth/v1/logout").at(0);
  EXPECT_EQ(logout.target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(logout.headers["apikey"], "test-anon-key");
  EXPECT_EQ(logout.headers["authorization"], "Bearer " + second.get<std::string>());
  // The product service hears the sign-in as a "login" device event with the
  // first token, and the sign-out as the revocation of the refreshed one.
  auto to_service = [&](std::string_view target, std::string_view event_type = "") {
    std::vector<fakes::ReceivedRequest> found;
    for (auto& r : service.requests()) {
      if (r.target != target) continue;
      // Start-up sends its own "app_start" event to the same place.
      if (!event_type.empty() && json::parse(r.body, nullptr, false).value("event_type", "") != event_type) continue;
      found.push_back(r);
    }
    return found;
  };
  ASSERT_TRUE(test_support::eventually([&] {
    return !to_service("/v1/auth/scoped-token/revoke-session").empty() &&
           !to_service("/v1/device-events", "login").empty();
  }));
  EXPECT_EQ(to_service("/v1/auth/scoped-token/revoke-session").at(0).headers["authorization"],
            "Bearer " + second.get<std::string>());
  const auto login = to_service("/v1/device-events", "login").at(0);
  EXPECT_EQ(login.headers.at("authorization"), "Bearer " + first.get<std::string>());
  EXPECT_EQ(json::parse(login.body).value("event_type", ""), "login");

  // Nothing stored: no refresh, and the answer says the session cannot be refreshed.
  EXPECT_EQ(call("refresh_session_token"),
            (json{{"ok", false}, {"error", "Supabase returned no auth code"}, {"denied", true}}));

  ASSERT_TRUE(test_support::eventually([&] {
    return log_text().find("[supabase-auth] session signed out upstream: refreshed=false") != std::string::npos;
  }));
  const std::string log = log_text();
  EXPECT_EQ(log.find("correct horse 42"), std::string::npos);
  for (const auto& token : backend.issued_tokens()) EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(AccountCommands, RegistrationOutcomes) {
  fakes::FakeCrashService crash;
  env.set("QUORREL_SENTRY_DSN", crash.dsn());
  start();
  backend.add_user("taken@example.com", "pw");
  EXPECT_EQ(call("register_with_password", {{"email", "taken@example.com"}, {"password", "pw"}}),
            (json{{"ok", false}, {"error", "This email is already registered. Sign in instead."}}));
  backend.set_confirm_email(true);
  // A created account that still has to confirm its e-mail gets no session: the reply lacks
  // "access_token", which ends the registration as a token-exchange failure, reported.
  EXPECT_EQ(
      call("register_with_password", {{"email", "new@example.com"}, {"password", "pw"}}),
      (json{{"ok", false}, {"error", "Token exchange failed: parse signup response: missing field `access_token`"}}));
  EXPECT_TRUE(test_support::eventually(
      [&] { return log_text().find("[auth] register_with_password failed: token_exchange") != std::string::npos; }));
  auto signup_report = [&] {
    for (const auto& e : crash.envelopes()) {
      const json event = e.event();
      if (event.is_object() && event["fingerprint"] == json{"handled", "desktop_auth", "token_exchange"} &&
          event["extra"].value("detail", "").starts_with("register_with_")) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(test_support::eventually(signup_report, 20s));
  EXPECT_EQ(call("get_session_token"), nullptr);
  backend.set_confirm_email(false);
  EXPECT_EQ(call("register_with_password", {{"email", "fresh@example.com"}, {"password", "pw"}}),
            (json{{"ok", true}, {"error", nullptr}}));
  EXPECT_TRUE(call("get_session_token").is_string());
  backend.script("/auth/v1/signup", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 422, .body = R"({"error_code":"weak_password","msg":"Password is too weak"})"};
  });
  EXPECT_EQ(call("register_with_password", {{"email", "w@example.com"}, {"password", "1"}}),
            (json{{"ok", false},
                  {"error", R"(Password is too weak: {"error_code":"weak_password","msg":"Password is too weak"})"}}));
  backend.script("/auth/v1/signup", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 401, .body = R"({"message":"Invalid API key"})"};
  });
  EXPECT_EQ(
      call("register_with_password", {{"email", "w@example.com"}, {"password", "1"}}),
      (json{{"ok", false},
            {"error",
             "auth_config_invalid: This build's account configuration is invalid. Your password was not checked."},
            {"errorCode", "auth_config_invalid"}}));
  // A missing argument is the framework's refusal.
  auto missing = page->invoke("register_with_password", {{"email", "x"}});
  EXPECT_FALSE(missing.ok);
}

TEST_F(AccountCommands, PasswordResetAnswers) {
  start();
  EXPECT_EQ(call("request_password_reset", {{"email", "ada@example.com"}}),
            (json{{"ok", true}, {"error", nullptr}, {"retry_after_secs", nullptr}}));
  auto recover = backend.requests_to("/auth/v1/recover").at(0);
  EXPECT_TRUE(recover.target.starts_with("/auth/v1/recover?redirect_to=https%3A%2F%2F")) << recover.target;
  EXPECT_TRUE(recover.target.ends_with("%2Fauth%2Freset-password")) << recover.target;
  struct Case {
    std::string msg;
    unsigned secs;
  };
  for (const Case& c : {Case{"you can only request this after 60 seconds", 60}, Case{"after 0 seconds", 1},
                        Case{"after 3600 seconds", 300}}) {
    backend.script("/auth/v1/recover", [c](const fakes::ReceivedRequest&) {
      return fakes::Reply{.status = 429,
                          .body = json{{"error_code", "over_email_send_rate_limit"}, {"msg", c.msg}}.dump()};
    });
    EXPECT_EQ(call("request_password_reset", {{"email", "ada@example.com"}}),
              (json{{"ok", false}, {"error", nullptr}, {"retry_after_secs", c.secs}}));
  }
  backend.script("/auth/v1/recover",
                 [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 503, .body = "down"}; });
  EXPECT_EQ(call("request_password_reset", {{"email", "ada@example.com"}}),
            (json{{"ok", false},
                  {"error", "Token exchange failed: supabase recover returned 503 Service Unavailable: down"},
                  {"retry_after_secs", nullptr}}));
}

TEST_F(AccountCommands, BrowserSignInWithPkceStoresTheSessionAndFocusesTheWindow) {
  start();
  EXPECT_EQ(call("start_oauth_flow", {{"provider", "google"}}), (json{{"ok", true}, {"error", nullptr}}));
  auto urls = opened_urls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string prefix =
      backend.base_url() + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A";
  EXPECT_TRUE(urls[0].starts_with(prefix)) << urls[0];
  EXPECT_NE(urls[0].find("%2Fcallback&code_challenge="), std::string::npos);
  EXPECT_TRUE(urls[0].ends_with("&code_challenge_method=S256"));
  const json token = call("get_session_token");
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(core::auth::scoped_token_session_revocation::jwt_claim(token.get<std::string>(), "email"),
            "oidc@example.com");
  auto window = runner->app().get_webview_window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(test_support::eventually([&] {
    auto f = window->is_focused();
    return f && *f;
  }));
  // The provider was asked through discovery-less redirects; the backend checked S256.
  EXPECT_FALSE(provider.requests().empty());
  const auto exchanges = backend.requests_to("/auth/v1/token?grant_type=pkce");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].headers.count("user-agent"), 0u) << "the shared client names no user agent";
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(mu);
    return !visits.empty();
  }));
  std::lock_guard lock(mu);
  ASSERT_FALSE(visits[0].empty());
  EXPECT_TRUE(visits[0].back().starts_with("200 http://127.0.0.1:")) << visits[0].back();
}

TEST_F(AccountCommands, BrowserSignInRefusalsCancelAndTimeout) {
  start();
  EXPECT_EQ(call("start_oauth_flow", {{"provider", "Google"}}),
            (json{{"ok", false}, {"error", "Unsupported provider: Google"}}));
  EXPECT_TRUE(opened_urls().empty());

  // The browser never comes back: cancel ends the newest flow only.
  follow = false;
  auto older = page->invoke_async("start_oauth_flow", {{"provider", "apple"}}, {.timeout = 30s});
  ASSERT_TRUE(test_support::eventually([&] { return opened_urls().size() == 1; }));
  auto newer = page->invoke_async("start_oauth_flow", {{"provider", "email"}}, {.timeout = 30s});
  ASSERT_TRUE(test_support::eventually([&] { return opened_urls().size() == 2; }));
  EXPECT_EQ(call("cancel_oauth_flow"), nullptr);
  EXPECT_EQ(body_of(newer.get()), (json{{"ok", false}, {"error", "Sign-in cancelled"}}));
  EXPECT_EQ(call("cancel_oauth_flow"), nullptr);
  // The older flow still waits; its browser returns now.
  auto hops = fakes::follow_redirects(opened_urls()[0]);
  EXPECT_EQ(body_of(older.get()), (json{{"ok", true}, {"error", nullptr}}));

  core::auth::AuthBudgets b = core::auth::auth_budgets();
  const auto saved = b;
  b.oauth_wait = 100ms;
  core::auth::set_auth_budgets(b);
  EXPECT_EQ(call("start_oauth_flow", {{"provider", "google"}}),
            (json{{"ok", false}, {"error", "OAuth flow timed out after 5 minutes"}}));
  core::auth::set_auth_budgets(saved);
}

TEST_F(AccountCommands, TheLoopbackAnswersOtherPathsWith404AndAProviderRefusalWithTheFailurePage) {
  core::server::refused_requests::reset_for_tests();  // this minute's refused-request lines are the case's own
  start();
  follow = false;
  auto flow = page->invoke_async("start_oauth_flow", {{"provider", "google"}}, {.timeout = 30s});
  ASSERT_TRUE(test_support::eventually([&] { return opened_urls().size() == 1; }));
  const std::string url = opened_urls()[0];
  const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
  const auto at = url.find(marker) + marker.size();
  const std::string port = url.substr(at, url.find('%', at) - at);
  const std::string loopback = "http://127.0.0.1:" + port;
  EXPECT_EQ(fakes::follow_redirects(loopback + "/favicon.ico"),
            std::vector<std::string>{"404 " + loopback + "/favicon.ico"});
  // The listener's port can be found by any page, and the redirect carries
  // nothing of the flow: a refusal or an empty callback gets the failure page
  // and a code the backend refuses is not the flow's (its page is told so);
  // the flow waits on.
  const std::string refusal = loopback + "/callback?error=access_denied&error_description=User%20denied";
  EXPECT_EQ(fakes::follow_redirects(refusal), std::vector<std::string>{"400 " + refusal});
  EXPECT_EQ(fakes::follow_redirects(loopback + "/callback"), std::vector<std::string>{"400 " + loopback + "/callback"});
  EXPECT_EQ(fakes::follow_redirects(loopback + "/callback?code=guess"),
            std::vector<std::string>{"400 " + loopback + "/callback?code=guess"});
  ASSERT_TRUE(test_support::eventually([&] {
    return log_text().find(
               "[oauth] the backend refused a callback's code (Token exchange failed with HTTP 404 Not "
               "Found); still waiting") != std::string::npos;
  }));
  EXPECT_EQ(flow.wait_for(0s), std::future_status::timeout) << "a callback that is not the flow's ended it";
  EXPECT_EQ(call("get_session_token"), nullptr);
  // A page that calls without end writes the refused requests' ten lines a
  // minute in all: the four above, then six of these thirty.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(fakes::follow_redirects(loopback + "/callback"),
              std::vector<std::string>{"400 " + loopback + "/callback"});
  }
  const std::string logs = log_text();
  std::size_t codeless = 0;
  for (auto at = logs.find("[oauth] loopback callback without a code"); at != std::string::npos;
       at = logs.find("[oauth] loopback callback without a code", at + 1)) {
    ++codeless;
  }
  EXPECT_EQ(codeless, 2u + 6u) << logs.substr(0, 8192);
  // The browser's own return still signs in.
  fakes::follow_redirects(url);
  EXPECT_EQ(body_of(flow.get()), (json{{"ok", true}, {"error", nullptr}}));
  EXPECT_TRUE(call("get_session_token").is_string());
  EXPECT_EQ(backend.requests_to("/auth/v1/token?grant_type=pkce").size(), 2u);
}

TEST_F(AccountCommands, SetAndGetKeepTheTokenAsGivenAndStartUpReportsThePlaceholderKey) {
  start();
  EXPECT_EQ(call("get_supabase_config_status"), "missing_or_placeholder");
  EXPECT_EQ(call("set_session_token", {{"token", " not-a-jwt "}}), nullptr);
  EXPECT_EQ(call("get_session_token"), " not-a-jwt ");
  EXPECT_NE(log_text().find("[auth-config] Supabase anon key is missing_or_placeholder: sign-in, sign-up and session "
                            "refresh will fail in this build"),
            std::string::npos);
  // Signing out with a token that is not live and no refresh token: no sign-out request.
  EXPECT_EQ(call("clear_session_token"), nullptr);
  ASSERT_TRUE(test_support::eventually([&] {
    return log_text().find("[brellix] revoke_skipped_no_live_credential: trigger=sign_out") != std::string::npos;
  }));
  EXPECT_TRUE(backend.requests_to("/auth/v1/logout").empty());
}

// The session rows tell the agents' bindings only of a change of session, and
// hand every token to the install-account link.
TEST_F(AccountCommands, SessionRowsNotifyTheRelayOnAnIdentityChangeAndTheLinkOnEveryToken) {
  core::logging::test_hooks::reset_link_email_coordinator();
  start();
  auto reported = [] {
    auto guard = core::server::agent_messages_retained::lock_last_session();
    return *guard.value ? std::optional((*guard.value)->version) : std::nullopt;
  };
  auto link_handoffs = [&] {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find("status=queued reason=new_token"); at != std::string::npos;
         at = log.find("status=queued reason=new_token", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto before = reported();
  const std::string first = fakes::make_session_jwt(provider.key(), "user-1", "session-1", 4'000'000'000);
  EXPECT_EQ(call("set_session_token", {{"token", first}}), nullptr);
  const auto after_first = reported();
  ASSERT_TRUE(after_first);
  EXPECT_TRUE(!before || *after_first > *before);
  ASSERT_TRUE(test_support::eventually([&] { return link_handoffs() == 1; }));

  // The same token again: no relay notice; the coordinator already holds it.
  EXPECT_EQ(call("set_session_token", {{"token", first}}), nullptr);
  EXPECT_EQ(reported(), after_first);
  // Another token of the same session: still no relay notice, a second hand-off.
  const std::string renewed = fakes::make_session_jwt(provider.key(), "user-1", "session-1", 4'000'000'100);
  EXPECT_EQ(call("set_session_token", {{"token", renewed}}), nullptr);
  EXPECT_EQ(reported(), after_first);
  ASSERT_TRUE(test_support::eventually([&] { return link_handoffs() == 2; }));

  // Signing out is a change of session; nothing stored afterwards is none.
  EXPECT_EQ(call("clear_session_token"), nullptr);
  const auto after_clear = reported();
  ASSERT_TRUE(after_clear);
  EXPECT_GT(*after_clear, *after_first);
  EXPECT_EQ(call("clear_session_token"), nullptr);
  EXPECT_EQ(reported(), after_clear);
  ASSERT_TRUE(test_support::eventually(
      [&] { return log_text().find("status=cleared reason=session_cleared") != std::string::npos; }));
}

TEST_F(AccountCommands, AnUnreachableBackendIsANetworkFailureWithItsReport) {
  fakes::FakeCrashService crash;
  env.set("QUORREL_SUPABASE_URL", fmt::format("http://127.0.0.1:{}", test_support::free_loopback_port()))
      .set("QUORREL_SENTRY_DSN", crash.dsn());
  core::auth::AuthBudgets b;
  b.retry_delays[0] = 1ms;
  b.retry_delays[1] = 1ms;
  b.jitter_max = 0ms;
  core::auth::set_auth_budgets(b);
  start();
  const json r = call("signin_with_password", {{"email", "ada@example.com"}, {"password", "pw"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errorCode"], "network");
  EXPECT_EQ(r["netErrorKind"], "connect_refused");
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("Token exchange failed: HTTP send: ")) << r.dump();
  auto find = [&](const std::string& code) -> std::optional<json> {
    for (const auto& e : crash.envelopes()) {
      if (e.event()["fingerprint"] == json{"handled", "desktop_auth", code}) return e.event();
    }
    return std::nullopt;
  };
  std::optional<json> event;
  for (std::size_t n = 1; n <= 10 && !event; ++n) {
    if (!crash.wait_for_envelopes(n, 20s)) break;
    event = find("token_exchange");
  }
  ASSERT_TRUE(event);
  // Start-up reported the placeholder key of this build.
  auto config = find("auth_config_invalid");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["extra"]["auth_config_status"], "missing_or_placeholder");
  const json& extra = (*event)["extra"];
  EXPECT_EQ(extra["attempts"], "3") << event->dump();
  EXPECT_EQ(extra["net_error_kind"], "connect_refused");
  EXPECT_EQ(extra["endpoint"], "password");
  EXPECT_FALSE(extra.contains("http_status"));
  EXPECT_NE(log_text().find("[auth] signin_with_password failed: token_exchange"), std::string::npos);
}

// Every text of the crash reports the service received: events and attached logs.
std::string report_texts(const fakes::FakeCrashService& crash) {
  std::string out;
  for (const auto& e : crash.envelopes()) {
    for (const auto& item : e.items) out += item.payload + "\n";
  }
  return out;
}

// A backend that answers an error whose body echoes the whole request (its
// body and its key) and then some: the page gets a short excerpt without the
// flow's secrets, and neither a report nor a log line holds any of them.
TEST_F(AccountCommands, AnEchoingBackendLeavesNoSecretOfTheFlowInTheAnswerTheReportOrTheLog) {
  fakes::FakeCrashService crash;
  env.set("QUORREL_SENTRY_DSN", crash.dsn()).set("QUORREL_SUPABASE_ANON_KEY", "anon-key-of-the-build-0123456789");
  start();
  backend.add_user("ada@example.com", "correct horse 42");
  auto echo = [](unsigned status) {
    return [status](const fakes::ReceivedRequest& r) {
      const std::string key = r.headers.count("apikey") ? r.headers.at("apikey") : "";
      return fakes::Reply{.status = status,
                          .body = "{\"msg\":\"echo-of-the-request\",\"request\":" + r.body + ",\"apikey\":\"" + key +
                                  "\"," + "\"padding\":\"" + std::string(20'000, 'p') + "\"}"};
    };
  };
  struct Case {
    const char* name;
    const char* script;  // the request the backend answers with its echo
    unsigned status;
    std::function<json()> run;
    const char* answer_start;  // what the page is told
    const char* report;        // how the report's detail ends; a failed refresh is logged, not reported
  };
  // The password sign-in first: the refresh needs its session. (A browser
  // sign-in's code the backend fails on ends no flow: its echo is the case of
  // ACodeTheBackendDoesNotAcceptForAnyReasonLeavesTheSignInWaiting.)
  const Case cases[] = {
      {"password", "/auth/v1/token?grant_type=password", 500,
       [&] {
         return call("signin_with_password", {{"email", "ada@example.com"}, {"password", "correct horse 42"}});
       },
       "Token exchange failed: supabase password grant returned 500 Internal Server Error: "
       "{\"msg\":\"echo-of-the-request\"",
       // (the report's own rules take "password: …" for a credential)
       " password failed with HTTP 500 Internal Server Error"},
      {"refresh", "/auth/v1/token?grant_type=refresh_token", 500, [&] { return call("refresh_session_token"); },
       "Token exchange failed: supabase refresh returned 500 Internal Server Error: {\"msg\":\"echo-of-the-request\"",
       nullptr},
  };
  auto reported = [&](std::string_view detail) {
    for (const auto& e : crash.envelopes()) {
      const json event = e.event();
      if (event.is_object() && event["fingerprint"] == json{"handled", "desktop_auth", "token_exchange"} &&
          event["extra"].value("detail", "").ends_with(detail)) {
        return true;
      }
    }
    return false;
  };
  auto details = [&] {
    std::string out;
    for (const auto& e : crash.envelopes()) out += e.event()["extra"].value("detail", "") + "\n";
    return out;
  };
  ASSERT_EQ(call("signin_with_password", {{"email", "ada@example.com"}, {"password", "correct horse 42"}}),
            (json{{"ok", true}, {"error", nullptr}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.script(c.script, echo(c.status));
    const json answer = c.run();
    EXPECT_EQ(answer["ok"], false);
    const std::string error = answer["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.answer_start)) << error;
    EXPECT_LT(error.size(), 400u) << error;
    EXPECT_TRUE(error.ends_with("…")) << error;
    // What the request carried: the secrets of this flow.
    const auto sent = backend.requests_to(c.script);
    ASSERT_FALSE(sent.empty());
    const json request = json::parse(sent.back().body);
    std::vector<std::string> secrets{"anon-key-of-the-build-0123456789", "correct horse 42"};
    for (const char* field : {"auth_code", "code_verifier", "refresh_token"}) {
      if (request.contains(field)) secrets.push_back(request[field].get<std::string>());
    }
    if (c.report) {
      EXPECT_TRUE(test_support::eventually([&] { return reported(c.report); }, 20s)) << details();
    }
    const std::string reports = report_texts(crash), log = log_text();
    for (const std::string& secret : secrets) {
      EXPECT_EQ(error.find(secret), std::string::npos) << secret << " reached the answer";
      EXPECT_EQ(reports.find(secret), std::string::npos) << secret << " reached a report";
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
    }
    EXPECT_EQ(reports.find("echo-of-the-request"), std::string::npos) << "a report carries no byte of the reply";
    EXPECT_EQ(log.find("echo-of-the-request"), std::string::npos) << "a log line carries no byte of the reply";
  }
}

// A token far past any real one is a malformed reply: the sign-in fails and
// the vault stays as it was, whether the reply is too big to read or a small
// reply holds one long token.
TEST_F(AccountCommands, ATokenFarPastARealOneIsRefusedAndNothingIsStored) {
  start();
  backend.add_user("ada@example.com", "pw");
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const std::string huge(60u << 20, 'a');
  const std::string long_token(70'000, 'b');
  const Case cases[] = {
      {"60 MiB access token", R"({"access_token":")" + huge + R"(","expires_in":3600})",
       "Token exchange failed: read body: response body above 1048576 bytes"},
      {"long access token", R"({"access_token":")" + long_token + R"(","expires_in":3600})",
       "Token exchange failed: parse password response: access_token: longer than 65536 bytes"},
      {"long refresh token", R"({"access_token":"a.b.c","refresh_token":")" + long_token + R"("})",
       "Token exchange failed: parse password response: refresh_token: longer than 65536 bytes"},
  };
  const Case* current = &cases[0];
  backend.script("/auth/v1/token?grant_type=password", [&current](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200, .body = current->body};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    const json r = call("signin_with_password", {{"email", "ada@example.com"}, {"password", "pw"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r.dump().substr(0, 400);
    EXPECT_LT(r.dump().size(), 1000u);
    EXPECT_EQ(call("get_session_token"), nullptr);
  }
  std::uintmax_t stored = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("secrets.vault")) stored += it->file_size(ec);
  }
  EXPECT_LT(stored, 64u * 1024) << "the vault holds no token of those replies";
}

// A code the backend fails on (a 5xx, an answer that is no session) is no
// more this flow's than one it refuses: any page can bring such a code, so
// the flow waits on for its own until its limit or a cancel, and the page
// that brought it gets the failure page.
TEST_F(AccountCommands, ACodeTheBackendDoesNotAcceptForAnyReasonLeavesTheSignInWaiting) {
  core::server::refused_requests::reset_for_tests();
  fakes::FakeCrashService crash;
  env.set("QUORREL_SENTRY_DSN", crash.dsn());
  start();
  follow = false;
  // A backend that fails and echoes what it was sent: the code and the
  // verifier among it.
  auto echo = [](const fakes::ReceivedRequest& r) {
    return fakes::Reply{.status = 500, .body = "{\"msg\":\"echo-of-the-request\",\"request\":" + r.body + "}"};
  };
  struct Case {
    const char* name;
    std::function<fakes::Reply(const fakes::ReceivedRequest&)> reply;
    const char* logged;  // the refusal's line names the outcome and the status only
    const char* status;  // the token endpoint's status as the flow tells it
  };
  const Case cases[] = {
      {"a failure of the backend's own", echo, "(Token exchange failed with HTTP 500 Internal Server Error)",
       "500 Internal Server Error"},
      {"a 2xx that is no session",
       [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 200, .body = R"({"user":{}})"}; },
       "(Token exchange failed", "200 OK"},
      {"a reply whose body cannot be read to its end",
       [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 201, .body = std::string(2 << 20, 'x')}; },
       "(Token exchange failed", "201 Created"},
  };
  auto flow = page->invoke_async("start_oauth_flow", {{"provider", "google"}}, {.timeout = 30s});
  ASSERT_TRUE(test_support::eventually([&] { return opened_urls().size() == 1; }));
  const std::string url = opened_urls()[0];
  const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
  const auto at = url.find(marker) + marker.size();
  const std::string loopback = "http://127.0.0.1:" + url.substr(at, url.find('%', at) - at);
  std::size_t exchanged = 0;
  std::vector<std::string> secrets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.script("/auth/v1/token?grant_type=pkce", c.reply);
    const std::string callback = loopback + "/callback?code=a-code-" + std::to_string(exchanged);
    EXPECT_EQ(fakes::follow_redirects(callback), std::vector<std::string>{"400 " + callback});
    const auto sent = backend.requests_to("/auth/v1/token?grant_type=pkce");
    ASSERT_EQ(sent.size(), ++exchanged);
    const json request = json::parse(sent.back().body);
    for (const char* field : {"auth_code", "code_verifier"}) secrets.push_back(request[field].get<std::string>());
    ASSERT_TRUE(test_support::eventually([&] {
      return log_text().find(std::string("[oauth] the backend refused a callback's code ") + c.logged) !=
             std::string::npos;
    }));
    EXPECT_NE(log_text().find(std::string("[oauth] token endpoint returned ") + c.status), std::string::npos);
    EXPECT_EQ(flow.wait_for(0s), std::future_status::timeout) << "a code the backend did not take ended the flow";
  }
  EXPECT_EQ(call("get_session_token"), nullptr);
  EXPECT_EQ(call("cancel_oauth_flow"), nullptr);
  EXPECT_EQ(body_of(flow.get()), (json{{"ok", false}, {"error", "Sign-in cancelled"}}));
  const std::string reports = report_texts(crash), log = log_text();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(reports.find(secret), std::string::npos) << secret << " reached a report";
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
  }
  EXPECT_EQ(reports.find("echo-of-the-request"), std::string::npos) << "a report carries no byte of the reply";
  EXPECT_EQ(log.find("echo-of-the-request"), std::string::npos) << "a log line carries no byte of the reply";
}

TEST_F(AccountCommands, CancelEndsAPasswordSignInThatWaitsForTheBackend) {
  start();
  backend.add_user("ada@example.com", "pw");
  backend.script("/auth/v1/token?grant_type=password", [](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 400, .body = "{}", .delay_before_headers = 60s};
  });
  auto pending =
      page->invoke_async("signin_with_password", {{"email", "ada@example.com"}, {"password", "pw"}}, {.timeout = 30s});
  ASSERT_TRUE(test_support::eventually([&] { return !backend.requests_to("/auth/v1/token").empty(); }));
  EXPECT_EQ(call("cancel_oauth_flow"), nullptr);
  EXPECT_EQ(body_of(pending.get()), (json{{"ok", false}, {"error", "Sign-in cancelled"}}));
  EXPECT_EQ(call("get_session_token"), nullptr);
  EXPECT_EQ(log_text().find("signin_with_password failed"), std::string::npos);
}

}  // namespace
}  // namespace app_lib
