// The network-block report of network_block_forensics: six probes at once, the
// certificate, the vendor and class, one log line and one handled warning.
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/facts/facts.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/connectivity_probe.h"
#include "src/core/logging/network_block_forensics.h"
#include "src/core/logging/network_block_forensics_internal.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/system_proxy.h"
#include "src/core/report_memory.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::network_block_forensics {
namespace {

namespace pa = platform::async;
namespace urls = boost::urls;
using sv = std::string_view;

constexpr sv kLogTarget = "network_block";
constexpr std::array<sv, 7> kProxyEnvNames = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                              "ALL_PROXY",   "all_proxy",   "NO_PROXY"};
constexpr std::array<sv, 5> kLabels = {"api_builtin", "api_native", "plain_http", "control_landing", "control_portal"};

struct VendorRow {
  sv vendor;
  std::vector<std::string> patterns;
};

// The two rows that name a vendor's own host take it from a setting.
std::vector<VendorRow> vendor_patterns() {
  const std::string umbrella_host =
      platform::text::to_ascii_lower(platform::facts::env_or("QUORREL_VENDOR_UMBRELLA_HOST", "umbrella.com"));
  const std::string check_point_domain =
      platform::text::to_ascii_lower(platform::facts::env_or("QUORREL_VENDOR_CHECK_POINT_DOMAIN", "checkpoint.com"));
  return {
      {"zscaler", {"zscaler"}},
      {"netskope", {"netskope"}},
      {"fortinet", {"fortinet", "fortiguard", "fortigate"}},
      {"palo_alto", {"palo alto", "paloalto", "pan-os", "globalprotect"}},
      {"cisco_umbrella", {"cisco umbrella", umbrella_host, "opendns"}},
      {"sophos", {"sophos"}},
      {"squid", {"squid"}},
      {"symantec_bluecoat", {"bluecoat", "blue coat", "symantec", "broadcom"}},
      {"forcepoint", {"forcepoint", "websense"}},
      {"check_point", {"check point", check_point_domain}},
      {"barracuda", {"barracuda"}},
      {"sonicwall", {"sonicwall"}},
      {"cloudflare_gateway", {"cloudflare gateway", "cloudflare-gateway", "cloudflare zero trust", "cloudflare warp"}},
      {"iboss", {"iboss"}},
      {"mcafee_skyhigh", {"mcafee", "skyhigh"}},
      {"menlo", {"menlo security", "menlosecurity"}},
      {"kaspersky", {"kaspersky"}},
      {"eset", {"eset"}},
      {"untangle", {"untangle"}},
      {"pfsense", {"pfsense"}},
      {"mikrotik", {"mikrotik"}},
  };
}

struct Derived {
  std::string health_url;
  bool api_is_https = false;
  std::optional<std::string> dns_host;
  std::optional<std::string> plain_url;
};

Derived derive(const std::string& api_base_url) {
  Derived d;
  std::string base = api_base_url;
  while (base.ends_with('/')) base.pop_back();
  d.health_url = base + "/health";
  auto parsed = urls::parse_uri(d.health_url);
  if (!parsed) return d;
  d.api_is_https = parsed->scheme() == "https";
  if (parsed->host_type() == urls::host_type::name) {
    std::string host = parsed->host_name();
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec && !host.empty()) d.dns_host = host;
  }
  urls::url plain(*parsed);
  plain.set_scheme("http");
  d.plain_url = std::string(plain.buffer());
  return d;
}

// A text as the log line quotes it: in double quotes, with quotes,
// backslashes and control characters escaped, so a value cannot end its
// quotes or the line early.
std::string debug_quoted(sv text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = utf8::next(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.append(text, at, pos - at);
        }
    }
  }
  return out + "\"";
}

std::string option_text(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }

std::string list_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + debug_quoted(values[i]);
  return out + "]";
}

std::array<const HttpObservation*, 5> labelled(const NetworkBlockReport& r) {
  return {&r.api_builtin, &r.api_native, &r.plain_http, &r.control_landing, &r.control_portal};
}

std::optional<std::string> server_header(const HttpObservation& o) {
  for (const auto& [k, v] : o.headers) {
    if (platform::text::to_ascii_lower(k) == "server") return v;
  }
  return std::nullopt;
}

std::string evidence_text(const NetworkBlockReport& r) {
  std::string e;
  for (const HttpObservation* o :
       {&r.api_builtin, &r.api_native, &r.plain_http, &r.control_landing, &r.control_portal}) {
    for (const auto& [k, v] : o->headers) e += k + ": " + v + "\n";
    if (o->body) e += *o->body + "\n";
    if (o->title) e += *o->title + "\n";
  }
  if (r.tls.issuer_org) e += *r.tls.issuer_org + "\n";
  if (r.tls.issuer_cn) e += *r.tls.issuer_cn + "\n";
  return platform::text::to_ascii_lower(e);
}

template <typename T>
boost::asio::awaitable<T> joined(pa::JoinHandle<T> handle, T fallback) {
  auto op = handle.join();
  auto r = co_await std::move(op);
  if (!r) co_return fallback;
  co_return std::move(*r);
}

// The certificate when the verified probe saw none: an unverified GET.
boost::asio::awaitable<std::optional<Der>> unverified_peer_certificate(std::string url) {
  auto client = builtin_tls_client(RedirectPolicy{}, /*accept_invalid_certs=*/true);
  if (!client) co_return std::nullopt;
  auto op = client->get(std::move(url));
  auto response = co_await std::move(op);
  if (!response) co_return std::nullopt;
  co_return peer_certificate(*response);
}

boost::asio::awaitable<void> run_report(std::string trigger) {
  auto op = collect_report(default_targets());
  NetworkBlockReport report = co_await std::move(op);
  send_report(report, trigger);
}

}  // namespace

std::string_view as_str(BlockClass c) {
  switch (c) {
    case BlockClass::dns_sinkhole: return "dns_sinkhole";
    case BlockClass::tls_intercepted: return "tls_intercepted";
    case BlockClass::foreign_response: return "foreign_response";
    case BlockClass::ours: return "ours";
    case BlockClass::connection_failed: return "connection_failed";
    case BlockClass::mixed: return "mixed";
  }
  return "mixed";
}

Targets default_targets() {
  return Targets{.api_base_url = auth::resolved_api_base_url(),
                 .landing_url = platform::facts::env_or("QUORREL_LANDING_URL", "https://quorrel.app"),
                 .portal_url = platform::facts::env_or("QUORREL_PORTAL_URL", "https://app.quorrel.app")};
}

std::string vendor_from_evidence(std::string_view lower_evidence) {
  for (const auto& row : vendor_patterns()) {
    for (const auto& pattern : row.patterns) {
      if (pattern.empty()) continue;
      for (std::size_t at = lower_evidence.find(pattern); at != sv::npos; at = lower_evidence.find(pattern, at + 1)) {
        if (at == 0 || !std::isalnum(static_cast<unsigned char>(lower_evidence[at - 1])))
          return std::string(row.vendor);
      }
    }
  }
  return "unknown";
}

BlockClass classify(const DnsObservation& dns, const TlsObservation& tls, const HttpObservation& api_builtin,
                    const HttpObservation& api_native) {
  if (dns.class_ == DnsClass::sinkhole) return BlockClass::dns_sinkhole;
  if (tls.class_ == TlsIssuerClass::intercepted) return BlockClass::tls_intercepted;
  enum Seen { ours, foreign, failed };
  auto seen = [](const HttpObservation& o) { return !o.status ? failed : (o.our_edge ? ours : foreign); };
  const Seen b = seen(api_builtin);
  const Seen n = seen(api_native);
  if (b == ours && n == ours) return BlockClass::ours;
  if (b == ours || n == ours) return BlockClass::mixed;
  if (b == failed && n == failed) return BlockClass::connection_failed;
  return BlockClass::foreign_response;
}

std::string timezone_name() {
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    std::string name(utf8::trim(line));
    if (!name.empty()) return name;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string text = target.string();
    auto at = text.find("zoneinfo/");
    if (at != std::string::npos && at + 9 < text.size()) return text.substr(at + 9);
  }
  return "unknown";
}

std::vector<std::string> proxy_env_names() {
  std::vector<std::string> out;
  for (sv name : kProxyEnvNames) {
    if (std::getenv(std::string(name).c_str()) != nullptr) out.emplace_back(name);
  }
  return out;
}

boost::asio::awaitable<NetworkBlockReport> collect_report(Targets targets) {
  const Derived d = derive(targets.api_base_url);
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  using Probe = std::pair<HttpObservation, std::optional<Der>>;
  const auto start = pa::now();
  auto failed = [start](std::string why) {
    return Probe{HttpObservation::failed(start, std::move(why)), std::nullopt};
  };

  auto api_builtin = handle.spawn(probe_builtin_tls(d.health_url, false));
  auto api_native = handle.spawn(probe_native(d.health_url));
  auto dns = handle.spawn(observe_dns(d.dns_host));
  std::optional<pa::JoinHandle<Probe>> plain;
  if (d.plain_url) plain = handle.spawn(probe_builtin_tls(*d.plain_url, false));
  auto landing = handle.spawn(probe_builtin_tls(targets.landing_url, true));
  auto portal = handle.spawn(probe_builtin_tls(targets.portal_url, true));

  NetworkBlockReport r;
  r.api_url = d.health_url;
  r.os = std::string(platform::facts::os_name());
  auto builtin_op = joined(std::move(api_builtin), failed("probe task ended early"));
  Probe builtin = co_await std::move(builtin_op);
  r.api_builtin = std::move(builtin.first);
  auto native_op = joined(std::move(api_native), HttpObservation::failed(start, "probe task ended early"));
  r.api_native = co_await std::move(native_op);
  auto dns_op =
      joined(std::move(dns), DnsObservation{.class_ = DnsClass::failed, .ips = {}, .error = "lookup task ended early"});
  r.dns = co_await std::move(dns_op);
  if (plain) {
    auto plain_op = joined(std::move(*plain), failed("probe task ended early"));
    Probe p = co_await std::move(plain_op);
    r.plain_http = std::move(p.first);
  } else {
    r.plain_http = HttpObservation::failed(pa::now(), "unparseable api url");
  }
  auto landing_op = joined(std::move(landing), failed("probe task ended early"));
  Probe l = co_await std::move(landing_op);
  r.control_landing = std::move(l.first);
  auto portal_op = joined(std::move(portal), failed("probe task ended early"));
  Probe p = co_await std::move(portal_op);
  r.control_portal = std::move(p.first);

  std::optional<Der> certificate = std::move(builtin.second);
  std::string_view source = "verified";
  if (!certificate && d.api_is_https) {
    auto unverified = unverified_peer_certificate(d.health_url);
    certificate = co_await std::move(unverified);
    source = "unverified_probe";
  }
  if (certificate) {
    r.tls = TlsObservation::from_der(*certificate, source);
  } else {
    r.tls = TlsObservation{};
    r.tls.error = d.api_is_https ? "no certificate observed" : "api url is not https";
  }

  r.vendor = vendor_from_evidence(evidence_text(r));
  r.class_ = classify(r.dns, r.tls, r.api_builtin, r.api_native);
  r.proxy_env_names = proxy_env_names();
  auto facts = handle.spawn_blocking([] {
    return std::pair{timezone_name(), std::string(system_proxy::as_str(system_proxy::system_proxy()))};
  });
  auto facts_op = joined(std::move(facts), std::pair<std::string, std::string>{"unknown", "unknown"});
  auto [tz, proxy] = co_await std::move(facts_op);
  r.timezone = std::move(tz);
  r.system_proxy = std::move(proxy);
  co_return r;
}

std::string report_log_line(const NetworkBlockReport& r, std::string_view trigger) {
  using S = HttpObservation;
  return fmt::format(
      "network block report (trigger={}): class={} vendor={} | api builtin={} native={} our_edge=[{}/{}] "
      "remote=[{}/{}] "
      "| tls={} issuer_o={} issuer_cn={} | dns={} ips={} | plain_http={} server={} | control landing={} portal={} | "
      "tz={} proxy_env={} system_proxy={} os={}",
      trigger, as_str(r.class_), r.vendor, S::status_tag(r.api_builtin.status), S::status_tag(r.api_native.status),
      r.api_builtin.our_edge, r.api_native.our_edge, option_text(r.api_builtin.remote_addr),
      option_text(r.api_native.remote_addr), as_str(r.tls.class_), option_text(r.tls.issuer_org),
      option_text(r.tls.issuer_cn), as_str(r.dns.class_), list_text(r.dns.ips), S::status_tag(r.plain_http.status),
      option_text(server_header(r.plain_http)), S::status_tag(r.control_landing.status),
      S::status_tag(r.control_portal.status), r.timezone, list_text(r.proxy_env_names), r.system_proxy, r.os);
}

std::map<std::string, nlohmann::json> report_tags(const NetworkBlockReport& r, std::string_view trigger) {
  using S = HttpObservation;
  std::string edge = "none";
  if (r.api_builtin.our_edge && r.api_native.our_edge) {
    edge = "both";
  } else if (r.api_builtin.our_edge) {
    edge = "builtin_only";
  } else if (r.api_native.our_edge) {
    edge = "native_only";
  }
  return {
      {"network_block_trigger", std::string(trigger)},
      {"network_block_class", as_str(r.class_)},
      {"network_block_vendor", r.vendor},
      {"tls_issuer_class", as_str(r.tls.class_)},
      {"dns_class", as_str(r.dns.class_)},
      {"api_status_builtin", S::status_tag(r.api_builtin.status)},
      {"api_status_native", S::status_tag(r.api_native.status)},
      {"api_our_edge", edge},
      {"http_plain_status", S::status_tag(r.plain_http.status)},
      {"control_landing", S::status_tag(r.control_landing.status)},
      {"control_portal", S::status_tag(r.control_portal.status)},
      {"timezone", r.timezone},
      {"proxy_env", r.proxy_env_names.empty() ? "none" : "set"},
      {"system_proxy", r.system_proxy},
  };
}

std::map<std::string, nlohmann::json> report_extras(const NetworkBlockReport& r) {
  const auto observations = labelled(r);
  std::string dump;
  nlohmann::json headers = nlohmann::json::object();
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    const HttpObservation& o = *observations[i];
    if (o.body) dump += "=== " + std::string(kLabels[i]) + " ===\n" + *o.body + "\n";
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [k, v] : o.headers) pairs.push_back({k, v});
    headers[std::string(kLabels[i])] = std::move(pairs);
  }
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();
  raw["api_url"] = r.api_url;
  raw["os"] = r.os;
  raw["api_builtin"] = to_json(r.api_builtin);
  raw["api_native"] = to_json(r.api_native);
  raw["tls"] = to_json(r.tls);
  raw["dns"] = to_json(r.dns);
  raw["plain_http"] = to_json(r.plain_http);
  raw["control_landing"] = to_json(r.control_landing);
  raw["control_portal"] = to_json(r.control_portal);
  raw["proxy_env_names"] = r.proxy_env_names;
  raw["system_proxy"] = r.system_proxy;
  return {
      {"raw_block_page_dump", dump},
      {"raw_block_headers_json", headers},
      {"raw_network_block_json", platform::json::text(raw)},
  };
}

void send_report(const NetworkBlockReport& r, std::string_view trigger) {
  log::error(kLogTarget, "{}", report_log_line(r, trigger));
  const std::string detail = std::string(as_str(r.class_)) + "/" + r.vendor;
  const auto tags = report_tags(r, trigger);
  const auto extras = report_extras(r);
  sentry_init::capture_handled_warning_with_context("network", "network_blocked", detail, &tags, &extras);
}

void spawn_network_block_report(std::string_view trigger) {
  static auto* last_report_at =
      platform::lifetime::keep_until_exit<connectivity_probe::DebounceRecord>();  // process-wide, never destroyed
  static const bool forgettable = report_memory::on_forget([] {
    std::lock_guard lock(last_report_at->mu);
    last_report_at->at.reset();
  });
  (void)forgettable;
  if (!connectivity_probe::debounce(*last_report_at, pa::now(), kReportInterval)) return;
  // Detached: the report answers nobody.
  async_runtime().spawn(run_report(std::string(trigger)));
}

}  // namespace app_lib::core::logging::network_block_forensics
