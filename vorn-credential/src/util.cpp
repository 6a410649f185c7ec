/*
 * Turns URL text into parts and normalised forms, and hashes tokens into short hex strings.
 * parse_url does the basic reading and puts the host into one spelling; whatwg_url starts from
 * that result and reads the text again for the pieces ParsedUrl does not hold, while the domain
 * functions need only parse_url. Failures travel up as short strings in std::expected, until
 * get_domain_or_empty turns them into empty text. No state is kept between calls.
 */
#include "vorn-credential/src/util.h"

#include <idn2.h>
#include <openssl/evp.h>

#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace vorn_credential::util {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

void lower_ascii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  // Boost.URL reads RFC 3986, which allows only ASCII; a browser's URL reader
  // takes UTF-8 as it is. Percent-encoding the other bytes keeps their meaning.
  std::string ascii;
  // For example, "é" (bytes C3 A9) becomes "%C3%A9"; host_name() below decodes it again before the
  // IDN step.
  for (unsigned char c : text) ascii += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  auto parsed = boost::urls::parse_absolute_uri(ascii);
  if (!parsed) return std::unexpected(parsed.error().message());
  ParsedUrl url;
  url.text = std::string(text);
  url.scheme = std::string(parsed->scheme());
  lower_ascii(url.scheme);
  url.has_user = parsed->has_userinfo() && !parsed->encoded_user().empty();
  url.has_password = parsed->has_password() && !parsed->encoded_password().empty();
  // Without an authority, as in "mailto:a@b", host_kind stays None and host stays empty, which is
  // a success and not an error.
  if (!parsed->has_authority()) return url;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      url.host_kind = HostKind::Ipv4;
      url.host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      url.host_kind = HostKind::Ipv6;
      url.host = "[" + parsed->host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::name: {
      std::string name = parsed->host_name();  // percent-decoded
      if (name.empty()) break;
      if (!is_ascii(name)) {
        char* ascii = nullptr;
        // libidn2 allocates the result, so it is copied into name and then released with
        // idn2_free.
        int rc = idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK)
          return std::unexpected(fmt::format("invalid international domain name: {}", idn2_strerror(rc)));
        name = ascii;
        idn2_free(ascii);
      }
      // Needed for names that were ASCII from the start, since they skip the IDN conversion.
      lower_ascii(name);
      url.host_kind = HostKind::Domain;
      url.host = std::move(name);
      break;
    }
    default: return std::unexpected("unsupported host");
  }
  return url;
}

namespace {

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port, so it has to be named separately.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

}  // namespace

std::expected<WhatwgUrl, std::string> whatwg_url(std::string_view text) {
  // Runs first for its normalised scheme and host, and so that its errors are reported before any
  // output is built.
  auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::string ascii;
  for (unsigned char c : text) ascii += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  // uri is a view into ascii, so ascii must stay alive and unchanged until the last piece is
  // copied out.
  auto uri = boost::urls::parse_absolute_uri(ascii);
  if (!uri) return std::unexpected(uri.error().message());
  WhatwgUrl url;
  url.scheme = parsed->scheme;
  const bool special = is_special(url.scheme);
  std::string out = url.scheme + ":";
  if (uri->has_authority()) {
    out += "//";
    if (uri->has_userinfo() && !uri->encoded_userinfo().empty()) {
      out += std::string(uri->encoded_user());
      if (uri->has_password() && !uri->encoded_password().empty()) out += ":" + std::string(uri->encoded_password());
      out += "@";
    }
    url.host = special ? parsed->host : std::string(uri->encoded_host());
    if (special && url.host.empty() && url.scheme != "file") return std::unexpected("the URL names no host");
    out += url.host;
    // The port as written after the host; Boost.URL reads some malformed
    // ports as part of the host or the path, so read it from the authority.
    std::string_view authority = uri->encoded_authority();
    // User info may hold a ":" of its own, so it is cut off before the port is looked for.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    // The colons inside "[::1]" come before the bracket and start no port; in "[::1]:8080" the
    // last colon comes after it and does.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      const std::string_view port_text = authority.substr(colon + 1);
      unsigned long value = 0;
      for (char c : port_text) {
        if (c < '0' || c > '9') return std::unexpected("invalid port");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so value cannot overflow however long the digit run is.
        if (value > 65535) return std::unexpected("port out of range");
      }
      if (!port_text.empty() && default_port(url.scheme) != value) url.port = static_cast<uint16_t>(value);
    }
    // Boost.URL reads "host:x" as an empty port followed by the path "x".
    if (!uri->encoded_path().empty() && !uri->encoded_path().starts_with("/")) return std::unexpected("invalid port");
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  std::string path(uri->encoded_path());
  if (special && path.empty()) path = "/";
  out += path;
  if (uri->has_query()) out += "?" + std::string(uri->encoded_query());
  if (uri->has_fragment()) out += "#" + std::string(uri->encoded_fragment());
  url.text = std::move(out);
  return url;
}

std::optional<uint16_t> known_port(const WhatwgUrl& url) {
  if (url.port) return url.port;
  return default_port(url.scheme);
}

std::string domain_from_url_or_url(const ParsedUrl& url) {
  // None covers both a URL without an authority and one with an empty host, so the result may be a
  // whole URL and not a domain.
  if (url.host_kind == HostKind::None) return url.text;
  return url.host;
}

std::expected<std::string, std::string> domain_from_url_str_or_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(std::move(url.error()));
  return domain_from_url_or_url(*url);
}

std::string get_domain_or_empty(std::string_view text) {
  auto domain = domain_from_url_str_or_url(text);
  return domain ? std::move(*domain) : std::string();
}

std::string token_fingerprint(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(16);
  // Only 8 of the 32 digest bytes are used, two hex digits each, which fills the 16 characters
  // reserved.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[static_cast<size_t>(i)]);
  return out;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // The result points into the caller's characters and must not outlive them; "a//" gives "a", and
  // "///" gives an empty view.
  return text;
}

}  // namespace vorn_credential::util
