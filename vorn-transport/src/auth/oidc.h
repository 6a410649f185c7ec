// What the OpenID Connect side sends to an identity provider: one shared HTTP
// client (5 s to connect, 10 s per request, same-origin redirects only, at
// most 10; bodies capped at 1,048,576 bytes), the form post every token
// request goes through, and the token endpoint's answers sorted into a typed
// success, the provider's OAuth error, or a failure.
//
//   auto answer = co_await request<TokenResponse>("token request", endpoint, {{"grant_type", "client_credentials"}});
//   if (answer && std::holds_alternative<TokenResponse>(*answer)) token = authentication_token(std::get<0>(*answer));
//
// Warnings go to the library log under "vorn_transport::auth::oidc" (and its
// ".token" child); no line carries a form value, so no token or secret is logged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/http_client.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::auth::oidc {

using traits::ProtocolError;

inline constexpr std::string_view kTarget = "vorn_transport::auth::oidc";
inline constexpr std::string_view kTokenTarget = "vorn_transport::auth::oidc::token";
inline constexpr size_t kBodyLimit = 1'048'576;
inline constexpr size_t kMaxRedirects = 10;

// A form's (name, value) pairs, sent in order.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// The answer to a form post, whatever its status.
struct FormResponse {
  uint16_t status = 0;
  std::string body;  // at most kBodyLimit bytes

  // The body as UTF-8 (invalid sequences replaced), shortened by body_excerpt.
  std::string body_text() const;
};

struct PostError {
  ProtocolError error;
  // False only when the request certainly never left this process.
  bool sent = false;
};

// The shared client, built on first use; the reason when it cannot be built
// (nothing is kept then, and the next call tries again).
std::expected<std::shared_ptr<platform::http::Client>, std::string> http_client();

// The text unchanged up to 512 characters; else its first 512 characters,
// "… (", its length in bytes and " bytes total)".
std::string body_excerpt(std::string_view text);

// https, or http to a loopback host when allowed; never with a user or password.
bool is_permitted_url(std::string_view url, bool allow_loopback_http);

// application/x-www-form-urlencoded: unreserved bytes as they are, a blank as
// "+", every other byte as %XX.
std::string form_encode(std::string_view text);
std::string encode_form(const FormFields& fields);

// The ASCII serialisation of an absolute URL's origin (scheme://host, then
// ":port" unless it is the scheme's default); empty when it does not parse.
std::string origin_of(std::string_view url);

boost::asio::awaitable<std::expected<FormResponse, PostError>> post_form(std::string label, std::string url,
                                                                         FormFields fields,
                                                                         std::optional<std::string> authorization);

// --- token endpoint documents --------------------------------------------------

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> refresh_token_expires_in;
  std::optional<uint64_t> refresh_expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
};

struct ErrorResponse {
  std::string error;
  std::optional<std::string> error_description;

  // "error: description", or the error alone when the description is empty.
  std::string describe() const;
};

struct AuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  uint64_t expires_in = 0;
  std::optional<uint64_t> interval;
};

struct ExchangeResponse {
  std::string access_token;
  std::optional<std::string> issued_token_type;
  std::string token_type;
};

// Strict readers: listed members at most once, optional members absent or
// null, integers unsigned 64-bit. The error is a short reader message.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);
std::expected<ErrorResponse, std::string> parse_error_response(std::string_view body);
std::expected<AuthorizationResponse, std::string> parse_authorization_response(std::string_view body);
std::expected<ExchangeResponse, std::string> parse_exchange_response(std::string_view body);

template <class T>
using Outcome = std::variant<T, ErrorResponse>;

// One form post whose 2xx answer is T and whose 4xx answer may be an OAuth
// error, run as its own task on the network runtime (aborted when the caller
// stops waiting). T is one of the four documents above.
template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, PostError>> request_once(std::string label, std::string endpoint,
                                                                          FormFields fields,
                                                                          std::optional<std::string> authorization);
template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, ProtocolError>> request_authorized(
    std::string label, std::string endpoint, FormFields fields, std::optional<std::string> authorization);
template <class T>
boost::asio::awaitable<std::expected<Outcome<T>, ProtocolError>> request(std::string label, std::string endpoint,
                                                                         FormFields fields);

// A token endpoint success as a login token: Bearer only, a JWT access token
// that names someone; the display name from the ID token first.
std::expected<traits::LoginToken, ProtocolError> authentication_token(const TokenResponse& response);

}  // namespace vorn_transport::auth::oidc
