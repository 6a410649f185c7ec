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
  for (unsigned char c : text) ascii += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  auto parsed = boost::urls::parse_absolute_uri(ascii);
  if (!parsed) return std::unexpected(parsed.error().message());
  ParsedUrl url;
  url.text = std::string(text);
  url.scheme = std::string(parsed->scheme());
  lower_ascii(url.scheme);
  url.has_user = parsed->has_userinfo() && !parsed->encoded_user().empty();
  url.has_password = parsed->has_password() && !parsed->encoded_password().empty();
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
        int rc = idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK)
          return std::unexpected(fmt::format("invalid international domain name: {}", idn2_strerror(rc)));
        name = ascii;
        idn2_free(ascii);
      }
      lower_ascii(name);
      url.host_kind = HostKind::Domain;
      url.host = std::move(name);
      break;
    }
    default: return std::unexpected("unsupported host");
  }
  return url;
}

std::string domain_from_url_or_url(const ParsedUrl& url) {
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
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[static_cast<size_t>(i)]);
  return out;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace vorn_credential::util
