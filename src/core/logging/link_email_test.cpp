#include "src/core/logging/link_email.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/facts/facts.h"
#include "src/core/logging/test_uploads.h"

namespace app_lib::core::logging::link_email {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using upload_test::UploadFixture;
using Kind = AttemptOutcome::Kind;

TEST(LinkEmailRegistration, ValuesAreTrimmedCutAndMadeSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t2.3.0 \t", "2.3.0"},
      {"", "unknown"},
      {"   ", "unknown"},
      {"two words", "two_words"},
      {std::string(100, 'v'), std::string(64, 'v')},
      {"a\x01"
       "b\xc2\x85"
       "c",
       "a_b_c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bounded_registration_value(in), out) << in;
}

TEST(LinkEmailClassification, StatusAndHeaderDecideTheOutcome) {
  struct Case {
    long status;
    std::optional<std::string_view> header;
    Kind kind;
    std::string_view status_text;
    std::string_view reason;
  };
  const Case cases[] = {
      {401, std::nullopt, Kind::terminal, "auth-rejected", "http_401"},
      {429, std::nullopt, Kind::retry, "rate-limited", "rate_limited"},
      {403, "linked", Kind::terminal, "auth-rejected", "http_403"},
      {503, std::nullopt, Kind::retry, "server-error", "server_error"},
      {404, std::nullopt, Kind::terminal, "terminal-client-error", "terminal_client_error"},
      {302, std::nullopt, Kind::retry, "unexpected-http-status", "unexpected_http_status"},
      {200,
       "link\x01"
       "ed",
       Kind::retry, "malformed-link-status", "malformed_status_header"},
      {200, std::nullopt, Kind::retry, "missing-link-status", "missing_status_header"},
      {200, "linked", Kind::success, "linked", "terminal_success"},
      {204, "secondary-account", Kind::success, "secondary-account", "terminal_success"},
      {200, "pending-install", Kind::retry, "pending-install", "server_pending"},
      {200, "pending-user-mirror", Kind::retry, "pending-user-mirror", "server_pending"},
      {200, "Linked", Kind::retry, "unknown-link-status", "unknown_status_header"},
  };
  for (const auto& c : cases) {
    auto o = classify_response(c.status, c.header);
    EXPECT_EQ(o.kind, c.kind) << c.status;
    EXPECT_EQ(o.status, c.status_text) << c.status;
    EXPECT_EQ(o.reason, c.reason) << c.status;
  }
  EXPECT_EQ(classify_response(401, std::nullopt).http_status, 401);
  const std::pair<http::HttpError, std::string_view> failures[] = {
      {http::HttpError::Timeout, "transport_timeout"}, {http::HttpError::Connect, "transport_connect"},
      {http::HttpError::Resolve, "transport_connect"}, {http::HttpError::Tls, "transport_connect"},
      {http::HttpError::Proxy, "transport_connect"},   {http::HttpError::Send, "transport_request"},
      {http::HttpError::Receive, "transport_other"},
  };
  for (const auto& [error, reason] : failures) {
    auto o = classify_failure(error);
    EXPECT_EQ(o.kind, Kind::retry);
    EXPECT_EQ(o.status, "transport-error");
    EXPECT_EQ(o.reason, reason);
  }
}

class LinkEmail : public UploadFixture {
 protected:
  void SetUp() override {
    // An application an earlier case of the program started may have left
    // its coordinator: its last line is waited for, so that neither the line
    // nor its report is this case's.
    logger().clear();
    if (test_hooks::reset_link_email_coordinator()) {
      EXPECT_TRUE(eventually([&] { return has_line("reason=coordinator_channel_closed"); }));
    }
    UploadFixture::SetUp();
  }
  void TearDown() override {
    if (started) {
      test_hooks::reset_link_email_coordinator();
      // The task sees its sender gone and says so; wait for it before the next test.
      EXPECT_TRUE(eventually([&] { return has_line("reason=coordinator_channel_closed"); }));
    }
    UploadFixture::TearDown();
  }

  void start() {
    ASSERT_TRUE(start_coordinator("inst-7", "2.3.0").has_value());
    started = true;
  }
  static std::string line(std::string_view event, std::string_view status, std::string_view reason, int attempt) {
    return fmt::format(
        "[install-account-convergence] diagnostic_schema=install_account_convergence_v1 event={} status={} reason={} "
        "attempt={} platform={} app_version=2.3.0 arch={}",
        event, status, reason, attempt, bounded_registration_value(platform::facts::os_name()),
        bounded_registration_value(platform::facts::arch_name()));
  }
  std::vector<std::string> lines() { return logger().all(kLogTarget); }
  bool has_line(std::string_view part) {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(std::string_view part) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits for the pause after the n-th retry milestone, then moves the clock
  // past it. While a request is in flight the window's end is a sleeper too,
  // and it may still be one for a moment after the milestone: the pause is
  // the sleeper at its own deadline.
  void pass_pause(std::size_t n, std::chrono::seconds expected) {
    ASSERT_TRUE(eventually([&] { return count("event=retry") == n; }));
    const auto at = clock.now() + expected;
    ASSERT_TRUE(clock.wait_for_deadline(at, at)) << "no pause of " << expected.count() << " s after retry " << n;
    clock.advance(expected);
  }
  static fakes::ScriptedReply status_reply(const char* link_status, bool hold = false) {
    return {.status = 200, .headers = {{"x-install-link-status", link_status}}, .hold = hold};
  }

  bool started = false;
};

TEST_F(LinkEmail, PendingThreeTimesThenLinked) {
  auto pending = status_reply("pending-install");
  service.script("/v1/logs/link-email", {pending, pending, pending, status_reply("linked")});
  start();
  submit_access_token("tok-1");
  pass_pause(1, 1s);
  pass_pause(2, 2s);
  pass_pause(3, 4s);
  ASSERT_TRUE(eventually([&] { return has_line("event=success"); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("wait", "idle", "initialized", 0),
                         line("wait", "queued", "new_token", 0),
                         line("attempt", "started", "token_submitted", 1),
                         line("retry", "pending-install", "server_pending", 1),
                         line("attempt", "started", "retry_due", 2),
                         line("retry", "pending-install", "server_pending", 2),
                         line("attempt", "started", "retry_due", 3),
                         line("retry", "pending-install", "server_pending", 3),
                         line("attempt", "started", "retry_due", 4),
                         line("success", "linked", "terminal_success", 4),
                     }));
  auto requests = service.requests_to("/v1/logs/link-email");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/logs/link-email");
  EXPECT_EQ(requests[0].headers["x-install-id"], "inst-7");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, fmt::format(R"({{"os":"{}","app_version":"2.3.0","arch":"{}"}})",
                                          bounded_registration_value(platform::facts::os_name()),
                                          bounded_registration_value(platform::facts::arch_name())));
  EXPECT_TRUE(reports("install_account_convergence").empty());
}

TEST_F(LinkEmail, UnauthorizedIsRefusedOnceAndReported) {
  service.script("/v1/logs/link-email", {{.status = 401}});
  start();
  submit_access_token("tok-1");
  ASSERT_TRUE(eventually([&] { return has_line("status=auth-rejected"); }));
  EXPECT_EQ(lines().back(), line("wait", "auth-rejected", "http_401", 1));
  ASSERT_TRUE(eventually([&] { return !reports("install_account_convergence.auth_rejected").empty(); }));
  auto report = reports("install_account_convergence.auth_rejected").at(0);
  EXPECT_EQ(report["level"], "warning");
  EXPECT_EQ(report["tags"]["reason"], "http_401");
  EXPECT_EQ(report["tags"]["diagnostic_schema"], "install_account_convergence_v1");
  EXPECT_EQ(report["extra"]["http_status"], "401");
  EXPECT_TRUE(!report.contains("user") || report["user"].is_null() || !report["user"].contains("id"))
      << report["user"].dump();
  EXPECT_EQ(clock.sleepers(), 0u) << "no further attempt until a new token";
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(LinkEmail, SignOutDuringAPauseStopsTheWindow) {
  service.script("/v1/logs/link-email", {{.status = 503}});
  start();
  submit_access_token("tok-1");
  ASSERT_TRUE(eventually([&] { return count("event=retry") == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clear_access_token();
  ASSERT_TRUE(eventually([&] { return lines().size() == 6; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("wait", "idle", "initialized", 0),
                         line("wait", "queued", "new_token", 0),
                         line("attempt", "started", "token_submitted", 1),
                         line("retry", "server-error", "server_error", 1),
                         line("wait", "cleared", "session_cleared", 0),
                         line("wait", "cleared", "session_cleared", 1),
                     }));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(LinkEmail, NewTokenAbandonsTheRequestInFlight) {
  service.script("/v1/logs/link-email", {status_reply("linked", /*hold=*/true), status_reply("linked")});
  start();
  submit_access_token("tok-1");
  ASSERT_TRUE(service.wait_for_held(1, 10s));
  submit_access_token("tok-2");
  ASSERT_TRUE(eventually([&] { return has_line("event=success"); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("wait", "idle", "initialized", 0),
                         line("wait", "queued", "new_token", 0),
                         line("attempt", "started", "token_submitted", 1),
                         line("wait", "queued", "new_token", 0),
                         line("wait", "superseded", "new_token", 1),
                         line("attempt", "started", "token_submitted", 1),
                         line("success", "linked", "terminal_success", 1),
                     }));
  EXPECT_EQ(service.requests().at(1).headers["authorization"], "Bearer tok-2");
  service.release_held();
}

TEST_F(LinkEmail, SameTokenTwiceIsOneHandOffAndEmptyTokenSignsOut) {
  service.script("/v1/logs/link-email", {status_reply("secondary-account")});
  start();
  submit_access_token("tok-1");
  ASSERT_TRUE(eventually([&] { return has_line("event=success"); }));
  submit_access_token("tok-1");
  submit_access_token("");
  ASSERT_TRUE(eventually([&] { return has_line("status=cleared"); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("wait", "idle", "initialized", 0),
                         line("wait", "queued", "new_token", 0),
                         line("attempt", "started", "token_submitted", 1),
                         line("success", "secondary-account", "terminal_success", 1),
                         line("wait", "cleared", "session_cleared", 0),
                     }));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(LinkEmail, HandOffsBeforeTheStartAreIgnored) {
  submit_access_token("tok-1");
  clear_access_token();
  EXPECT_TRUE(lines().empty());
  service.script("/v1/logs/link-email", {status_reply("linked")});
  start();
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{line("wait", "idle", "initialized", 0)});
  EXPECT_TRUE(service.requests().empty()) << "the early token was not kept";
}

TEST_F(LinkEmail, SecondStartIsRefusedAndReported) {
  start();
  auto again = start_coordinator("inst-7", "2.3.0");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StartFailure::already_initialized);
  EXPECT_EQ(lines().back(), line("wait", "disabled", "already_initialized", 0));
  ASSERT_TRUE(eventually([&] { return !reports("coordinator_initialization_failed").empty(); }));
  auto report = reports("install_account_convergence.coordinator_initialization_failed").at(0);
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["tags"]["reason"], "already_initialized");
  EXPECT_EQ(start_coordinator("", "2.3.0").error(), StartFailure::install_id_unavailable);
}

TEST_F(LinkEmail, UnreachableServiceExhaustsTheWindow) {
  service.script("/v1/logs/link-email", {{.status = 503}});
  start();
  const auto t0 = clock.now();
  submit_access_token("tok-1");
  std::vector<platform::async::Duration> starts;
  auto exhausted = [&] { return has_line("event=exhaustion"); };
  for (int guard = 0; guard < 100 && !exhausted(); ++guard) {
    // The window's end sleeps through each request and may linger a moment
    // past it: a pause is the one sleeper once its deadline is before the
    // end, or at the end itself once the last start has passed.
    ASSERT_TRUE(eventually([&] {
      if (exhausted()) return true;
      if (count("event=retry") != count("event=attempt") || clock.sleepers() != 1) return false;
      const auto next = clock.next_deadline();
      return next && (*next < t0 + 900s || clock.now() >= t0 + 885s);
    }));
    while (starts.size() < service.requests().size()) starts.push_back(clock.now() - t0);
    if (exhausted()) break;
    const auto wait = *clock.next_deadline() - clock.now();
    EXPECT_LE(wait, 120s);
    clock.advance(wait);
  }
  ASSERT_TRUE(exhausted());
  ASSERT_EQ(starts.size(), 15u);
  EXPECT_EQ(starts.back(), 885s) << "the last attempt starts 15 s before the window ends";
  EXPECT_EQ(starts[7] - starts[6], 64s);
  EXPECT_EQ(starts[8] - starts[7], 120s);
  EXPECT_EQ(lines().back(), line("exhaustion", "exhausted", "retry_window_elapsed", 15));
  ASSERT_TRUE(eventually([&] { return !reports("install_account_convergence.retry_exhausted").empty(); }));
  EXPECT_EQ(reports("install_account_convergence.retry_exhausted").size(), 1u);
}

}  // namespace
}  // namespace app_lib::core::logging::link_email
