#pragma once
// Posting JSON to the account backend with bounded retries, and the small
// vocabulary of network failure kinds that travels up to the sign-in flows
// and their reports.
//
//   auto r = co_await supabase_net::supabase_post_json(url, key, body, SupabaseEndpoint::password, true);
//   if (!r) ... r.error().net_error_kind  // "connect_refused", "timeout", ...
//
// Error statuses (4xx, 5xx) are answers, never retried. Transport failures
// are retried at most twice, after 500 ms and 1,500 ms (plus jitter), and only
// while the call's budget still leaves a retry its reserve.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/http/http_client.h"

namespace app_lib::core::auth::supabase_net {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::supabase_net";
inline constexpr std::uint32_t kMaxAttempts = 3;

enum class SupabaseEndpoint : std::uint8_t { signup = 0, refresh = 1, password = 2, recover = 3 };

// Its name in logs and reports: "signup", "refresh", "password", "recover".
std::string_view as_str(SupabaseEndpoint endpoint);
// Its name in status-failure messages ("password grant" for password).
std::string_view status_name(SupabaseEndpoint endpoint);

// Why a call to the backend did not give a usable answer.
struct SupabaseFailure {
  std::string message;
  std::optional<std::string> net_error_kind;
  std::optional<std::uint16_t> http_status;
  std::uint32_t attempts = 1;
  SupabaseEndpoint endpoint = SupabaseEndpoint::signup;
  bool quotes_reply = false;  // the message holds an excerpt of the backend's error reply
};

struct SupabaseResponse {
  std::uint16_t status = 0;
  std::string body;
  std::uint32_t attempts = 1;
};

// A reply of the account backend holds two tokens and the user's record, a
// few kilobytes; the reading stops past this many bytes.
inline constexpr std::size_t kReplyBytes = 1024 * 1024;
// The head of an error reply, for a failure text (`reply_excerpt::of`): every
// one of `secrets` (the code, verifier, password or token the request carried,
// which a backend may echo) and the backend key are replaced by "[redacted]".
std::string body_excerpt(std::string_view body, std::initializer_list<std::string_view> secrets = {});

// "supabase <name> returned <status> <reason>: <excerpt>", no kind, the status.
SupabaseFailure status_failure(SupabaseEndpoint endpoint, std::uint32_t attempts, std::uint16_t status,
                               std::string_view body, std::initializer_list<std::string_view> secrets = {});

// The status with its reason phrase: "500 Internal Server Error".
std::string status_text(unsigned status);

// The kind of a transport failure: "body", "dns", "tls", "connect_reset",
// "connect_refused", "connect_timeout", "timeout", "connect_other", "other".
std::string net_error_kind(const http::Failure& failure);

// The kind named by the first needle list with a hit in `message`.
std::optional<std::string_view> kind_from_message(std::string_view message);

// A random extra delay from 0 to the budgets' jitter maximum.
std::chrono::milliseconds jitter();

// Whether a transport failure may be tried again (attempt number, the
// failure, connection failures only).
bool retryable(std::uint32_t attempt, const http::Failure& failure, bool connect_failures_only);

boost::asio::awaitable<std::expected<SupabaseResponse, SupabaseFailure>> supabase_post_json(
    std::string url, std::string api_key, nlohmann::json body, SupabaseEndpoint endpoint, bool connect_failures_only);

}  // namespace app_lib::core::auth::supabase_net
