/*
 * Answers `/v1/prompt` by passing the caller's prompt to the web interface and turning its answer
 * into an HTTP status. `handle` checks in a fixed order: feature enabled, token, body size, JSON,
 * empty prompt, coordinator present. Only then does it wait in `begin`. Refusals go through
 * `refuse`, which also reports them at a limited rate.
 */
#include "src/core/server/prompt_route.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/json/json_text.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/prompt_coordinator.h"
#include "src/core/server/refused_requests.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::prompt_route {

using boost::asio::awaitable;
using nlohmann::json;
namespace pc = prompt_coordinator;

namespace {

// How long the HTTP caller is kept waiting for the interface before the 503.
constexpr std::chrono::seconds kAnswerWait{10};

struct PromptHttpRequest {
  std::string prompt;
  std::optional<std::string> app;
};

// A missing `prompt` is no error here; it stays empty and `handle` refuses it as `empty_prompt`. A
// null `prompt` is a type error, while a null `app` counts as absent.
std::expected<PromptHttpRequest, std::string> parse_request(std::string_view body) {
  auto parsed = strict_json::parse(body, {"prompt", "app"});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("expected an object, found " + strict_json::describe(*parsed));
  PromptHttpRequest out;
  if (auto p = parsed->find("prompt"); p != parsed->end()) {
    if (!p->is_string()) return std::unexpected("\"prompt\": expected a string, found " + strict_json::describe(*p));
    out.prompt = p->get<std::string>();
  }
  if (auto a = parsed->find("app"); a != parsed->end() && !a->is_null()) {
    if (!a->is_string()) return std::unexpected("\"app\": expected a string, found " + strict_json::describe(*a));
    out.app = a->get<std::string>();
  }
  return out;
}

// Any page can send these, so each kind goes out at most once a minute.
http::Response refuse(unsigned status, std::string_view code, std::string_view message, std::string_view outcome) {
  // Only the report is limited, separately for each outcome. The caller gets the full response
  // either way.
  if (refused_requests::report_due("external_agent_prompt", outcome)) report(outcome, status, std::nullopt);
  return error(status, code, message);
}

// The scheme must match exactly, including case and the one space: "Bearer abc" gives "abc",
// "bearer abc" gives nothing.
std::optional<std::string_view> bearer(const http::Request& request) {
  auto header = request.headers.get("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return std::nullopt;
  return header->substr(kScheme.size());
}

}  // namespace

http::Response error(unsigned status, std::string_view code, std::string_view message) {
  http::Response r;
  r.status = status;
  r.header("Content-Type", "application/json");
  r.body = platform::json::text(json{{"error", code}, {"message", message}});
  return r;
}

http::Response not_ready() { return error(503, "app_not_ready", "Quorrel is still starting."); }

void report(std::string_view outcome, unsigned status, std::optional<std::string_view> detail) {
  const logging::sentry_init::JsonMap context{
      {"route", "/v1/prompt"}, {"outcome", std::string(outcome)}, {"status", status}};
  // These three outcomes use the privacy-minimal capture; name, detail and context are the same on
  // both paths.
  const bool minimal =
      outcome == "invalid_token" || outcome == "feature_disabled" || outcome == "email_verification_required";
  if (minimal) {
    logging::sentry_init::capture_handled_warning_with_context_privacy_minimal("external_agent_prompt", outcome, detail,
                                                                               nullptr, &context);
  } else {
    logging::sentry_init::capture_handled_warning_with_context("external_agent_prompt", outcome, detail, nullptr,
                                                               &context);
  }
}

awaitable<http::Response> handle(http::Request& request, std::optional<std::string> token,
                                 std::shared_ptr<pc::PromptCoordinator> coordinator) {
  // No configured token means that the feature is off, so this comes before any look at the
  // caller's credentials.
  if (!token) {
    co_return refuse(403, "external_agents_disabled",
                     "Turn on external agents in Quorrel Settings to use this endpoint.", "feature_disabled");
  }
  // A missing header and a wrong token get the same answer. The body is read only after this
  // check, so a caller without the token cannot make the server take one in.
  if (!connection_token::verify(*token, bearer(request))) {
    co_return refuse(401, "invalid_token", "The connection token is missing or wrong. Copy it again from Settings.",
                     "invalid_token");
  }
  auto body = co_await http::read_body(request, kBodyLimit);
  if (!body) {
    co_return refuse(body.error().status == 413 ? 413 : 400, "prompt_too_large", "The prompt is larger than 64 KiB.",
                     "prompt_too_large");
  }
  auto parsed = parse_request(*body);
  if (!parsed) {
    co_return refuse(400, "invalid_json", "Could not read the request body: " + parsed.error(), "invalid_json");
  }
  // The trimmed text is also what the interface receives. A prompt of nothing but spaces ends up
  // empty and is refused.
  std::string prompt(utf8::trim(parsed->prompt));
  if (prompt.empty()) co_return refuse(400, "empty_prompt", "Describe what you want done.", "empty_prompt");
  // Comes after the input checks, so a faulty request gets its 4xx even while the app is starting.
  // This reply is not reported.
  if (!coordinator) co_return not_ready();

  // Two layers come back: the outer one says whether there was an answer at all, the inner one
  // which answer it was.
  auto outcome = co_await coordinator->begin(std::move(prompt), std::move(parsed->app), kAnswerWait);
  if (!outcome) {
    // Busy is known at once, without waiting; the 503 below comes only after the wait has run out.
    if (outcome.error() == pc::BeginError::busy) {
      co_return refuse(409, "turn_in_flight", "Quorrel is already working on a turn. Retry when it finishes.",
                       "turn_in_flight");
    }
    co_return refuse(503, "app_not_ready", "Quorrel is not open, or no chat is ready. Open the app and try again.",
                     "app_not_ready");
  }
  if (auto* accepted = std::get_if<pc::Accepted>(&*outcome)) {
    http::Response r;
    r.status = 202;
    r.header("Content-Type", "application/json");
    // `requestId` carries the turn id from the interface, not the id that `begin` made for
    // matching the answer.
    r.body = platform::json::text(
        json{{"requestId", accepted->turn_id}, {"status", "accepted"}, {"threadId", accepted->thread_id}});
    co_return r;
  }
  if (std::holds_alternative<pc::EmailVerificationRequired>(*outcome)) {
    co_return refuse(403, "email_verification_required",
                     "Quorrel is locked until you confirm your email. Open Quorrel and use the link we sent to your "
                     "inbox.",
                     "email_verification_required");
  }
  // `Rejected` is the only alternative left here; if `PromptOutcome` gains another one, `std::get`
  // throws for it. The interface's reason goes to the caller, while the report carries only the
  // fixed label.
  co_return refuse(409, "rejected", std::get<pc::Rejected>(*outcome).reason, "rejected_by_app");
}

}  // namespace app_lib::core::server::prompt_route
