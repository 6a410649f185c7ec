#include "src/core/auth/oauth_error.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"

namespace app_lib::core::auth::oauth {

std::string OauthError::to_string() const {
  switch (kind) {
    case OauthErrorKind::UnsupportedProvider: return "Unsupported provider: " + detail;
    case OauthErrorKind::LoopbackBind: return "Failed to bind loopback listener: " + detail;
    case OauthErrorKind::BrowserOpen: return "Failed to open browser: " + detail;
    case OauthErrorKind::Timeout: return "OAuth flow timed out after 5 minutes";
    case OauthErrorKind::Cancelled: return "Sign-in cancelled";
    case OauthErrorKind::InvalidCredentials: return "Wrong email or password";
    case OauthErrorKind::AuthConfigInvalid:
      return "auth_config_invalid: This build's account configuration is invalid. Your password was not checked.";
    case OauthErrorKind::EmailAlreadyRegistered: return "This email is already registered. Sign in instead.";
    case OauthErrorKind::EmailRateLimited: return fmt::format("Email rate limited; retry in {}s", seconds);
    case OauthErrorKind::WeakPassword: return "Password is too weak: " + detail;
    case OauthErrorKind::NoCode: return "Supabase returned no auth code";
    case OauthErrorKind::TokenExchange: return "Token exchange failed: " + detail;
    case OauthErrorKind::SupabaseFailure: return "Token exchange failed: " + (failure ? failure->message : detail);
    case OauthErrorKind::SessionExpired: return "Session expired: " + detail;
    case OauthErrorKind::SecretStoreWrite: return fmt::format("{} write failed: {}", kVaultName, detail);
    case OauthErrorKind::SessionChanged: return "The session changed while it was being refreshed";
  }
  return detail;
}

std::string OauthError::report_text() const {
  if (kind == OauthErrorKind::SupabaseFailure && failure && failure->quotes_reply) {
    std::string text = fmt::format("supabase {} failed", supabase_net::as_str(failure->endpoint));
    if (failure->http_status) text += fmt::format(" with HTTP {}", supabase_net::status_text(*failure->http_status));
    if (failure->net_error_kind) text += fmt::format(" (net_error_kind={})", *failure->net_error_kind);
    return text;
  }
  if (!peer_text) return to_string();
  std::string_view what = "Sign-in failed";
  switch (kind) {
    case OauthErrorKind::TokenExchange: what = "Token exchange failed"; break;
    case OauthErrorKind::WeakPassword: what = "Password is too weak"; break;
    case OauthErrorKind::SessionExpired: what = "Session expired"; break;
    default: break;
  }
  if (http_status) return fmt::format("{} with HTTP {}", what, supabase_net::status_text(*http_status));
  return std::string(what);
}

std::optional<std::string> OauthError::report_code() const {
  switch (kind) {
    case OauthErrorKind::UnsupportedProvider: return "unsupported_provider";
    case OauthErrorKind::LoopbackBind: return "loopback_bind";
    case OauthErrorKind::BrowserOpen: return "browser_open";
    case OauthErrorKind::AuthConfigInvalid: return "auth_config_invalid";
    case OauthErrorKind::NoCode: return "no_code";
    case OauthErrorKind::TokenExchange:
    case OauthErrorKind::SupabaseFailure: return "token_exchange";
    case OauthErrorKind::SecretStoreWrite: return platform::text::to_ascii_lower(kVaultName);
    default: return std::nullopt;
  }
}

std::optional<std::string> OauthError::net_error_kind() const {
  if (kind != OauthErrorKind::SupabaseFailure || !failure) return std::nullopt;
  return failure->net_error_kind;
}

}  // namespace app_lib::core::auth::oauth
