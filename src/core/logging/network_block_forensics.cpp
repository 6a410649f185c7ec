/*
 * Probes a host through two HTTP stacks and the resolver and turns what comes back into plain
 * values for a report. Both HTTP probes end in observation_from, which filters the headers and
 * derives the title, the edge flag and the timing; a probe that got no response ends in
 * HttpObservation::failed instead. The built-in stack also hands back the certificate as DER, the
 * form TlsObservation::from_der takes to classify an issuer by name. Name lookups block, so they
 * run on the blocking pool while the coroutine waits with a time limit. Nothing here is kept
 * between calls.
 */
#include "src/core/logging/network_block_forensics.h"

#include <netdb.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/text/ascii.h"
#include "src/core/http/http_client.h"
#include "src/core/logging/connectivity_probe.h"
#include "src/core/logging/network_block_forensics_internal.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::network_block_forensics {
namespace {

namespace pa = platform::async;
using sv = std::string_view;

// Entries must be lower case, because filter_headers lower-cases a name before it looks here.
constexpr std::array<sv, 2> kDroppedHeaders = {"set-cookie", "cookie"};
// Lower-case substrings searched in the lower-cased issuer text. A named issuer that matches none
// of them counts as intercepted, so a change of certificate authority needs a new entry here.
constexpr std::array<sv, 3> kPublicIssuerMarkers = {"let's encrypt", "zerossl", "google trust services"};

// The first `n` characters (not bytes) of valid UTF-8.
std::string prefix_chars(sv text, std::size_t n) {
  // Moves one whole code point per round, so the cut cannot split a multi-byte sequence: "éab"
  // with n = 2 stops at byte 3 and gives "éa".
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8::next(text, pos);
  return std::string(text.substr(0, pos));
}

// Two digits per byte, high half first: 0x3C gives indexes 3 and 12, so "3c".
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// Failure is returned as text too, so a certificate with a broken date still fills its date
// fields.
std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "Invalid date: time is not a valid ASN.1 time";
  static constexpr std::array<sv, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900, so 125 stands for 2025.
  const int year = tm.tm_year + 1900;
  // The month check also guards the index into kMonths below.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || year < 0 || year > 9999) return "Invalid date: year out of range";
  // The day is padded with a space, not a zero, so day 5 prints as "Mar  5". The offset can be
  // fixed text because ASN1_TIME_to_tm yields GMT.
  return fmt::format("{} {:>2} {:02}:{:02}:{:02} {:04} +00:00", kMonths[static_cast<std::size_t>(tm.tm_mon)],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year);
}

std::string certificate_parse_error_text() {
  // Takes the oldest entry of this thread's OpenSSL error queue, so it has to run right after the
  // failed call.
  unsigned long code = ERR_get_error();
  std::string text = "unparseable certificate";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // Drops the remaining entries, which a later OpenSSL failure on this thread would otherwise
  // report as its own.
  ERR_clear_error();
  return text;
}

// An empty optional leaves the key out altogether instead of writing null.
template <typename T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Clamps before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464.
std::uint16_t status_of(long status) { return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)); }

// The name comparison is exact, so the list must already be lower-cased by filter_headers. The
// result is a view into that list and lives no longer than it.
std::optional<sv> first_header(const HeaderList& headers, sv lower_name) {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return sv(v);
  }
  return std::nullopt;
}

// Steps shared by both stacks once a response arrived.
HttpObservation observation_from(pa::TimePoint start, std::uint16_t status, std::string version,
                                 std::string remote_addr, const HeaderList& raw_headers, std::string_view body,
                                 std::optional<std::string> body_error, bool keep_body) {
  HttpObservation o;
  o.status = status;
  if (!version.empty()) o.version = std::move(version);
  if (!remote_addr.empty()) o.remote_addr = std::move(remote_addr);
  // Has to come before the "via" lookup below, which relies on lower-cased names.
  o.headers = filter_headers(raw_headers);
  // Status and headers stay set beside this error: a response did arrive, but its body could not
  // be read to the end.
  if (body_error) o.error = "body read failed: " + *body_error;
  // The cut is made in bytes before decoding, so a character split at byte 4096 is decoded as
  // invalid input, not dropped with the rest of the text.
  std::string text = utf8::lossy(body.substr(0, std::min(body.size(), kBodyLimit)));
  o.our_edge = via_is_our_edge(first_header(o.headers, "via"));
  o.elapsed_ms = elapsed_ms(start);
  // The title must be taken before the text is moved into the body on the next line. It is found
  // only when its closing tag lies within the first kBodyLimit bytes.
  o.title = extract_title(text);
  if (keep_body) o.body = std::move(text);
  return o;
}

}  // namespace

// --- Observations ----------------------------------------------------------------------
HttpObservation HttpObservation::failed(pa::TimePoint start, std::string error) {
  // Leaves status empty, which status_tag later prints as "failed".
  HttpObservation o;
  o.error = std::move(error);
  // Needs the namespace in front: inside this member function the bare name would find the data
  // member elapsed_ms.
  o.elapsed_ms = network_block_forensics::elapsed_ms(start);
  return o;
}

std::string HttpObservation::status_tag(std::optional<std::uint16_t> status) {
  return status ? std::to_string(*status) : std::string("failed");
}

// The ordered object keeps keys in the order of insertion. elapsed_ms and our_edge are written
// without condition, the others just when they hold a value.
nlohmann::ordered_json to_json(const HttpObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_optional(j, "status", o.status);
  put_optional(j, "version", o.version);
  put_optional(j, "remote_addr", o.remote_addr);
  j["elapsed_ms"] = o.elapsed_ms;
  put_optional(j, "title", o.title);
  j["our_edge"] = o.our_edge;
  put_optional(j, "error", o.error);
  return j;
}

// There is no default label, so a compiler can warn when a new enumerator lacks a case. The return
// after the switch covers values outside the enumeration.
std::string_view as_str(DnsClass c) {
  switch (c) {
    case DnsClass::public_: return "public";
    case DnsClass::sinkhole: return "sinkhole";
    case DnsClass::failed: return "failed";
    case DnsClass::literal: return "literal";
  }
  return "failed";
}

// "ips" is written even when empty, as it is for failed lookups and literal hosts.
nlohmann::ordered_json to_json(const DnsObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["class"] = as_str(o.class_);
  j["ips"] = o.ips;
  put_optional(j, "error", o.error);
  return j;
}

std::string_view as_str(TlsIssuerClass c) {
  switch (c) {
    case TlsIssuerClass::public_expected: return "public_expected";
    case TlsIssuerClass::intercepted: return "intercepted";
    case TlsIssuerClass::unavailable: return "unavailable";
  }
  return "unavailable";
}

nlohmann::ordered_json to_json(const TlsObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["class"] = as_str(o.class_);
  if (o.source) j["source"] = *o.source;
  put_optional(j, "issuer_org", o.issuer_org);
  put_optional(j, "issuer_cn", o.issuer_cn);
  put_optional(j, "subject_cn", o.subject_cn);
  put_optional(j, "not_before", o.not_before);
  put_optional(j, "not_after", o.not_after);
  put_optional(j, "sha256", o.sha256);
  put_optional(j, "error", o.error);
  return j;
}

TlsObservation TlsObservation::from_der(std::span<const std::uint8_t> der, std::string_view source) {
  TlsObservation o;
  // The member is a string_view, so it is pointed at a literal and not at the argument, whose text
  // may be gone sooner. Input other than "verified" is recorded as "unverified_probe".
  o.source = source == "verified" ? sv("verified") : sv("unverified_probe");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashed from the raw bytes before parsing, so the fingerprint is there even when the
  // certificate cannot be parsed.
  SHA256(der.data(), der.size(), digest);
  o.sha256 = hex(digest, sizeof digest);
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    // The class keeps its default, unavailable, on this path.
    o.error = "certificate parse failed: " + certificate_parse_error_text();
    return o;
  }
  // The name and time pointers read here belong to cert. Their contents are copied into strings,
  // so X509_free has to stay below the last of these lines.
  o.issuer_org = first_attribute(X509_get_issuer_name(cert), NID_organizationName);
  o.issuer_cn = first_attribute(X509_get_issuer_name(cert), NID_commonName);
  o.subject_cn = first_attribute(X509_get_subject_name(cert), NID_commonName);
  o.not_before = time_text(X509_get0_notBefore(cert));
  o.not_after = time_text(X509_get0_notAfter(cert));
  X509_free(cert);
  // Without an issuer name there is nothing to compare, so the result is unavailable and not
  // intercepted.
  if (!o.issuer_org && !o.issuer_cn) {
    o.class_ = TlsIssuerClass::unavailable;
    return o;
  }
  // Joining both names lets one search cover either: organization "Let's Encrypt" with common name
  // "R3" becomes "let's encrypt r3", which holds the first marker.
  std::string issuer = utf8::to_lower(o.issuer_org.value_or("") + " " + o.issuer_cn.value_or(""));
  // A named issuer starts as intercepted and a single matching marker turns it into
  // public_expected.
  o.class_ = TlsIssuerClass::intercepted;
  for (sv marker : kPublicIssuerMarkers) {
    if (issuer.find(marker) != std::string::npos) o.class_ = TlsIssuerClass::public_expected;
  }
  return o;
}

// --- Classification helpers ---------------------------------------------------------------
HeaderList filter_headers(const HeaderList& raw) {
  // Repeated headers stay separate entries, in the order received.
  HeaderList out;
  out.reserve(raw.size());
  for (const auto& [name, value] : raw) {
    std::string lower = platform::text::to_ascii_lower(name);
    if (std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), lower) != kDroppedHeaders.end()) {
      // The name is kept with a placeholder, so the report still shows that a cookie was present
      // without its value.
      out.emplace_back(std::move(lower), "[dropped]");
    } else {
      // Decoding comes first because prefix_chars expects valid UTF-8.
      out.emplace_back(std::move(lower), prefix_chars(utf8::lossy(value), kTextLimit));
    }
  }
  return out;
}

std::optional<std::string> extract_title(std::string_view text) {
  // Offsets found in this copy are used on the original text below. That works because ASCII
  // lower-casing changes no byte count.
  const std::string lower = platform::text::to_ascii_lower(text);
  // Searched without the closing bracket so that a tag with attributes matches too; the next
  // search skips to the end of the tag.
  std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  std::size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  std::size_t start = gt + 1;
  std::size_t close = lower.find("</title", start);
  if (close == std::string::npos) return std::nullopt;
  std::string inner = utf8::lossy(text.substr(start, close - start));
  std::string joined;
  std::size_t pos = 0;
  // Runs of white space collapse to one space and the ends are trimmed: " Sign\n in " becomes
  // "Sign in". The space is written only when another character follows, so a trailing run leaves
  // nothing.
  bool gap = false;
  while (pos < inner.size()) {
    std::size_t at = pos;
    char32_t c = utf8::next(inner, pos);
    if (utf8::is_white_space(c)) {
      // White space before the first character sets no gap, which trims the start.
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    // Copies the bytes from at to pos, the whole character just decoded.
    joined.append(inner, at, pos - at);
  }
  // A title of white space alone counts as no title.
  if (joined.empty()) return std::nullopt;
  return prefix_chars(joined, kTextLimit);
}

// A missing header gives false. Case is ignored and the word may stand anywhere in the value, as
// in "1.1 Caddy".
bool via_is_our_edge(std::optional<std::string_view> via) {
  return via && platform::text::to_ascii_lower(*via).find("caddy") != std::string::npos;
}

// True for private, loopback, link-local and all-zero addresses, which a public host name should
// not resolve to.
bool is_sinkhole_ip(const boost::asio::ip::address& ip) {
  auto v4_sinkhole = [](const boost::asio::ip::address_v4& a) {
    const auto b = a.to_bytes();
    // The mask 0xF0 keeps the upper half of the second byte, so 172.16 to 172.31 match: 20 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || a.to_uint() == 0;
  };
  if (ip.is_v4()) return v4_sinkhole(ip.to_v4());
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return v4_sinkhole(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  // The masks compare prefixes: 0xFE on the first byte accepts fc and fd (fc00::/7), 0xC0 on the
  // second accepts fe80 to febf (fe80::/10).
  return v6.is_loopback() || v6.is_unspecified() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::uint64_t elapsed_ms(pa::TimePoint start) {
  auto d = pa::now() - start;
  // A start that lies in the future gives 0; cast to unsigned, the negative value would become
  // huge.
  if (d.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  // Tested before multiplying, so the result saturates and cannot wrap. The 999 leaves room for
  // the milliseconds added below.
  if (s > (UINT64_MAX - 999) / 1000) return UINT64_MAX;
  // Rounds down: 1.2345 s is 1 * 1000 + 234, so 1234.
  return s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

std::optional<std::string> first_attribute(const X509_name_st* name, int nid) {
  if (!name) return std::nullopt;
  // Starting after index -1 makes the search begin with the first entry.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (!data) return std::nullopt;
  // Other string types, such as BMPString with two bytes per character, are not UTF-8 or ASCII and
  // are refused here, not converted.
  switch (ASN1_STRING_type(data)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING: break;
    default: return std::nullopt;
  }
  // Built from pointer and length, since an ASN.1 string may contain zero bytes.
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<std::size_t>(ASN1_STRING_length(data)));
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::string certificate_time_text(std::string_view asn1_time_text) {
  ASN1_TIME* t = ASN1_TIME_new();
  // A string_view need not end in a zero byte, which ASN1_TIME_set_string needs.
  std::string text(asn1_time_text);
  // Takes the ASN.1 forms: "250305120000Z" gives "Mar  5 12:00:00 2025 +00:00".
  std::string out = ASN1_TIME_set_string(t, text.c_str()) == 1 ? time_text(t) : "Invalid date: unparseable time";
  ASN1_TIME_free(t);
  return out;
}

// --- Probes ------------------------------------------------------------------------------
boost::asio::awaitable<std::pair<HttpObservation, std::optional<Der>>> probe_builtin_tls(std::string url,
                                                                                         bool follow_redirects) {
  // Taken before the client is built, so a failed build reports its elapsed time as well.
  const auto start = pa::now();
  // With 0 the redirect itself is the observation, which shows where a portal sends the user. The
  // false keeps certificate verification on.
  auto client = builtin_tls_client(RedirectPolicy{.max_redirects = follow_redirects ? 10 : 0}, false);
  if (!client) co_return std::pair{HttpObservation::failed(start, client.error()), std::optional<Der>{}};
  // The coroutine reads members of the client, which therefore has to stay in this frame until the
  // await is over.
  auto op = client->get(url);
  auto response = co_await std::move(op);
  if (!response) co_return std::pair{HttpObservation::failed(start, response.error()), std::optional<Der>{}};
  auto cert = peer_certificate(*response);
  // The body is kept only for probes that do not follow redirects; the title is extracted either
  // way.
  HttpObservation o = observation_from(start, response->status, response->version, response->remote_addr,
                                       response->headers, response->body, response->body_error, !follow_redirects);
  co_return std::pair{std::move(o), std::move(cert)};
}

boost::asio::awaitable<HttpObservation> probe_native(std::string url) {
  const auto start = pa::now();
  http::ClientOptions options;
  options.timeouts.total = kProbeLimit;
  options.ca_file = probe_ca_file();
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  std::shared_ptr<http::Client> client = http::Client::create(handle.executor(), options);
  if (!client) co_return HttpObservation::failed(start, "client build failed: builder error");
  // Head and body are shared with the callbacks, so they stay valid for as long as a callback
  // holds them.
  auto head = std::make_shared<std::optional<http::Response>>();
  auto body = std::make_shared<std::string>();
  http::Request req;
  req.url = url;
  req.follow_redirects = false;
  // Keeps a copy of the head, because a transfer that ends in an error returns no response to read
  // it from.
  req.on_head = [head](const http::Response& r) {
    *head = r;
    return true;
  };
  http::BodyConsumer first_bytes{http::BodyLimit::kept(kBodyLimit), [body](std::string_view chunk) {
                                   body->append(chunk);
                                   // Returning false ends the transfer with an error result, which
                                   // is told apart from real failures further down. The last chunk
                                   // is appended whole, so the body may exceed the limit;
                                   // observation_from cuts it.
                                   return body->size() < kBodyLimit;  // enough read: stop the transfer
                                 }};
  auto op = client->async_send(std::move(req), std::move(first_bytes), boost::asio::use_awaitable);
  http::Result result = co_await std::move(op);
  client->shutdown();
  const std::string top = "error sending request for url (" + url + ")";
  if (result) {
    co_return observation_from(
        start, status_of(result->status), result->version, result->remote_addr,
        [&] {
          HeaderList h;
          for (const auto& x : result->headers) h.emplace_back(x.name, x.value);
          return h;
        }(),
        *body, std::nullopt, true);
  }
  // No head means that no response arrived, so this is a failed request and not a body error.
  if (!*head)
    co_return HttpObservation::failed(start, connectivity_probe::error_chain(top, {{result.error().message}}));
  HeaderList h;
  for (const auto& x : (*head)->headers) h.emplace_back(x.name, x.value);
  std::optional<std::string> body_error;
  // Both conditions are needed: an abort with 4096 bytes or more is the consumer's own stop and no
  // error, while an abort with 1000 bytes is reported as a body error.
  const bool stopped_by_us = result.error().code == http::HttpError::Aborted && body->size() >= kBodyLimit;
  if (!stopped_by_us) {
    body_error = connectivity_probe::error_chain("error decoding response body", {{result.error().message}});
  }
  co_return observation_from(start, status_of((*head)->status), (*head)->version, (*head)->remote_addr, h, *body,
                             body_error, true);
}

boost::asio::awaitable<DnsObservation> observe_dns(std::optional<std::string> host) {
  DnsObservation o;
  if (!host) {
    // No host to look up: the resolver is not asked, and the address list stays empty.
    o.class_ = DnsClass::literal;
    co_return o;
  }
  struct Lookup {
    std::vector<boost::asio::ip::address> addresses;
    std::optional<std::string> error;
  };
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  // The name is copied into the job, because getaddrinfo cannot be interrupted and the job may
  // outlive this coroutine after a timeout.
  auto job = handle.spawn_blocking([name = *host] {
    Lookup l;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids a separate entry per type for the same address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), "443", &hints, &res);
    // On failure there is no result list to free.
    if (rc != 0) {
      l.error =
          connectivity_probe::error_chain("failed to lookup address information: " + std::string(::gai_strerror(rc)));
      return l;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        boost::asio::ip::address_v4::bytes_type b;
        // Both sides hold the address in network byte order, so the bytes are copied without
        // swapping.
        std::memcpy(b.data(), &in->sin_addr, 4);
        l.addresses.emplace_back(boost::asio::ip::address_v4(b));
      } else if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        l.addresses.emplace_back(boost::asio::ip::address_v6(b));
      }
    }
    ::freeaddrinfo(res);
    return l;
  });
  auto op = pa::race(job.join(), pa::sleep(kProbeLimit));
  auto outcome = co_await std::move(op);
  // Index 1 is the timer. It is tested first because std::get<0> would throw when the timer won.
  if (outcome.index() == 1 || !std::get<0>(outcome)) {
    o.class_ = DnsClass::failed;
    o.error = "timed out after " + std::to_string(kProbeLimit.count()) + "s";
    co_return o;
  }
  Lookup& l = *std::get<0>(outcome);
  if (l.error) {
    o.class_ = DnsClass::failed;
    o.error = std::move(l.error);
    co_return o;
  }
  // The set sorts and removes duplicates.
  std::set<boost::asio::ip::address> sorted(l.addresses.begin(), l.addresses.end());
  // The lookup succeeded but gave no IPv4 or IPv6 address: failed, without an error text.
  if (sorted.empty()) {
    o.class_ = DnsClass::failed;
    co_return o;
  }
  o.class_ = DnsClass::public_;
  for (const auto& a : sorted) {
    o.ips.push_back(a.to_string());
    if (is_sinkhole_ip(a)) o.class_ = DnsClass::sinkhole;
  }
  co_return o;
}

}  // namespace app_lib::core::logging::network_block_forensics
