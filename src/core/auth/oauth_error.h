#pragma once
// The one error of every sign-in path (password, registration, reset, browser
// sign-in, refresh), with the text the web interface shows and the code under
// which a failure is counted.
//
//   OauthError e = OauthError::invalid_credentials();
//   e.to_string();              // "Wrong email or password"
//   e.report_code();            // none: an expected user error
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/auth/supabase_net.h"

namespace app_lib::core::auth::oauth {

// The secret vault's name in texts and codes.
inline constexpr std::string_view kVaultName = "Vault";

enum class OauthErrorKind : std::uint8_t {
  UnsupportedProvider,
  LoopbackBind,
  BrowserOpen,
  Timeout,
  Cancelled,
  InvalidCredentials,
  AuthConfigInvalid,
  EmailAlreadyRegistered,
  EmailRateLimited,
  WeakPassword,
  NoCode,
  TokenExchange,
  SupabaseFailure,
  SessionExpired,
  SecretStoreWrite,
  SessionChanged,
};

struct OauthError {
  OauthErrorKind kind;
  std::string detail;                                    // the kinds with a text
  std::uint64_t seconds = 0;                             // EmailRateLimited
  std::optional<supabase_net::SupabaseFailure> failure;  // SupabaseFailure

  static OauthError of(OauthErrorKind kind, std::string detail = {}) { return OauthError{kind, std::move(detail)}; }
  static OauthError rate_limited(std::uint64_t seconds) {
    return OauthError{OauthErrorKind::EmailRateLimited, {}, seconds, std::nullopt};
  }
  static OauthError supabase(supabase_net::SupabaseFailure f) {
    return OauthError{OauthErrorKind::SupabaseFailure, {}, 0, std::move(f)};
  }

  // The display text.
  std::string to_string() const;
  // The crash-report code; none for the kinds that are not counted.
  std::optional<std::string> report_code() const;
  // The network failure kind of a SupabaseFailure, when its record has one.
  std::optional<std::string> net_error_kind() const;
};

}  // namespace app_lib::core::auth::oauth
