#pragma once
// Forensics for a service that looks blocked or answered by a stranger (a
// captive portal, a filtering proxy, a TLS-inspecting middlebox, a resolver
// answering with a private address). Single observations over two distinct TLS
// stacks, of the API host's DNS and of its certificate, and the report that
// combines them:
//
//   network_block_forensics::spawn_network_block_report("gate_probe");   // returns at once
//
// At most one report runs per 30 minutes and process (`LAST_REPORT_AT`); it
// probes, classifies, writes one log line (target "network_block") and sends
// one handled warning (area "network", code "network_blocked").
//
// The two stacks: the operating system's is the application's HTTP client
// (libcurl, OpenSSL, system trust store); the built-in one is a GET-only probe
// client on GnuTLS kept inside this module. Nothing else uses the latter.
// Every observation is a plain value: failures to connect, resolve or parse
// become its error text and class, never an error of the module.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/time.h"

struct X509_name_st;

namespace app_lib::core::logging::network_block_forensics {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Der = std::vector<std::uint8_t>;

inline constexpr std::size_t kBodyLimit = 4096;
inline constexpr std::size_t kTextLimit = 200;  // characters of header values and titles
inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::chrono::seconds kReportInterval{1800};

// --- Observations ---------------------------------------------------------------

struct HttpObservation {
  std::optional<std::uint16_t> status;
  std::optional<std::string> version;
  std::optional<std::string> remote_addr;
  HeaderList headers;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> body;
  std::optional<std::string> title;
  bool our_edge = false;
  std::optional<std::string> error;

  static HttpObservation failed(platform::async::TimePoint start, std::string error);
  // The status in decimal, or "failed".
  static std::string status_tag(std::optional<std::uint16_t> status);
};
// Without headers and body (the report carries those separately).
nlohmann::ordered_json to_json(const HttpObservation& o);

enum class DnsClass { public_, sinkhole, failed, literal };
std::string_view as_str(DnsClass c);

struct DnsObservation {
  DnsClass class_ = DnsClass::failed;
  std::vector<std::string> ips;  // sorted (IPv4 first, by bytes), no duplicates, no port
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const DnsObservation& o);

enum class TlsIssuerClass { public_expected, intercepted, unavailable };
std::string_view as_str(TlsIssuerClass c);

struct TlsObservation {
  TlsIssuerClass class_ = TlsIssuerClass::unavailable;
  std::optional<std::string_view> source;  // "verified" or "unverified_probe"
  std::optional<std::string> issuer_org;
  std::optional<std::string> issuer_cn;
  std::optional<std::string> subject_cn;
  std::optional<std::string> not_before;
  std::optional<std::string> not_after;
  std::optional<std::string> sha256;
  std::optional<std::string> error;

  static TlsObservation from_der(std::span<const std::uint8_t> der, std::string_view source);
};
nlohmann::ordered_json to_json(const TlsObservation& o);

// --- Classification helpers ------------------------------------------------------

// Names lower-cased; cookies "[dropped]"; values decoded (invalid UTF-8
// replaced) and cut to 200 characters.
HeaderList filter_headers(const HeaderList& raw);
std::optional<std::string> extract_title(std::string_view text);
bool via_is_our_edge(std::optional<std::string_view> via);
bool is_sinkhole_ip(const boost::asio::ip::address& ip);
std::uint64_t elapsed_ms(platform::async::TimePoint start);
// The first attribute of that kind when it is a UTF8, Numeric, Printable or
// IA5 string with valid UTF-8; nothing otherwise (later ones are not tried).
std::optional<std::string> first_attribute(const X509_name_st* name, int nid);
// "Mar  5 12:00:00 2025 +00:00", or "Invalid date: ..." when it cannot be formatted.
std::string certificate_time_text(std::string_view asn1_time_text);

// --- The built-in TLS stack --------------------------------------------------------

// One response of the probe client: at most kBodyLimit body bytes were read.
struct ProbeResponse {
  std::uint16_t status = 0;
  std::string version;                    // "HTTP/1.1"
  std::string remote_addr;                // "127.0.0.1:443", "[::1]:443"
  HeaderList headers;                     // as received
  std::string body;                       // the first bytes of the body
  std::optional<std::string> body_error;  // why the body read stopped early (error chain)
  std::optional<Der> peer_certificate;    // the server's leaf (DER); none over plain HTTP
};

struct RedirectPolicy {
  int max_redirects = 0;  // 0: redirects are answered as they are
};

class BuiltinTlsClient {
 public:
  // GET with no extra headers, bounded by kProbeLimit; the error is the error chain.
  boost::asio::awaitable<std::expected<ProbeResponse, std::string>> get(std::string url) const;

  RedirectPolicy redirects;
  bool accept_invalid_certs = false;
  std::chrono::seconds limit = kProbeLimit;  // the whole request
  std::optional<std::string> ca_file;        // trusted beside the system store
};

// The probe client, or "client build failed: " + the error chain.
std::expected<BuiltinTlsClient, std::string> builtin_tls_client(RedirectPolicy redirects, bool accept_invalid_certs);
// The server's leaf certificate that came with the response.
std::optional<Der> peer_certificate(const ProbeResponse& response);

// --- Probes ------------------------------------------------------------------------

boost::asio::awaitable<std::pair<HttpObservation, std::optional<Der>>> probe_builtin_tls(std::string url,
                                                                                         bool follow_redirects);
boost::asio::awaitable<HttpObservation> probe_native(std::string url);
boost::asio::awaitable<DnsObservation> observe_dns(std::optional<std::string> host);

// --- Report ------------------------------------------------------------------------

enum class BlockClass { dns_sinkhole, tls_intercepted, foreign_response, ours, connection_failed, mixed };
std::string_view as_str(BlockClass c);

struct Targets {
  std::string api_base_url;
  std::string landing_url;
  std::string portal_url;
};
// QUORREL_API_BASE_URL, QUORREL_LANDING_URL, QUORREL_PORTAL_URL.
Targets default_targets();

struct NetworkBlockReport {
  std::string api_url;
  std::string os;
  HttpObservation api_builtin;
  HttpObservation api_native;
  TlsObservation tls;
  DnsObservation dns;
  HttpObservation plain_http;
  HttpObservation control_landing;
  HttpObservation control_portal;
  std::vector<std::string> proxy_env_names;
  std::string system_proxy;
  std::string timezone;
  std::string vendor;
  BlockClass class_ = BlockClass::connection_failed;
};

boost::asio::awaitable<NetworkBlockReport> collect_report(Targets targets);

// The vendor whose pattern occurs first in row order, "unknown" when none.
std::string vendor_from_evidence(std::string_view lower_evidence);
BlockClass classify(const DnsObservation& dns, const TlsObservation& tls, const HttpObservation& api_builtin,
                    const HttpObservation& api_native);
// The operating system's IANA time-zone name, "unknown" when unreadable.
std::string timezone_name();
std::vector<std::string> proxy_env_names();

std::string report_log_line(const NetworkBlockReport& report, std::string_view trigger);
std::map<std::string, nlohmann::json> report_tags(const NetworkBlockReport& report, std::string_view trigger);
std::map<std::string, nlohmann::json> report_extras(const NetworkBlockReport& report);
// Logs and sends the report.
void send_report(const NetworkBlockReport& report, std::string_view trigger);

// Starts a report in the background unless one started within 30 minutes.
void spawn_network_block_report(std::string_view trigger);

}  // namespace app_lib::core::logging::network_block_forensics
