#include "src/core/logging/network_block_forensics.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>

#include "platform/async/runtime.h"
#include "src/core/logging/network_block_forensics_internal.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/raw_http_server.h"
#include "tests/fakes/test_ca.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::logging::network_block_forensics {
namespace {

namespace pa = platform::async;
using boost::asio::ip::make_address;

// --- Pure helpers ----------------------------------------------------------------------

TEST(FilterHeaders, LowerCasesDropsCookiesAndCutsValues) {
  const HeaderList raw = {{"Set-Cookie", "session=secret"},
                          {"COOKIE", "a=b"},
                          {"X-Long", std::string(150, 'a') + std::string(100, 'e') /* 250 chars */},
                          {"X-Wide", std::string(250, '\xC3')},
                          {"Via", "1.1 Caddy"}};
  auto out = filter_headers(raw);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"set-cookie", "[dropped]"}));
  EXPECT_EQ(out[1], (std::pair<std::string, std::string>{"cookie", "[dropped]"}));
  EXPECT_EQ(out[2].second, std::string(150, 'a') + std::string(50, 'e'));
  EXPECT_EQ(out[3].second.size(), 200u * 3);  // 200 replacement characters, not 200 bytes
  EXPECT_EQ(out[4], (std::pair<std::string, std::string>{"via", "1.1 Caddy"}));
}

TEST(ExtractTitle, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<html><TITLE lang=\"en\">Blocked Page</TITLE>", "Blocked Page"},
      {"<title>\n  Access   denied\n\t by policy </title>", "Access denied by policy"},
      {"<title>never closed", std::nullopt},
      {"<title>   \n </title>", std::nullopt},
      {"<title", std::nullopt},
      {"no title here", std::nullopt},
      {"<title>" + std::string(300, 'x') + "</title>", std::string(200, 'x')},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(extract_title(text), title) << text;
}

TEST(ViaIsOurEdge, Table) {
  EXPECT_TRUE(via_is_our_edge("1.1 Caddy"));
  EXPECT_TRUE(via_is_our_edge("HTTP/2.0 CADDY"));
  EXPECT_FALSE(via_is_our_edge("1.1 squid"));
  EXPECT_FALSE(via_is_our_edge(std::nullopt));
}

TEST(IsSinkholeIp, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"169.254.1.1", true},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"100.64.0.1", false},
      {"203.0.113.7", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& [ip, sinkhole] : cases) EXPECT_EQ(is_sinkhole_ip(make_address(ip)), sinkhole) << ip;
}

TEST(StatusTag, NumberOrFailed) {
  EXPECT_EQ(HttpObservation::status_tag(std::nullopt), "failed");
  EXPECT_EQ(HttpObservation::status_tag(403), "403");
}

TEST(CertificateTimeText, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"20250305120000Z", "Mar  5 12:00:00 2025 +00:00"},
      {"20251231235959Z", "Dec 31 23:59:59 2025 +00:00"},
      {"491112090807Z", "Nov 12 09:08:07 2049 +00:00"},
      {"not a time", "Invalid date: unparseable time"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(certificate_time_text(in), out) << in;
}

TEST(ReplyReader, WhatEndsAResponse) {
  struct Case {
    const char* name;
    std::string bytes;
    bool head;
    bool error_at_end;
    std::string body;
  };
  const Case cases[] = {
      {"closed before any byte", "", false, true, ""},
      {"length framed", "HTTP/1.1 204 No Content\r\n\r\n", true, false, ""},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nabc", true, false, "abc"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, true, "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, false, "abc"},
      {"head cut short", "HTTP/1.1 200 OK\r\nVia: x", false, true, ""},
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    std::optional<std::string> error;
    for (char ch : c.bytes) {  // one byte at a time: every boundary
      if (!error && !reader.enough()) error = reader.feed(std::string_view(&ch, 1));
    }
    if (!error && !reader.enough()) error = reader.eof();
    EXPECT_EQ(reader.head_done(), c.head) << c.name;
    EXPECT_EQ(error.has_value(), c.error_at_end) << c.name << ": " << error.value_or("");
    EXPECT_EQ(reader.body(), c.body) << c.name;
  }
}

// --- Certificates ------------------------------------------------------------------------

TlsObservation parse(const fakes::CertificateSpec& spec) {
  auto der = fakes::make_certificate_der(spec);
  return TlsObservation::from_der(der, "verified");
}

TEST(TlsObservationFromDer, IssuerClassTable) {
  struct Case {
    const char* name;
    std::vector<fakes::NameEntry> issuer;
    TlsIssuerClass expected;
  };
  const Case cases[] = {
      {"public issuer in any case",
       {{"O", V_ASN1_PRINTABLESTRING, "LET'S ENCRYPT"}, {"CN", V_ASN1_UTF8STRING, "R11"}},
       TlsIssuerClass::public_expected},
      {"public marker in the CN",
       {{"CN", V_ASN1_UTF8STRING, "Google Trust Services WR2"}},
       TlsIssuerClass::public_expected},
      {"company CA",
       {{"O", V_ASN1_UTF8STRING, "Acme Corp"}, {"CN", V_ASN1_UTF8STRING, "Acme Root"}},
       TlsIssuerClass::intercepted},
      {"neither O nor CN", {{"C", V_ASN1_PRINTABLESTRING, "DE"}}, TlsIssuerClass::unavailable},
  };
  for (const auto& c : cases) {
    auto o = parse({.issuer = c.issuer, .subject = {{"CN", V_ASN1_UTF8STRING, "api.example"}}});
    EXPECT_EQ(o.class_, c.expected) << c.name;
    EXPECT_EQ(o.subject_cn, "api.example") << c.name;
    EXPECT_EQ(o.not_before, "Mar  5 12:00:00 2025 +00:00") << c.name;
    EXPECT_EQ(o.source, "verified");
    EXPECT_FALSE(o.error) << c.name;
  }
}

TEST(FirstAttribute, OnlyTheFirstOfItsKindCounts) {
  // "Zscaler" in UTF-16 big-endian, as a BMPString.
  const std::string bmp("\0Z\0s\0c\0a\0l\0e\0r", 14);
  struct Case {
    const char* name;
    std::vector<fakes::NameEntry> issuer;
    std::optional<std::string> org;
  };
  const Case cases[] = {
      {"BMPString first", {{"O", V_ASN1_BMPSTRING, bmp}, {"O", V_ASN1_PRINTABLESTRING, "Zscaler"}}, std::nullopt},
      {"printable", {{"O", V_ASN1_PRINTABLESTRING, "Zscaler Inc"}}, "Zscaler Inc"},
      {"IA5", {{"O", V_ASN1_IA5STRING, "ia5 org"}}, "ia5 org"},
      {"invalid UTF-8", {{"O", V_ASN1_PRINTABLESTRING, "bad \xFF"}}, std::nullopt},
      {"teletex", {{"O", V_ASN1_T61STRING, "t61"}}, std::nullopt},
      {"none", {{"CN", V_ASN1_UTF8STRING, "only cn"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto der = fakes::make_certificate_der({.issuer = c.issuer, .subject = {}});
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr) << c.name << " " << der.size();
    EXPECT_EQ(first_attribute(X509_get_issuer_name(cert), NID_organizationName), c.org) << c.name;
    X509_free(cert);
  }
}

TEST(TlsObservationFromDer, UnparseableKeepsDigestAndSource) {
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01};
  auto o = TlsObservation::from_der(junk, "unverified_probe");
  EXPECT_EQ(o.class_, TlsIssuerClass::unavailable);
  EXPECT_EQ(o.source, "unverified_probe");
  ASSERT_TRUE(o.sha256);
  EXPECT_EQ(o.sha256->size(), 64u);
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->starts_with("certificate parse failed: ")) << *o.error;
  EXPECT_GT(o.error->size(), std::string("certificate parse failed: ").size());
  EXPECT_FALSE(o.issuer_org || o.issuer_cn || o.subject_cn || o.not_before || o.not_after);
  EXPECT_EQ(to_json(o).dump(), R"({"class":"unavailable","source":"unverified_probe","sha256":")" + *o.sha256 +
                                   R"(","error":")" + *o.error + "\"}");
}

// --- Vendor and class -----------------------------------------------------------------------

TEST(Vendor, BoundaryRuleAndRowOrder) {
  test_support::EnvOverride env;
  env.set("QUORREL_VENDOR_UMBRELLA_HOST", "Umbrella.Example").set("QUORREL_VENDOR_CHECK_POINT_DOMAIN", std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {"x-blocked-by: fortinet-fortigate\n", "fortinet"},
      {"server: my-fortigate\n", "fortinet"},
      {"server: xfortigate\n", "unknown"},
      {"server: xfortigate fortigate\n", "fortinet"},
      {"fortigatex\n", "fortinet"},  // only the character before counts
      {"fortinet first, then zscaler\n", "zscaler"},
      {"location: https://block.umbrella.example/\n", "cisco_umbrella"},
      {"nothing here\n", "unknown"},
      {"preset\n", "unknown"},
      {"eset\n", "eset"},
  };
  for (const auto& [evidence, vendor] : cases) EXPECT_EQ(vendor_from_evidence(evidence), vendor) << evidence;
}

TEST(Classify, Matrix) {
  auto obs = [](std::optional<std::uint16_t> status, bool edge) {
    HttpObservation o;
    o.status = status;
    o.our_edge = edge;
    return o;
  };
  const HttpObservation ours = obs(200, true), foreign = obs(200, false), failed = obs(std::nullopt, false);
  const DnsObservation public_dns{.class_ = DnsClass::public_, .ips = {}, .error = {}};
  const TlsObservation tls_ok{.class_ = TlsIssuerClass::public_expected};
  struct Case {
    const HttpObservation* b;
    const HttpObservation* n;
    BlockClass expected;
  };
  const Case matrix[] = {
      {&ours, &ours, BlockClass::ours},
      {&ours, &foreign, BlockClass::mixed},
      {&ours, &failed, BlockClass::mixed},
      {&foreign, &ours, BlockClass::mixed},
      {&foreign, &foreign, BlockClass::foreign_response},
      {&foreign, &failed, BlockClass::foreign_response},
      {&failed, &ours, BlockClass::mixed},
      {&failed, &foreign, BlockClass::foreign_response},
      {&failed, &failed, BlockClass::connection_failed},
  };
  for (const auto& c : matrix) {
    EXPECT_EQ(classify(public_dns, tls_ok, *c.b, *c.n), c.expected)
        << c.b->status.has_value() << c.b->our_edge << c.n->status.has_value() << c.n->our_edge;
  }
  const DnsObservation sinkhole{.class_ = DnsClass::sinkhole, .ips = {"127.0.0.1"}, .error = {}};
  const TlsObservation intercepted{.class_ = TlsIssuerClass::intercepted};
  EXPECT_EQ(classify(sinkhole, intercepted, ours, ours), BlockClass::dns_sinkhole);
  EXPECT_EQ(classify(public_dns, intercepted, ours, ours), BlockClass::tls_intercepted);
}

// --- Probes against fakes ---------------------------------------------------------------------

class Probes : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    auto r = rt.block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  pa::Runtime rt = pa::Runtime::create({.name = "probe-test", .worker_threads = 2}).value();
};

TEST_F(Probes, BodyKeepsTheFirst4096BytesAndReplacesACutCharacter) {
  fakes::FakeCrashService server;
  // 4,095 ASCII bytes, then a two-byte character straddling the limit.
  std::string body = std::string(4095, 'a') + "\xC3\xA9" + std::string(5904, 'b');
  server.set_responder([&](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 200, .headers = {{"Set-Cookie", "s=1"}}, .body = body};
  });
  auto [o, cert] = run(probe_builtin_tls(server.base_url() + "/health", false));
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.version, "HTTP/1.1");
  EXPECT_EQ(o.remote_addr, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(cert);
  ASSERT_TRUE(o.body);
  EXPECT_EQ(*o.body, std::string(4095, 'a') + "\xEF\xBF\xBD");
  EXPECT_FALSE(o.error);
  auto native = run(probe_native(server.base_url() + "/health"));
  EXPECT_EQ(native.status, 200);
  EXPECT_EQ(native.body, o.body);
  EXPECT_EQ(native.remote_addr, o.remote_addr);
  EXPECT_FALSE(native.error) << *native.error;
  bool dropped = false;
  for (const auto& [k, v] : native.headers) dropped = dropped || (k == "set-cookie" && v == "[dropped]");
  EXPECT_TRUE(dropped);
}

TEST_F(Probes, ABodyCutShortKeepsStatusHeadersAndBytes) {
  fakes::RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nVia: 1.1 Caddy\r\n\r\npartial");
  auto [o, cert] = run(probe_builtin_tls(server.url("/health"), false));
  EXPECT_EQ(o.status, 200);
  EXPECT_TRUE(o.our_edge);
  EXPECT_EQ(o.body, "partial");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->starts_with("body read failed: ")) << *o.error;
  auto native = run(probe_native(server.url("/health")));
  EXPECT_EQ(native.status, 200);
  EXPECT_EQ(native.body, "partial");
  ASSERT_TRUE(native.error);
  EXPECT_TRUE(native.error->starts_with("body read failed: ")) << *native.error;
}

TEST_F(Probes, RefusedConnectionIsAFailedObservation) {
  std::uint16_t port;
  {
    fakes::RawHttpServer closed("");
    port = closed.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto [o, cert] = run(probe_builtin_tls(url, false));
  EXPECT_FALSE(o.status);
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->starts_with("error sending request for url (" + url + ") -> ")) << *o.error;
  EXPECT_NE(o.error->find("Connection refused"), std::string::npos) << *o.error;
  auto native = run(probe_native(url));
  EXPECT_FALSE(native.status);
  EXPECT_TRUE(native.error && native.error->starts_with("error sending request for url ("))
      << native.error.value_or("");
}

TEST_F(Probes, RedirectsAreFollowedOnlyWhenAsked) {
  fakes::FakeCrashService target;
  target.set_responder(
      [](const fakes::ReceivedRequest&) { return fakes::Reply{.status = 200, .body = "<title>Landed</title>"}; });
  fakes::FakeCrashService hop;
  hop.set_responder([&](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 302, .headers = {{"Location", target.base_url() + "/there"}}};
  });
  auto [followed, c1] = run(probe_builtin_tls(hop.base_url() + "/", true));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.title, "Landed");
  EXPECT_FALSE(followed.body);  // a probe that follows redirects keeps no body
  auto [stayed, c2] = run(probe_builtin_tls(hop.base_url() + "/", false));
  EXPECT_EQ(stayed.status, 302);

  fakes::FakeCrashService loop;
  loop.set_responder([&](const fakes::ReceivedRequest&) {
    return fakes::Reply{.status = 301, .headers = {{"Location", "/again"}}};
  });
  auto [looped, c3] = run(probe_builtin_tls(loop.base_url() + "/", true));
  EXPECT_FALSE(looped.status);
  EXPECT_NE(looped.error.value_or("").find("too many redirects"), std::string::npos);
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST_F(Probes, DnsOfLocalhostIsASinkholeAndNoHostIsLiteral) {
  auto local = run(observe_dns(std::string("localhost")));
  EXPECT_EQ(local.class_, DnsClass::sinkhole);
  ASSERT_FALSE(local.ips.empty());
  EXPECT_EQ(local.ips.front(), "127.0.0.1");
  EXPECT_TRUE(std::is_sorted(local.ips.begin(), local.ips.end(), [](const std::string& a, const std::string& b) {
    return make_address(a) < make_address(b);
  }));
  auto literal = run(observe_dns(std::nullopt));
  EXPECT_EQ(literal.class_, DnsClass::literal);
  EXPECT_TRUE(literal.ips.empty());
  EXPECT_EQ(to_json(literal).dump(), R"({"class":"literal","ips":[]})");
}

}  // namespace
}  // namespace app_lib::core::logging::network_block_forensics
