/*
 * Posts JSON to the Supabase auth endpoints, retries failed sends within a time budget and
 * describes what went wrong. Each pass of the loop in supabase_post_json builds a request and
 * sends it; a failure is labelled by net_error_kind, then retryable and the remaining budget
 * decide on another pass. A reply with any HTTP status ends the loop as a value, and
 * status_failure is the separate step that turns such a reply into an error. The only state kept
 * between calls here is the head hook, guarded by its mutex.
 */
#include "src/core/auth/supabase_net.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <span>
#include <vector>
#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "platform/async/time.h"
#include "platform/http/status_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/auth/http_client.h"
#include "src/core/auth/test_hooks.h"
#include "src/core/log.h"
#include "src/core/reply_excerpt.h"

namespace app_lib::core::auth::supabase_net {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Entries in these lists must be lower case, because kind_from_message lowers the message but not
// the needles.
constexpr std::string_view kDns[] = {"dns error",
                                     "failed to lookup address",
                                     "no such host",
                                     "name or service not known",
                                     "nodename nor servname",
                                     "temporary failure in name resolution",
                                     "os error 11001"};
// The last entry is the beginning of a longer number, so it matches every code that starts with
// those digits.
constexpr std::string_view kTls[] = {"tls", "ssl", "handshake", "certificate", "schannel", "sec_e_", "os error -21468"};
constexpr std::string_view kReset[] = {"connection reset",
                                       "forcibly closed",
                                       "os error 10054",
                                       "os error 10053",
                                       "connection closed before message completed",
                                       "broken pipe"};
constexpr std::string_view kRefused[] = {"connection refused", "os error 10061"};

// Truncates to whole milliseconds: 1.9 ms counts as 1.
milliseconds elapsed_since(platform::async::TimePoint start) {
  return std::chrono::duration_cast<milliseconds>(platform::async::now() - start);
}

std::mutex g_head_hook_mu;
// guarded by g_head_hook_mu; set by tests
test_hooks::HeadHook& head_hook_slot() {
  // A local static is initialised once even when threads race, so setter and reader share one
  // object.
  static auto& value = *platform::lifetime::keep_until_exit<test_hooks::HeadHook>();
  return value;
}

// Hands out a copy, so the hook later runs without the mutex held and may itself call
// set_head_hook without deadlock.
test_hooks::HeadHook head_hook() {
  std::lock_guard lock(g_head_hook_mu);
  return head_hook_slot();
}

}  // namespace

void test_hooks::set_head_hook(HeadHook hook) {
  std::lock_guard lock(g_head_hook_mu);
  head_hook_slot() = std::move(hook);
}

std::string_view as_str(SupabaseEndpoint endpoint) {
  switch (endpoint) {
    case SupabaseEndpoint::signup: return "signup";
    case SupabaseEndpoint::refresh: return "refresh";
    case SupabaseEndpoint::password: return "password";
    case SupabaseEndpoint::recover: return "recover";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new endpoint is not handled above.
  return "signup";
}

// Differs from as_str for the password endpoint alone. Failure messages use this name, the log
// lines use as_str.
std::string_view status_name(SupabaseEndpoint endpoint) {
  return endpoint == SupabaseEndpoint::password ? "password grant" : as_str(endpoint);
}

std::string status_text(unsigned status) { return core::http::status_text(status); }

std::string body_excerpt(std::string_view body, std::initializer_list<std::string_view> secrets) {
  // The key every request carries is scrubbed as well.
  const std::string key = supabase_anon_key();
  // The vector holds views, so key has to stay alive until the excerpt is made.
  std::vector<std::string_view> all(secrets);
  all.push_back(key);
  return reply_excerpt::of(body, all);
}

SupabaseFailure status_failure(SupabaseEndpoint endpoint, std::uint32_t attempts, std::uint16_t status,
                               std::string_view body, std::initializer_list<std::string_view> secrets) {
  // A reply did arrive, so there is a status and no network error kind. quotes_reply records that
  // the message contains text from the server.
  return SupabaseFailure{
      .message = fmt::format("supabase {} returned {}: {}", status_name(endpoint), status_text(status),
                             body_excerpt(body, secrets)),
      .net_error_kind = std::nullopt,
      .http_status = status,
      .attempts = attempts,
      .endpoint = endpoint,
      .quotes_reply = true,
  };
}

// The lists are tried in order and the first hit wins, so the order is part of the result: "TLS
// handshake: connection reset" gives "tls", not "connect_reset". A message that matches nothing
// gives nullopt.
std::optional<std::string_view> kind_from_message(std::string_view message) {
  const std::string lower = platform::text::to_ascii_lower(message);
  auto hit = [&](std::span<const std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return lower.find(n) != std::string::npos; });
  };
  if (hit(kDns)) return "dns";
  if (hit(kTls)) return "tls";
  if (hit(kReset)) return "connect_reset";
  if (hit(kRefused)) return "connect_refused";
  return std::nullopt;
}

// The client tells us where a failure happened and the system's error number,
// so the kind is decided from those facts, not from curl's wording.
std::string net_error_kind(const http::Failure& failure) {
  // Checked first, so a timeout or reset during the body is still reported as "body".
  if (failure.while_reading_body) return "body";
  bool timed_out = failure.code == http::HttpError::Timeout;
  switch (failure.os_errno) {
    case ECONNREFUSED: return "connect_refused";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return "connect_reset";
    // Unlike the other errno values this one doesn't settle the kind: a resolve or TLS failure
    // that carries ETIMEDOUT is still "dns" or "tls".
    case ETIMEDOUT: timed_out = true; break;
    default: break;
  }
  if (failure.code == http::HttpError::Resolve) return "dns";
  if (failure.code == http::HttpError::Tls) return "tls";
  if (timed_out) return failure.while_connecting ? "connect_timeout" : "timeout";
  return failure.while_connecting ? "connect_other" : "other";
}

// The bound of randombytes_uniform is exclusive, so the added 1 makes the maximum reachable: a
// jitter_max of 250 gives 0 to 250 ms. sodium_init returns 1 when already initialised, so only a
// negative result counts as failure, and then the retry goes without jitter.
milliseconds jitter() {
  const auto max = auth_budgets().jitter_max.count();
  if (max <= 0 || sodium_init() < 0) return milliseconds(0);
  return milliseconds(randombytes_uniform(static_cast<std::uint32_t>(max) + 1));
}

// Attempts count from 1. A failure while connecting may be repeated even under
// connect_failures_only, since the request had not been sent yet; after that point the server may
// already have acted on it.
bool retryable(std::uint32_t attempt, const http::Failure& failure, bool connect_failures_only) {
  if (attempt >= kMaxAttempts) return false;
  if (failure.code == http::HttpError::InvalidRequest) return false;
  if (failure.while_connecting) return true;
  if (connect_failures_only) return false;
  return failure.code != http::HttpError::Shutdown && failure.code != http::HttpError::Internal;
}

// Parameters are taken by value because the coroutine frame must own them across its suspensions.
asio::awaitable<std::expected<SupabaseResponse, SupabaseFailure>> supabase_post_json(
    std::string url, std::string api_key, nlohmann::json body, SupabaseEndpoint endpoint, bool connect_failures_only) {
  auto client = supabase_auth_client();
  // One copy serves the whole call, so changing the budgets midway doesn't affect running retries.
  const AuthBudgets budgets = auth_budgets();
  const milliseconds budget = endpoint == SupabaseEndpoint::refresh ? budgets.refresh_budget : budgets.other_budget;
  const auto start = platform::async::now();
  const std::string payload = body.dump();
  std::uint32_t attempt = 1;
  for (;;) {
    // The budget covers all attempts together, so later ones get less: with a 10 s budget, 7 s
    // gone and a 5 s attempt limit, this attempt gets 3 s. The clamp keeps an overrun from going
    // negative.
    const milliseconds remaining = std::max(milliseconds(0), budget - elapsed_since(start));
    const milliseconds limit = std::min(remaining, budgets.attempt_limit);
    // Built anew on each pass because sending moves the request away.
    http::Request req{.method = "POST", .url = url, .body = payload};
    req.headers.push_back({"apikey", api_key});
    req.headers.push_back({"Content-Type", "application/json"});
    req.timeouts = http::Timeouts{.connect = std::min(limit, budgets.connect_limit),
                                  .headers = limit,
                                  .idle = limit,
                                  .total = std::max(limit, milliseconds(1))};
    if (auto hook = head_hook()) {
      req.on_head = [hook = std::move(hook)](const http::Response& head) {
        hook(head.status);
        return true;
      };
    }
    auto op = send_abandonable(client, std::move(req), http::BodyLimit::kept(kReplyBytes));
    http::Result sent = co_await std::move(op);
    if (sent) {
      co_return SupabaseResponse{static_cast<std::uint16_t>(sent->status), std::move(sent->body), attempt};
    }
    const http::Failure& failure = sent.error();
    const std::string kind = net_error_kind(failure);
    // Not retried: the server has already answered, so the request may have taken effect. The
    // status it sent is kept in the failure.
    if (failure.while_reading_body) {
      log::warn(kLogTarget, "[auth] supabase {} body read failed after HTTP {} (net_error_kind={}): {}",
                as_str(endpoint), status_text(static_cast<unsigned>(failure.status)), kind, failure.message);
      co_return std::unexpected(SupabaseFailure{.message = "read body: " + failure.message,
                                                .net_error_kind = kind,
                                                .http_status = static_cast<std::uint16_t>(failure.status),
                                                .attempts = attempt,
                                                .endpoint = endpoint});
    }
    std::optional<milliseconds> delay;
    // Attempt 1 uses the first delay and attempt 2 the second. Later attempts get none, which ends
    // the loop whatever retryable says.
    if (attempt <= 2) delay = budgets.retry_delays[attempt - 1] + jitter();
    // Retries only if the wait still leaves the reserve for the next attempt. With a 10 s budget,
    // 1 s delay and 2 s reserve, 6 s elapsed makes 9 s and retries, while 7.5 s makes 10.5 s and
    // gives up.
    if (retryable(attempt, failure, connect_failures_only) && delay &&
        elapsed_since(start) + *delay + budgets.retry_reserve <= budget) {
      log::warn(kLogTarget, "[auth] supabase {} attempt {}/{} failed (net_error_kind={}), retrying: {}",
                as_str(endpoint), attempt, kMaxAttempts, kind, failure.message);
      co_await platform::async::sleep(*delay);
      ++attempt;
      continue;
    }
    log::warn(kLogTarget, "[auth] supabase {} failed after {} attempt(s) (net_error_kind={}): {}", as_str(endpoint),
              attempt, kind, failure.message);
    co_return std::unexpected(SupabaseFailure{.message = "HTTP send: " + failure.message,
                                              .net_error_kind = kind,
                                              .http_status = std::nullopt,
                                              .attempts = attempt,
                                              .endpoint = endpoint});
  }
}

}  // namespace app_lib::core::auth::supabase_net
