// Reading identity JWTs without verifying them: a token is read only to learn
// whom it names, when it expires and to which domains it may be sent. The
// client never checks a signature or a time here; the server does.
//
//   auto info = vorn_credential::jwt::user_info_from_token(token);   // none: undecodable or no identity
//   auto decoded = vorn_credential::jwt::insecure_decode_token(token);
//   if (decoded) auto ok = verify_jwt_usage_for_remote(decoded->claims, "repo.example.org");
//
// The claims namespace (`VORN_CLAIMS_NAMESPACE`, an https origin) names the two
// deployment claims "<namespace>/claims/identity" and "<namespace>/claims/root_domains";
// unset, only the plain claims are read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn-error-set/src/set.h"

namespace vorn_credential::jwt {

inline constexpr std::string_view kTarget = "vorn_credential::jwt";

// Why a token could not be read; what the JWT reader reports.
struct JwtError {
  static constexpr std::string_view name = "JwtError";
  std::string message;
  void display(std::string& out) const { out += message; }
  void debug(std::string& out) const { out += "JwtError(\"" + message + "\")"; }
};

struct Header {
  std::string alg;
  std::optional<std::string> typ;
};

struct JWTUserInfo {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  uint64_t exp = 0;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  std::optional<bool> is_service_account;
  std::optional<nlohmann::json> identity_claim;  // "identity": present (any value, null included) or absent
  std::optional<nlohmann::json> namespaced_identity_claim;
  std::optional<std::vector<std::string>> root_domains;  // absent or null: none
  std::optional<std::vector<std::string>> namespaced_root_domains;

  // The claim the identity comes from and its text (none when that claim holds
  // no non-empty string).
  std::pair<std::string, std::optional<std::string>> identity_source() const;
  std::optional<std::string> identity() const { return identity_source().second; }
  // The domains the token may be sent to, possibly none.
  std::vector<std::string> acceptable_root_domains() const;
};

struct DecodedToken {
  Header header;
  JWTUserInfo claims;
};

struct UserInfo {
  std::string identity;  // never empty
  std::string name;
  std::string token;
  std::string preferred_username;
  uint64_t expires_at_ms = 0;
  bool is_service_account = false;
};

VORN_ERROR_SET(JwtUsageError);

// The namespace setting; empty when unset or not an https origin.
std::string claims_namespace();

[[nodiscard]] std::expected<DecodedToken, JwtError> insecure_decode_token(std::string_view token);
std::optional<UserInfo> user_info_from_token(std::string token);

// `domain` equals a root domain (one leading "." ignored) or lies below it;
// byte-exact, case-sensitive.
bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& root_domains);
[[nodiscard]] std::expected<void, JwtUsageError> verify_jwt_usage_for_remote(const JWTUserInfo& claims,
                                                                             std::string_view domain);

}  // namespace vorn_credential::jwt
