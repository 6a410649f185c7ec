#pragma once
// The one error of every sign-in path (password, registration, reset, browser
// sign-in, refresh), with the text the web interface shows and the code under
// which a failure is counted.
//
//   OauthError e = OauthError::invalid_credentials();
//   e.to_string();              // "Wrong email or password"
//   e.report_code();            // none: an expected user error
//   e.report_text();            // for a log or a report: never a byte of a reply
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
  std::optional<std::uint16_t> http_status;              // the backend's error status, when it answered with one
  bool peer_text = false;                                // detail quotes a reply or a callback, not our own words

  static OauthError of(OauthErrorKind kind, std::string detail = {}) { return OauthError{kind, std::move(detail)}; }
  static OauthError rate_limited(std::uint64_t seconds) {
    return OauthError{OauthErrorKind::EmailRateLimited, {}, seconds, std::nullopt};
  }
  // A kind whose detail quotes what the backend answered or a callback carried.
  static OauthError from_peer(OauthErrorKind kind, std::string detail,
                              std::optional<std::uint16_t> status = std::nullopt) {
    return OauthError{kind, std::move(detail), 0, std::nullopt, status, /*peer_text=*/true};
  }
  static OauthError supabase(supabase_net::SupabaseFailure f) {
    return OauthError{OauthErrorKind::SupabaseFailure, {}, 0, std::move(f)};
  }

  // The display text (for the page that asked; an error reply shows only its
  // excerpt, see supabase_net::body_excerpt).
  std::string to_string() const;
  // The text a log line or a crash report carries: the outcome, the status
  // and the network failure kind; of the kinds whose text comes from the
  // backend's reply, nothing of that reply.
  std::string report_text() const;
  // The crash-report code; none for the kinds that are not counted.
  std::optional<std::string> report_code() const;
  // The network failure kind of a SupabaseFailure, when its record has one.
  std::optional<std::string> net_error_kind() const;
};

}  // namespace app_lib::core::auth::oauth
