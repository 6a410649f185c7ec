#include "src/core/server/otel_export.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "tests/fakes/fake_crash_service.h"
#include "tests/support/env_override.h"

namespace app_lib::core::server::otel_export {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kIngestToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(TurnTraces, RegistrationsAndTheirAge) {
  TurnTraceRegistry r;
  EXPECT_FALSE(r.lookup("never"));
  const UnixNanos minute = 60'000'000'000ULL;
  UnixNanos t0 = now_unix_nanos();
  r.register_turn("old", t0);
  r.register_turn("older", t0 - minute);
  auto first = *r.lookup("old");
  r.register_turn("old", t0);
  auto second = *r.lookup("old");
  EXPECT_NE(first.trace_id, second.trace_id);
  EXPECT_NE(first.parent_span_id, second.parent_span_id);
  // 29 minutes after it, "older" survives another turn's registration; at 30 minutes it goes.
  r.register_turn("other", t0 + 28 * minute);
  EXPECT_TRUE(r.lookup("older"));
  r.register_turn("other2", t0 - minute + kRegistrationLifeNanos);
  EXPECT_FALSE(r.lookup("older"));
  EXPECT_TRUE(r.lookup("old"));
  auto taken = r.take("old");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->trace_id, second.trace_id);
  EXPECT_FALSE(r.take("old"));
}

TEST(TurnTraces, Ids) {
  for (int i = 0; i < 50; ++i) {
    std::string trace = random_hex_id(16);
    std::string span = new_span_id();
    EXPECT_TRUE(std::regex_match(trace, std::regex("[0-9a-f]{32}"))) << trace;
    EXPECT_TRUE(std::regex_match(span, std::regex("[0-9a-f]{16}"))) << span;
    EXPECT_NE(trace, std::string(32, '0'));
  }
  EXPECT_EQ(to_decimal((UnixNanos(1) << 64) + 5), "18446744073709551621");
  EXPECT_EQ(export_url("http://h:1//"), "http://h:1/otlp/v1/traces");
}

TEST(TurnTraces, PayloadLayout) {
  SpanData root{
      .start_unix_nanos = 10, .end_unix_nanos = 20, .trace_id = "t", .span_id = "s", .name = "user.turn", .kind = 1};
  SpanData proxy{.start_unix_nanos = 11,
                 .end_unix_nanos = 12,
                 .trace_id = "t",
                 .span_id = "p",
                 .name = "app.proxy",
                 .events = {{15, "upstream"}},
                 .attributes = {{"a", "1"}, {"a", "2"}},
                 .parent_span_id = "s",
                 .is_error = true};
  json p = otlp_payload("quorrel-app", {root, proxy});
  ASSERT_EQ(p["resourceSpans"].size(), 1u);
  const json& rs = p["resourceSpans"][0];
  EXPECT_EQ(rs["resource"]["attributes"], json::parse(R"([{"key":"service.name","value":{"stringValue":"quorrel-app"}},
                            {"key":"platform","value":{"stringValue":"linux"}},
                            {"key":"app_version","value":{"stringValue":"2.2.15"}}])"));
  EXPECT_EQ(rs["scopeSpans"][0]["scope"], json::parse(R"({"name":"quorrel-client"})"));
  const json& spans = rs["scopeSpans"][0]["spans"];
  EXPECT_EQ(spans[0], json::parse(R"({"traceId":"t","spanId":"s","name":"user.turn","kind":1,
      "startTimeUnixNano":"10","endTimeUnixNano":"20","events":[],"attributes":[],"status":{"code":1}})"));
  EXPECT_EQ(spans[1]["parentSpanId"], "s");
  EXPECT_EQ(spans[1]["status"]["code"], 2);
  EXPECT_EQ(spans[1]["events"], json::parse(R"([{"timeUnixNano":"15","name":"upstream"}])"));
  EXPECT_EQ(spans[1]["attributes"].size(), 2u) << "duplicates kept";
}

class Export : public testing::Test {
 protected:
  Export() { env.set("QUORREL_OTLP_INGEST_TOKEN", kIngestToken); }
  fakes::FakeCrashService endpoint;
  test_support::EnvOverride env;
  std::vector<json> spans_posted() {
    std::vector<json> out;
    for (const auto& r : endpoint.requests()) {
      json body = json::parse(r.body);
      for (const auto& s : body["resourceSpans"][0]["scopeSpans"][0]["spans"]) out.push_back(s);
    }
    return out;
  }
};

TEST_F(Export, FinishedProxySpansReachTheEndpoint) {
  TurnContext ctx{"0123456789abcdef0123456789abcdef", "00112233aabbccdd"};
  for (std::uint16_t status : {499, 500}) {
    auto rec = ProxySpanRecorder::start_named(ctx, endpoint.base_url() + "//", "app.proxy /v1/responses");
    EXPECT_TRUE(rec.traceparent()->starts_with("00-0123456789abcdef0123456789abcdef-"));
    add_event_opt(&rec, "upstream_headers");
    add_attribute_opt(&rec, "relay.attempt", "1");
    finish_opt(&rec, status);
    EXPECT_FALSE(rec.traceparent());
    finish_opt(&rec, 200);
    add_event_opt(&rec, "late");
  }
  finish_opt(nullptr, 200);
  ASSERT_TRUE(endpoint.wait_for_requests(2, std::chrono::seconds(20)));
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u) << "each span once, alone";
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/otlp/v1/traces");
    EXPECT_EQ(r.headers.at("x-quorrel-otlp"), kIngestToken);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  auto spans = spans_posted();
  std::map<std::string, int> codes;
  for (const auto& s : spans) {
    EXPECT_EQ(s["parentSpanId"], "00112233aabbccdd");
    EXPECT_EQ(s["kind"], 3);
    EXPECT_EQ(s["events"].size(), 1u);
    ASSERT_EQ(s["attributes"].size(), 2u);
    EXPECT_EQ(s["attributes"][1]["key"], "http.response.status_code");
    codes[s["attributes"][1]["value"]["stringValue"].get<std::string>()] = s["status"]["code"].get<int>();
  }
  EXPECT_EQ(codes, (std::map<std::string, int>{{"499", 1}, {"500", 2}}));
}

TEST_F(Export, ASlowEndpointNeverDelaysTheCaller) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  endpoint.set_responder([&, released](const fakes::ReceivedRequest&) {
    arrived.set_value();
    released.wait();
    return fakes::Reply{200, {}, "{}"};
  });
  export_spans(endpoint.base_url(), "quorrel-webview",
               {SpanData{.trace_id = "t", .span_id = "s", .name = "user.turn"}});
  // export_spans has returned while the endpoint still holds the request.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  release.set_value();
  ASSERT_TRUE(endpoint.wait_for_requests(1, std::chrono::seconds(20)));
  export_spans(endpoint.base_url(), "quorrel-webview", {});
  endpoint.set_responder({});
}

}  // namespace
}  // namespace app_lib::core::server::otel_export
