// The network-block report end to end against loopback fakes: the service
// edge, a captive portal, a TLS-inspecting middlebox and nothing at all.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "src/core/logging/network_block_forensics.h"
#include "src/core/logging/network_block_forensics_internal.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/fakes/report_recorder.h"
#include "tests/fakes/test_ca.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging::network_block_forensics {
namespace {

namespace pa = platform::async;
using nlohmann::json;

fakes::Reply edge_reply() {
  return fakes::Reply{.status = 200, .headers = {{"Via", "1.1 Caddy"}, {"Server", "Caddy"}}, .body = "ok"};
}

fakes::Reply portal_reply() {
  return fakes::Reply{.status = 200,
                      .headers = {{"Server", "hotspot"}, {"Set-Cookie", "portal=1"}},
                      .body = "<html><title>Hotel WiFi Login</title></html>"};
}

std::uint16_t closed_port() {
  fakes::RawHttpServer s("");
  return s.port();
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::ReportRecorder::get().clear();
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      env.set(name, std::nullopt);
    }
  }
  void TearDown() override { set_probe_ca_file(std::nullopt); }

  NetworkBlockReport collect(Targets targets) {
    auto r = rt.block_on(collect_report(std::move(targets)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::string trust(const fakes::TestCa& ca) {
    std::string path = (tmp / "ca.pem").string();
    std::ofstream(path) << ca.cert_pem;
    set_probe_ca_file(path);
    return path;
  }

  test_support::EnvOverride env;
  test_support::TempDir tmp;
  pa::Runtime rt = pa::Runtime::create({.name = "report-test", .worker_threads = 2}).value();
};

TEST_F(Report, OurEdgeOnBothStacksIsOursAndStillReported) {
  auto ca = fakes::make_test_ca({{"O", V_ASN1_UTF8STRING, "Let's Encrypt"}, {"CN", V_ASN1_UTF8STRING, "R11"}});
  trust(ca);
  fakes::FakeCrashService api(fakes::issue_identity(ca));
  api.set_responder([](const fakes::ReceivedRequest&) { return edge_reply(); });
  fakes::FakeCrashService site;
  site.set_responder([](const fakes::ReceivedRequest&) { return edge_reply(); });
  auto r =
      collect({.api_base_url = api.base_url() + "//", .landing_url = site.base_url(), .portal_url = site.base_url()});
  EXPECT_EQ(r.api_url, api.base_url() + "/health");
  EXPECT_EQ(r.class_, BlockClass::ours);
  EXPECT_EQ(r.tls.class_, TlsIssuerClass::public_expected);
  EXPECT_EQ(r.tls.source, "verified");
  EXPECT_EQ(r.tls.issuer_org, "Let's Encrypt");
  EXPECT_EQ(r.dns.class_, DnsClass::literal);
  EXPECT_EQ(r.api_builtin.body, "ok");
  EXPECT_EQ(r.api_native.body, "ok");
  EXPECT_EQ(r.api_native.version, "HTTP/1.1");
  EXPECT_FALSE(r.plain_http.status);  // plain HTTP to the TLS port gets no answer
  EXPECT_EQ(r.control_landing.status, 200);

  send_report(r, "gate_probe");
  const std::string remote = "Some(\"127.0.0.1:" + std::to_string(api.port()) + "\")";
  const std::string line =
      "ERROR network block report (trigger=gate_probe): class=ours vendor=unknown | api builtin=200 "
      "native=200 our_edge=[true/true] remote=[" +
      remote + "/" + remote +
      "] | tls=public_expected issuer_o=Some(\"Let's Encrypt\") issuer_cn=Some(\"R11\") | "
      "dns=literal ips=[] | plain_http=failed server=None | control landing=200 portal=200 | tz=" +
      r.timezone + " proxy_env=[] system_proxy=" + r.system_proxy + " os=" + std::string(platform::facts::os_name());
  auto lines = fakes::ReportRecorder::get().log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << (lines.empty() ? "" : lines.back());
  auto reports = fakes::ReportRecorder::get().reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& rep = reports[0];
  EXPECT_EQ(rep.message, "handled warning: network.network_blocked");
  EXPECT_EQ(rep.level, "warning");
  EXPECT_EQ(rep.extra["detail"], "ours/unknown");
  EXPECT_EQ(rep.tags.at("network_block_class"), "ours");
  EXPECT_EQ(rep.tags.at("api_our_edge"), "both");
  EXPECT_EQ(rep.tags.at("proxy_env"), "none");
  const auto tags = report_tags(r, "gate_probe");
  EXPECT_EQ(tags.size(), 14u);
  for (const auto& [k, v] : tags) EXPECT_TRUE(rep.tags.contains(k)) << k;
  const auto extras = report_extras(r);
  EXPECT_EQ(extras.size(), 3u);
  const json raw = json::parse(rep.extra["raw_network_block_json"].get<std::string>());
  EXPECT_EQ(raw["api_builtin"]["status"], 200);
  EXPECT_EQ(raw["tls"]["source"], "verified");
  const std::string dump = rep.extra["raw_block_page_dump"];
  EXPECT_EQ(dump, "=== api_builtin ===\nok\n=== api_native ===\nok\n");
  const std::string raw_text = extras.at("raw_network_block_json").get<std::string>();
  EXPECT_TRUE(raw_text.starts_with(R"({"api_url":")")) << raw_text;
  EXPECT_LT(raw_text.find("\"api_builtin\""), raw_text.find("\"control_portal\""));
}

TEST_F(Report, MiddleboxCertificateIsInterceptedAndNamesTheVendor) {
  auto public_ca = fakes::make_test_ca({{"O", V_ASN1_UTF8STRING, "Let's Encrypt"}});
  trust(public_ca);  // the middlebox's root is not this one
  auto box_ca = fakes::make_test_ca(
      {{"O", V_ASN1_PRINTABLESTRING, "Zscaler Inc."}, {"CN", V_ASN1_UTF8STRING, "Zscaler Intermediate Root CA"}});
  fakes::FakeCrashService api(fakes::issue_identity(box_ca));
  api.set_responder([](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 403, .body = "denied"}; });
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = collect({.api_base_url = api.base_url(), .landing_url = closed, .portal_url = closed});
  EXPECT_FALSE(r.api_builtin.status);
  EXPECT_NE(r.api_builtin.error.value_or("").find("tls handshake error"), std::string::npos) << *r.api_builtin.error;
  EXPECT_FALSE(r.api_native.status);
  EXPECT_EQ(r.tls.source, "unverified_probe");
  EXPECT_EQ(r.tls.class_, TlsIssuerClass::intercepted);
  EXPECT_EQ(r.tls.issuer_org, "Zscaler Inc.");
  EXPECT_EQ(r.class_, BlockClass::tls_intercepted);
  EXPECT_EQ(r.vendor, "zscaler");
}

TEST_F(Report, CaptivePortalIsAForeignResponse) {
  fakes::FakeCrashService portal;
  portal.set_responder([](const fakes::ReceivedRequest&) { return portal_reply(); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = collect({.api_base_url = portal.base_url(), .landing_url = closed, .portal_url = closed});
  EXPECT_EQ(r.class_, BlockClass::foreign_response);
  EXPECT_EQ(r.api_builtin.title, "Hotel WiFi Login");
  EXPECT_EQ(r.api_native.status, 200);
  EXPECT_FALSE(r.api_native.our_edge);
  EXPECT_EQ(r.tls.error, "api url is not https");
  EXPECT_FALSE(r.tls.source);
  EXPECT_EQ(r.plain_http.status, 200);  // the plain URL of an http address is the same address
  const auto extras = report_extras(r);
  const json headers = extras.at("raw_block_headers_json");
  const json& builtin_headers = headers["api_builtin"];
  EXPECT_NE(std::find(builtin_headers.begin(), builtin_headers.end(), json({"set-cookie", "[dropped]"})),
            builtin_headers.end());
  EXPECT_EQ(headers["control_landing"], json::array());
  EXPECT_TRUE(report_log_line(r, "relay_mint_403").find("server=Some(\"hotspot\")") != std::string::npos);
}

TEST_F(Report, LocalhostAddressIsADnsSinkhole) {
  fakes::FakeCrashService api;
  api.set_responder([](const fakes::ReceivedRequest&) { return edge_reply(); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = collect(
      {.api_base_url = "http://localhost:" + std::to_string(api.port()), .landing_url = closed, .portal_url = closed});
  EXPECT_EQ(r.dns.class_, DnsClass::sinkhole);
  EXPECT_EQ(r.class_, BlockClass::dns_sinkhole);
}

TEST_F(Report, NoNetworkAtAll) {
  const std::string port = std::to_string(closed_port());
  auto r = collect({.api_base_url = "https://127.0.0.1:" + port,
                    .landing_url = "https://127.0.0.1:" + port,
                    .portal_url = "https://127.0.0.1:" + port});
  for (const auto* o : {&r.api_builtin, &r.api_native, &r.plain_http, &r.control_landing, &r.control_portal}) {
    EXPECT_FALSE(o->status);
    EXPECT_TRUE(o->error);
  }
  EXPECT_EQ(r.tls.class_, TlsIssuerClass::unavailable);
  EXPECT_EQ(r.tls.error, "no certificate observed");
  EXPECT_EQ(r.class_, BlockClass::connection_failed);
  EXPECT_EQ(r.vendor, "unknown");
  EXPECT_EQ(report_extras(r).at("raw_block_page_dump"), "");
}

TEST_F(Report, ProxyVariablesByNameOnly) {
  env.set("https_proxy", "http://user:secret@proxy.invalid:3128").set("NO_PROXY", "").set("no_proxy", "x");
  EXPECT_EQ(proxy_env_names(), (std::vector<std::string>{"https_proxy", "NO_PROXY"}));
}

TEST_F(Report, OneReportPerThirtyMinutes) {
  fakes::FakeCrashService api;
  api.set_responder([](const fakes::ReceivedRequest&) { return edge_reply(); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  env.set("QUORREL_API_BASE_URL", api.base_url()).set("QUORREL_LANDING_URL", closed).set("QUORREL_PORTAL_URL", closed);
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  auto triggers = [] {
    std::vector<std::string> out;
    for (const auto& r : fakes::ReportRecorder::get().reports()) out.push_back(r.tags.at("network_block_trigger"));
    return out;
  };
  spawn_network_block_report("first");
  ASSERT_TRUE(test_support::eventually([&] { return triggers().size() == 1; }));
  clock.advance(std::chrono::minutes(1));
  spawn_network_block_report("second");
  clock.advance(std::chrono::minutes(28) + std::chrono::milliseconds(59'900));  // 1,799.9 s after the first
  spawn_network_block_report("third");
  clock.advance(std::chrono::milliseconds(1'100));  // 1,800 s + 1 s
  spawn_network_block_report("fourth");
  ASSERT_TRUE(test_support::eventually([&] { return triggers().size() == 2; }));
  EXPECT_EQ(triggers(), (std::vector<std::string>{"first", "fourth"}));
}

}  // namespace
}  // namespace app_lib::core::logging::network_block_forensics
