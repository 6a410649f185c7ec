#include "src/core/server/prompt_route.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "src/core/server/prompt_coordinator.h"

namespace app_lib::core::server::prompt_route {
namespace {

namespace pa = platform::async;
namespace pc = prompt_coordinator;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "secret-token";

http::Request prompt_request(std::string body, std::optional<std::string> authorization = "Bearer " + kToken) {
  http::Request r;
  r.method = "POST";
  r.target = "/v1/prompt";
  if (authorization) r.headers.add("Authorization", *authorization);
  r.body = http::memory_body(std::move(body));
  return r;
}

// Records every offer; answers it with `answer` when set.
struct Page {
  std::mutex mu;
  std::vector<pc::PromptRequest> offers;
  std::function<void(const pc::PromptRequest&)> answer;
  std::shared_ptr<pc::PromptCoordinator> coordinator =
      std::make_shared<pc::PromptCoordinator>([this](const pc::PromptRequest& r) {
        {
          std::lock_guard lock(mu);
          offers.push_back(r);
        }
        if (answer) answer(r);
      });
};

http::Response run(http::Request request, std::optional<std::string> token, std::shared_ptr<pc::PromptCoordinator> c) {
  return async_runtime().block_on(handle(request, std::move(token), std::move(c))).value();
}

TEST(PromptRoute, EachRefusalHasItsExactBody) {
  Page page;
  page.answer = [&](const pc::PromptRequest& r) {
    if (r.prompt == "locked") page.coordinator->resolve(r.request_id, pc::EmailVerificationRequired{});
    if (r.prompt == "no") page.coordinator->resolve(r.request_id, pc::Rejected{"Not Now, sorry"});
  };
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> authorization;
    std::string body;
    unsigned status;
    std::string code;
    std::string message;
  } cases[] = {
      {"feature off", std::nullopt, "Bearer " + kToken, R"({"prompt":"x"})", 403, "external_agents_disabled",
       "Turn on external agents in Quorrel Settings to use this endpoint."},
      {"no header", kToken, std::nullopt, R"({"prompt":"x"})", 401, "invalid_token",
       "The connection token is missing or wrong. Copy it again from Settings."},
      {"lower-case scheme", kToken, "bearer " + kToken, R"({"prompt":"x"})", 401, "invalid_token",
       "The connection token is missing or wrong. Copy it again from Settings."},
      {"wrong token", kToken, "Bearer " + kToken + "x", R"({"prompt":"x"})", 401, "invalid_token",
       "The connection token is missing or wrong. Copy it again from Settings."},
      {"duplicate member", kToken, "Bearer " + kToken, R"({"prompt":"a","prompt":"b"})", 400, "invalid_json", ""},
      {"wrong type", kToken, "Bearer " + kToken, R"({"prompt":5})", 400, "invalid_json", ""},
      {"app only", kToken, "Bearer " + kToken, R"({"app":"cursor"})", 400, "empty_prompt",
       "Describe what you want done."},
      {"blank prompt", kToken, "Bearer " + kToken, R"({"prompt":"  \n"})", 400, "empty_prompt",
       "Describe what you want done."},
      {"email", kToken, "Bearer " + kToken, R"({"prompt":" locked "})", 403, "email_verification_required",
       "Quorrel is locked until you confirm your email. Open Quorrel and use the link we sent to your inbox."},
      {"rejected", kToken, "Bearer " + kToken, R"({"prompt":"no","app":null})", 409, "rejected", "Not Now, sorry"},
  };
  for (const auto& c : cases) {
    auto r = run(prompt_request(c.body, c.authorization), c.token, page.coordinator);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.find_header("content-type"), "application/json") << c.name;
    json body = json::parse(r.body);
    EXPECT_EQ(body["error"], c.code) << c.name;
    if (c.code == "invalid_json") {
      EXPECT_TRUE(body["message"].get<std::string>().starts_with("Could not read the request body: ")) << body;
    } else {
      EXPECT_EQ(body["message"], c.message) << c.name;
    }
  }
  ASSERT_EQ(page.offers.size(), 2u) << "only the last two reach the page";
  EXPECT_EQ(page.offers[0].prompt, "locked") << "trimmed";
  EXPECT_EQ(
      pc::to_json(page.offers[1]),
      (json{{"requestId", page.offers[1].request_id}, {"prompt", "no"}, {"threadId", nullptr}, {"app", nullptr}}));
}

TEST(PromptRoute, ExactlyTheBodyLimitIsRead) {
  Page page;
  page.answer = [&](const pc::PromptRequest& r) { page.coordinator->resolve(r.request_id, pc::Rejected{"fine"}); };
  auto body_of = [](std::size_t size) {
    std::string prefix = R"({"prompt":")";
    std::string suffix = R"("})";
    return prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix;
  };
  EXPECT_EQ(run(prompt_request(body_of(65536)), kToken, page.coordinator).status, 409u);
  auto over = run(prompt_request(body_of(65537)), kToken, page.coordinator);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(json::parse(over.body),
            (json{{"error", "prompt_too_large"}, {"message", "The prompt is larger than 64 KiB."}}));
}

TEST(PromptRoute, AcceptedAnswers202WithTheTurnId) {
  Page page;
  page.answer = [&](const pc::PromptRequest& r) {
    page.coordinator->resolve("another-id", pc::Rejected{"ignored"});
    page.coordinator->resolve(r.request_id, pc::Accepted{"thread-1", "turn-9"});
  };
  auto r = run(prompt_request(R"({"prompt":"make a cube","app":"cursor"})"), kToken, page.coordinator);
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(json::parse(r.body), (json{{"requestId", "turn-9"}, {"status", "accepted"}, {"threadId", "thread-1"}}));
  EXPECT_EQ(page.offers.at(0).app, "cursor");
}

TEST(PromptRoute, OnePendingPromptAtATimeAndALateAnswerIsIgnored) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  Page page;
  auto first_request = prompt_request(R"({"prompt":"one"})");
  auto first = async_runtime().spawn(handle(first_request, kToken, page.coordinator));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto second = run(prompt_request(R"({"prompt":"two"})"), kToken, page.coordinator);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(json::parse(second.body)["error"], "turn_in_flight");
  clock.advance(10s);
  auto answered = async_runtime().block_on(first.join()).value().value();
  EXPECT_EQ(answered.status, 503u);
  EXPECT_EQ(json::parse(answered.body),
            (json{{"error", "app_not_ready"},
                  {"message", "Quorrel is not open, or no chat is ready. Open the app and try again."}}));
  ASSERT_EQ(page.offers.size(), 1u);
  page.coordinator->resolve(page.offers[0].request_id, pc::Accepted{"t", "u"});  // too late: no effect

  // The slot is free again; the next prompt gets its own answer.
  page.answer = [&](const pc::PromptRequest& r) { page.coordinator->resolve(r.request_id, pc::Accepted{"t2", "u2"}); };
  EXPECT_EQ(run(prompt_request(R"({"prompt":"three"})"), kToken, page.coordinator).status, 202u);
}

TEST(TurnFailures, PrunedAfter900SecondsAndTakenOnlyWhenRecent) {
  pc::TurnFailureRegistry failures;
  const pa::TimePoint t0 = pa::Clock::now();
  failures.record("A", "a failed", t0);
  failures.record("B", "b failed", t0 + 899s);
  EXPECT_EQ(failures.size(), 2u);
  failures.record("C", "c failed", t0 + 900s);
  EXPECT_EQ(failures.size(), 2u) << "A expired at exactly 900 s";
  EXPECT_EQ(failures.take("B", t0 + 900s, t0 + 900s), std::nullopt) << "recorded before the wait began";
  auto c = failures.take("C", t0 + 900s, t0 + 901s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message, "c failed");
  EXPECT_EQ(failures.size(), 1u);
}

}  // namespace
}  // namespace app_lib::core::server::prompt_route
