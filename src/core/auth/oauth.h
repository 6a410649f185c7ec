#pragma once
// Signing in to the account backend: the token reply, the build's account
// configuration check, the cancel slot that every interactive sign-in shares,
// storing a new session, the browser sign-in (PKCE with a loopback callback),
// the password flow bodies and the one-at-a-time session refresh.
//
//   auto tokens = co_await oauth::signin_with_password(email, password);
//   if (tokens) co_await ... oauth::persist_tokens(store, *tokens);
//   auto r = co_await oauth::refresh_access_token(store);   // one exchange for a burst
//
// Locks: the cancel slot's mutex and the callback sender's mutex are held only
// for a swap; REFRESH_FLIGHT (an async mutex) is held across the exchange.
// None is taken while holding another.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "platform/desktop/app.h"
#include "src/core/auth/oauth_error.h"
#include "src/secret_store.h"

namespace app_lib::core::auth::oauth {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::oauth";

// --- Token reply ---------------------------------------------------------------------

// The backend's token reply; tokens are wiped when the record goes.
struct SupabaseTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;

  SupabaseTokenResponse() = default;
  SupabaseTokenResponse(SupabaseTokenResponse&&) noexcept = default;
  SupabaseTokenResponse& operator=(SupabaseTokenResponse&&) noexcept = default;
  SupabaseTokenResponse(const SupabaseTokenResponse&) = default;
  ~SupabaseTokenResponse();
};

// Reads a reply body; the error is the JSON reader's message, never the body.
[[nodiscard]] std::expected<SupabaseTokenResponse, std::string> parse_token_response(std::string_view body);

// AuthConfigInvalid for a 401 or 403 whose body names the API key.
std::optional<OauthError> check_auth_config_response(unsigned status, std::string_view body);

// --- Configuration status ------------------------------------------------------------

enum class SupabaseConfigStatus { ok, missing_or_placeholder, project_mismatch };
std::string_view json_name(SupabaseConfigStatus status);
// The status of a key for a base URL and hosting suffix (no caching).
SupabaseConfigStatus config_status_of(std::string_view anon_key, std::string_view url, std::string_view host_suffix);
// The status of this process's settings, computed once.
SupabaseConfigStatus supabase_config_status();
// The start-up check: logs and reports a status other than ok.
void check_config_at_startup();

// --- Cancel slot ---------------------------------------------------------------------

// The newest interactive sign-in's wake-up handle; "cancel_oauth_flow" wakes it.
class OauthCancel {
 public:
  using Handle = std::shared_ptr<platform::async::CancellationToken>;
  // Installs a new handle (an older one can no longer be cancelled).
  Handle register_flow();
  // Takes the handle out and wakes it; nothing when the slot is empty.
  void cancel();
  // Empties the slot only while it still holds `mine`.
  void release(const Handle& mine);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  Handle slot_;
};

// Empties the slot when the sign-in ends, unless a newer one took it over.
class CancelGuard {
 public:
  CancelGuard(OauthCancel& cancel, OauthCancel::Handle handle) : cancel_(cancel), handle_(std::move(handle)) {}
  ~CancelGuard() { cancel_.release(handle_); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  OauthCancel& cancel_;
  OauthCancel::Handle handle_;
};

// --- Storing a session ---------------------------------------------------------------

// Hands a newly stored access token to the install–account link.
void announce_access_token(std::string_view access_token);
// Tells the install–account link that the session ended.
void announce_signed_out();

[[nodiscard]] std::expected<void, OauthError> persist_tokens(secret_store::SecretStore& store,
                                                             const SupabaseTokenResponse& tokens);

// --- Browser sign-in -----------------------------------------------------------------

struct Pkce {
  std::string verifier;   // 43 base64url characters of 32 random bytes
  std::string challenge;  // base64url SHA-256 of the verifier text
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
std::string authorize_url(std::string_view base, std::string_view provider, std::string_view redirect,
                          std::string_view challenge);

// Opens a URL in the system browser.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct OauthFlowContext {
  std::shared_ptr<secret_store::SecretStore> store;
  OauthCancel* cancel = nullptr;
  BrowserOpener open_browser;
};

boost::asio::awaitable<std::expected<void, OauthError>> run_oauth_flow(std::string provider, OauthFlowContext ctx);

boost::asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> exchange_code_for_token(std::string code,
                                                                                                 std::string verifier);

// --- Password flows ------------------------------------------------------------------

boost::asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> signin_with_password(std::string email,
                                                                                              std::string password);
boost::asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> exchange_signup_for_token(
    std::string email, std::string password);
boost::asio::awaitable<std::expected<void, OauthError>> request_password_reset(std::string email);

// The seconds of a 429 "over_email_send_rate_limit" body, 1 to 300; none for
// any other body.
std::optional<std::uint64_t> rate_limit_seconds(std::string_view body);

// --- Refresh -------------------------------------------------------------------------

// The stored refresh token, untrimmed.
[[nodiscard]] std::expected<std::string, OauthError> stored_refresh_token(const secret_store::SecretStore& store);

boost::asio::awaitable<std::expected<SupabaseTokenResponse, OauthError>> exchange_refresh_for_access(
    std::string base_url, std::string anon_key, std::string refresh_token);
boost::asio::awaitable<std::expected<std::string, OauthError>> access_token_for_sign_out(std::string base_url,
                                                                                         std::string anon_key,
                                                                                         std::string refresh_token);

// Whether a 400/401/403/404 body says the backend refused the refresh token.
bool is_refresh_refusal(unsigned status, std::string_view body);

// One exchange at a time in the process; callers that waited while another
// refreshed answer success without a request.
boost::asio::awaitable<std::expected<void, OauthError>> refresh_access_token(
    std::shared_ptr<secret_store::SecretStore> store);

}  // namespace app_lib::core::auth::oauth
