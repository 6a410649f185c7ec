// URL and fingerprint helpers of the credential layer: the domain a token is
// sent to, read from a server's URL, and the short fingerprint of a token
// that stands for it in cache keys (a token itself never goes into a key or a log).
//
//   auto domain = vorn_credential::util::get_domain_or_empty("https://Auth.Example.org/x");  // "auth.example.org"
//   auto key_part = vorn_credential::util::token_fingerprint(token);                          // 16 hex digits
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_credential::util {

enum class HostKind { None, Domain, Ipv4, Ipv6 };

// A URL read for what the credential layer needs of it. Domain names are
// lower case and in their ASCII (punycode) form; an IPv6 host is written in
// square brackets.
struct ParsedUrl {
  std::string text;    // the URL as given
  std::string scheme;  // lower case
  HostKind host_kind = HostKind::None;
  std::string host;
  bool has_user = false;
  bool has_password = false;
};

// Fails with a short reason for text that is no absolute URL or whose host
// cannot be put into ASCII form.
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// A URL as the WHATWG URL Standard serialises it: scheme and (for the
// special schemes) host in lower case, a special scheme's default port left
// out, an empty special path written "/". Opaque hosts of other schemes keep
// their spelling.
struct WhatwgUrl {
  std::string text;              // the serialisation
  std::string scheme;            // lower case
  std::string host;              // as serialised; empty when the URL has none
  std::optional<uint16_t> port;  // an explicit, non-default port
};

// Fails with a short reason for text that is no absolute URL, a port over
// 65535, or a host that cannot be put into ASCII form.
[[nodiscard]] std::expected<WhatwgUrl, std::string> whatwg_url(std::string_view text);
// The port given, else the scheme's default (443 for https, 80 for http), else none.
std::optional<uint16_t> known_port(const WhatwgUrl& url);

// The domain of the URL, else its host text, else the whole URL text.
std::string domain_from_url_or_url(const ParsedUrl& url);
[[nodiscard]] std::expected<std::string, std::string> domain_from_url_str_or_url(std::string_view text);
// As above; a text that is no URL gives the empty text (covered by no root domain).
std::string get_domain_or_empty(std::string_view text);

// The first 8 bytes of the token's SHA-256, as 16 lower-case hex digits.
std::string token_fingerprint(std::string_view token);

// `text` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace vorn_credential::util
