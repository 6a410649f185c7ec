#include "vorn-credential/src/jwt.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/json/strict_json.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-credential/src/util.h"

namespace vorn_credential::jwt {

namespace {

using vorn_base::log::Level;

constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                          "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

std::expected<std::string, JwtError> base64url_decode(std::string_view part, std::string_view what) {
  std::string out(part.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), part.data(), part.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::unexpected(JwtError{fmt::format("invalid base64 in the token's {}", what)});
  }
  out.resize(len);
  return out;
}

JwtError type_error(std::string_view claim, std::string_view expected, const nlohmann::json& value) {
  return JwtError{fmt::format("claim `{}`: invalid type: {}, expected {}", claim,
                              platform::json::strict_json::describe(value), expected)};
}

// One text or a list of texts; a single string is a list of one.
std::expected<std::vector<std::string>, JwtError> text_list(std::string_view claim, const nlohmann::json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return std::unexpected(type_error(claim, "a string or a list of strings", value));
  std::vector<std::string> out;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::unexpected(type_error(claim, "a list of strings", entry));
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, JwtError> optional_text(const nlohmann::json& object,
                                                                  std::string_view claim) {
  auto it = object.find(claim);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(type_error(claim, "a string", *it));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, JwtError> required_text(const nlohmann::json& object, std::string_view claim) {
  auto it = object.find(claim);
  if (it == object.end()) return std::unexpected(JwtError{fmt::format("missing required claim `{}`", claim)});
  if (!it->is_string()) return std::unexpected(type_error(claim, "a string", *it));
  return it->get<std::string>();
}

std::expected<std::optional<std::vector<std::string>>, JwtError> optional_list(const nlohmann::json& object,
                                                                               std::string_view claim) {
  auto it = object.find(claim);
  if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  auto list = text_list(claim, *it);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

std::expected<Header, JwtError> read_header(std::string_view part) {
  auto text = base64url_decode(part, "header");
  if (!text) return std::unexpected(std::move(text.error()));
  static auto& kMembers = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      std::vector<std::string>{"typ", "alg", "cty", "jku", "jwk", "kid", "x5u", "x5c", "x5t", "x5t#S256"});
  auto json = platform::json::strict_json::parse_top_level_unique(*text, kMembers);
  if (!json) return std::unexpected(JwtError{"invalid token header: " + json.error()});
  if (!json->is_object()) return std::unexpected(JwtError{"invalid token header: not an object"});
  auto alg = required_text(*json, "alg");
  if (!alg) return std::unexpected(std::move(alg.error()));
  if (std::find(kAlgorithms.begin(), kAlgorithms.end(), *alg) == kAlgorithms.end())
    return std::unexpected(JwtError{fmt::format("unknown algorithm `{}`", *alg)});
  auto typ = optional_text(*json, "typ");
  if (!typ) return std::unexpected(std::move(typ.error()));
  return Header{.alg = std::move(*alg), .typ = std::move(*typ)};
}

std::expected<JWTUserInfo, JwtError> read_claims(std::string_view part) {
  auto text = base64url_decode(part, "claims");
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string ns = claims_namespace();
  const std::string ns_identity = ns.empty() ? std::string() : ns + "/claims/identity";
  const std::string ns_domains = ns.empty() ? std::string() : ns + "/claims/root_domains";
  std::vector<std::string> members = {
      "iss", "sub", "aud", "exp", "name", "preferred_username", "is_service_account", "identity", "root_domains"};
  if (!ns.empty()) {
    members.push_back(ns_identity);
    members.push_back(ns_domains);
  }
  auto json = platform::json::strict_json::parse_top_level_unique(*text, members);
  if (!json) return std::unexpected(JwtError{"invalid token claims: " + json.error()});
  if (!json->is_object()) return std::unexpected(JwtError{"invalid token claims: not an object"});
  const nlohmann::json& o = *json;

  JWTUserInfo info;
  auto exp = o.find("exp");
  if (exp == o.end()) return std::unexpected(JwtError{"missing required claim `exp`"});
  if (!exp->is_number_unsigned()) return std::unexpected(type_error("exp", "u64", *exp));
  info.exp = exp->get<uint64_t>();
  auto iss = required_text(o, "iss");
  if (!iss) return std::unexpected(std::move(iss.error()));
  info.iss = std::move(*iss);
  auto sub = required_text(o, "sub");
  if (!sub) return std::unexpected(std::move(sub.error()));
  info.sub = std::move(*sub);
  auto aud = o.find("aud");
  if (aud == o.end()) return std::unexpected(JwtError{"missing required claim `aud`"});
  auto audiences = text_list("aud", *aud);
  if (!audiences) return std::unexpected(std::move(audiences.error()));
  info.aud = std::move(*audiences);
  auto name = optional_text(o, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  info.name = std::move(*name);
  auto username = optional_text(o, "preferred_username");
  if (!username) return std::unexpected(std::move(username.error()));
  info.preferred_username = std::move(*username);
  if (auto it = o.find("is_service_account"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(type_error("is_service_account", "a boolean", *it));
    info.is_service_account = it->get<bool>();
  }
  if (auto it = o.find("identity"); it != o.end()) info.identity_claim = *it;
  auto domains = optional_list(o, "root_domains");
  if (!domains) return std::unexpected(std::move(domains.error()));
  info.root_domains = std::move(*domains);
  if (!ns.empty()) {
    if (auto it = o.find(ns_identity); it != o.end()) info.namespaced_identity_claim = *it;
    auto ns_list = optional_list(o, ns_domains);
    if (!ns_list) return std::unexpected(std::move(ns_list.error()));
    info.namespaced_root_domains = std::move(*ns_list);
  }
  return info;
}

bool is_domain_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A dotted name of ASCII letters, digits, "-" and "_", one leading dot allowed.
bool is_domain_candidate(std::string_view entry) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t dot = entry.find('.', start);
    std::string_view label = entry.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_domain_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string quoted_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + list[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::string claims_namespace() {
  auto value = vorn_base::env::var("VORN_CLAIMS_NAMESPACE");
  if (!value || value->empty()) return {};
  auto url = util::parse_url(*value);
  if (!url || url->scheme != "https" || url->host_kind == util::HostKind::None) return {};
  std::string_view origin = util::trim_trailing_slashes(*value);
  // An origin has nothing after its host and port.
  if (origin.substr(std::string_view("https://").size()).find('/') != std::string_view::npos) return {};
  return std::string(origin);
}

std::pair<std::string, std::optional<std::string>> JWTUserInfo::identity_source() const {
  auto from = [](std::string claim, const nlohmann::json& value) -> std::pair<std::string, std::optional<std::string>> {
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
      return {std::move(claim), value.get<std::string>()};
    return {std::move(claim), std::nullopt};
  };
  if (identity_claim) return from("identity", *identity_claim);
  if (namespaced_identity_claim) return from(claims_namespace() + "/claims/identity", *namespaced_identity_claim);
  if (sub.empty()) return {"sub", std::nullopt};
  return {"sub", sub};
}

std::vector<std::string> JWTUserInfo::acceptable_root_domains() const {
  std::vector<std::string> out;
  for (const auto* list : {&root_domains, &namespaced_root_domains}) {
    if (!*list) continue;
    for (const auto& entry : **list)
      if (!entry.empty()) out.push_back(entry);
  }
  if (!out.empty()) return out;
  for (const auto& entry : aud) {
    if (entry.find("://") != std::string::npos) {
      auto url = util::parse_url(entry);
      if (url && url->scheme == "https" && url->host_kind != util::HostKind::None) out.push_back(url->host);
    } else if (is_domain_candidate(entry)) {
      out.push_back(entry);
    }
  }
  return out;
}

std::expected<DecodedToken, JwtError> insecure_decode_token(std::string_view token) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::unexpected(JwtError{"InvalidToken"});
  size_t middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return std::unexpected(JwtError{"InvalidToken"});
  auto header = read_header(token.substr(0, middle));
  if (!header) return std::unexpected(std::move(header.error()));
  auto claims = read_claims(token.substr(middle + 1, last - middle - 1));
  if (!claims) return std::unexpected(std::move(claims.error()));
  return DecodedToken{.header = std::move(*header), .claims = std::move(*claims)};
}

std::optional<UserInfo> user_info_from_token(std::string token) {
  auto decoded = insecure_decode_token(token);
  if (!decoded) return std::nullopt;
  auto identity = decoded->claims.identity();
  if (!identity) return std::nullopt;
  const JWTUserInfo& c = decoded->claims;
  constexpr uint64_t kMaxSeconds = std::numeric_limits<uint64_t>::max() / 1000;
  return UserInfo{.identity = std::move(*identity),
                  .name = c.name.value_or(""),
                  .token = std::move(token),
                  .preferred_username = c.preferred_username.value_or(""),
                  // An expiry beyond what milliseconds can hold reads as the last instant.
                  .expires_at_ms = c.exp > kMaxSeconds ? std::numeric_limits<uint64_t>::max() : c.exp * 1000,
                  .is_service_account = c.is_service_account.value_or(false)};
}

bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& root_domains) {
  for (std::string_view root : root_domains) {
    if (!root.empty() && root.front() == '.') root.remove_prefix(1);
    if (domain == root) return true;
    if (domain.size() > root.size() && domain.ends_with(root) && domain[domain.size() - root.size() - 1] == '.')
      return true;
  }
  return false;
}

std::expected<void, JwtUsageError> verify_jwt_usage_for_remote(const JWTUserInfo& claims, std::string_view domain) {
  auto list = claims.acceptable_root_domains();
  if (list.empty()) {
    return std::unexpected(JwtUsageError::internal(
        "JWT names no domain it may be sent to: have the issuer add a 'root_domains' claim, or set the token audience "
        "to the deployment's https URL or domain"));
  }
  if (domain_in_root_domains(domain, list)) return {};
  VORN_LOG(Level::Detail, kTarget, "JWT acceptable domains '{}' does not contain '{}' - forbidding JWT leak",
           quoted_list(list), domain);
  return std::unexpected(JwtUsageError::internal(fmt::format("JWT does not specify remote domain '{}'", domain)));
}

}  // namespace vorn_credential::jwt
