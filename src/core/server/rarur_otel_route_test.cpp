// The agent trace intake over real sockets: the loopback server's route row,
// its token check, content type, body limit and the failure reports.
#include "src/core/server/rarur_otel_route.h"

#include <gtest/gtest.h>

#include <thread>

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "src/core/server/http_server.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::rarur_otel_route {
namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
using nlohmann::json;
using std::chrono::seconds;

// Runs a real loopback server on its own thread and posts OTLP/JSON bodies to it with libcurl, so
// each check passes through HTTP parsing, routing and the handler. The fixture issues tokens by
// calling the registry in the same process, sends them as a header, then reads the response status
// and the process-wide report recorder. Time comes from a manual clock, so expiry and rate windows
// move only when a test advances it. Registry and recorder are shared by the whole process, which
// is why the fixture resets them before each case.
struct RunningServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<http_server::LocalServer> server;
  std::thread loop;

  RunningServer() {
    // Port 0 lets the system pick a free port; post() asks the server for the number it got.
    auto bound = http_server::bind_addr(io.get_executor(), "127.0.0.1:0");
    if (!bound) throw std::runtime_error("bind failed");
    server = http_server::LocalServer::serve(std::move(*bound), http_server::minimal_context());
    loop = std::thread([this] { io.run(); });
  }
  ~RunningServer() {
    // The loop thread must still be running here so the shutdown can make progress. It has to be
    // joined before the members go, since destroying a joinable std::thread ends the process.
    server->shutdown(std::chrono::milliseconds(1000));
    work.reset();
    io.stop();
    loop.join();
  }
};

// libcurl may deliver one body in several pieces, so this appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  // Stays 0 when no response arrived, so a failed transfer fails every status expectation.
  long status = 0;
  std::string body;
};

// The success value is a parameter because OTLP wraps values by type: the tests pass a boolean as
// well as the string "false".
json failure_event(const std::string& conversation, const std::string& call, json success = {{"boolValue", false}}) {
  return {{"name", "rarur.tool_result"},
          {"attributes", json::array({{{"key", "event.name"}, {"value", {{"stringValue", "rarur.tool_result"}}}},
                                      {{"key", "tool_name"}, {"value", {{"stringValue", "apply_patch"}}}},
                                      {{"key", "success"}, {"value", success}},
                                      {{"key", "conversation.id"}, {"value", {{"stringValue", conversation}}}},
                                      {{"key", "call_id"}, {"value", {{"stringValue", call}}}}})}};
}

std::string otlp(const json& events) {
  json body = {{"resourceSpans",
                json::array({{{"scopeSpans", json::array({{{"spans", json::array({{{"events", events}}})}}})}}})}};
  return body.dump();
}

class TraceIntake : public testing::Test {
 protected:
  TraceIntake() {
    reset_for_tests();
    fakes::ReportRecorder::get().clear();
  }
  ~TraceIntake() override { reset_for_tests(); }

  Reply post(std::optional<std::string> token, const std::string& body,
             std::optional<std::string> content_type = "application/json") {
    Reply reply;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    if (token) list = curl_slist_append(list, (std::string(kTokenHeader) + ": " + *token).c_str());
    // A header name with nothing after the colon makes libcurl drop the form content type it would
    // otherwise add to a POST.
    list = curl_slist_append(list, content_type ? ("Content-Type: " + *content_type).c_str() : "Content-Type:");
    // Keeps libcurl from announcing a large body with Expect: 100-continue and waiting for the
    // go-ahead.
    list = curl_slist_append(list, "Expect:");
    std::string url = fmt::format("http://127.0.0.1:{}{}", server.server->port(), kPath);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // libcurl keeps only the pointer here, so the body must outlive the perform call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return reply;
  }
  // Read right after post() returns, so the tests rely on reports being recorded before the
  // response is sent.
  std::size_t reports() { return fakes::ReportRecorder::get().count("prompt", "rarur_apply_patch_failed"); }

  // Declaration order matters: the clock is overridden before the server starts, and on teardown
  // the server's thread is joined before the override ends.
  pa::ManualClock clock;
  pa::ClockOverride use{clock};
  RunningServer server;
};

TEST_F(TraceIntake, TokenChecks) {
  std::string token = issue_token("turn-1");
  ASSERT_EQ(token.size(), 64u);
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A token made only of digits has no letter to raise, so one is forced in to keep this case
  // different from the live token.
  if (upper == token) upper[0] = 'A';
  struct Case {
    const char* name;
    std::optional<std::string> token;
    long status;
  } cases[] = {
      {"live token", token, 200},          {"missing header", std::nullopt, 401},
      {"upper-case hex", upper, 401},      {"63 characters", token.substr(0, 63), 401},
      {"65 characters", token + "0", 401}, {"never issued", std::string(64, 'a'), 401},
  };
  for (const auto& c : cases) {
    Reply r = post(c.token, "{}");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, "{}") << c.name;
  }
  // A new token for the same turn replaces the first one.
  std::string second = issue_token("turn-1");
  EXPECT_NE(second, token);
  EXPECT_EQ(post(token, "{}").status, 401);
  EXPECT_EQ(post(second, "{}").status, 200);
}

TEST_F(TraceIntake, ContentTypeAndBody) {
  std::string token = issue_token("turn-1");
  EXPECT_EQ(post(token, "{}", "application/json; charset=utf-8").status, 200);
  EXPECT_EQ(post(token, "{}", " application/json ").status, 200);
  EXPECT_EQ(post(token, "{}", "Application/JSON").status, 415);
  EXPECT_EQ(post(token, "{}", "text/plain").status, 415);
  EXPECT_EQ(post(token, "{}", std::nullopt).status, 415);
  EXPECT_EQ(post(token, "{not json").status, 400);
  // Valid JSON of an unexpected shape is accepted and simply yields no failures.
  EXPECT_EQ(post(token, R"({"resourceSpans":5})").status, 200);

  std::string exact = R"({"pad":")";
  // The opening is 8 bytes and the closing 2, so 4194294 letters bring the body to exactly 4194304
  // bytes.
  exact += std::string(kBodyLimit - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kBodyLimit);
  EXPECT_EQ(post(token, exact).status, 200);
  // A trailing space is still valid JSON, so only the size can cause this refusal.
  EXPECT_EQ(post(token, exact + " ").status, 413);
}

TEST_F(TraceIntake, FailuresAreReportedOnceAndCapped) {
  std::string token = issue_token("turn-1");
  // Of the five events two count: the repeat of call-1, the successful call and the event with an
  // empty conversation id add nothing.
  json events = json::array({failure_event("conv", "call-1"), failure_event("conv", "call-1"),
                             failure_event("conv", "ok", {{"boolValue", true}}),
                             failure_event("conv", "str", {{"stringValue", "false"}}), failure_event("", "call-2")});
  EXPECT_EQ(post(token, otlp(events)).status, 200);
  EXPECT_EQ(reports(), 2u) << "call-1 once and the string false";
  // A second request with the same token shows that duplicates are remembered per token, not per
  // request.
  EXPECT_EQ(post(token, otlp(json::array({failure_event("conv", "call-1")}))).status, 200);
  EXPECT_EQ(reports(), 2u) << "the same failure again";

  auto all = fakes::ReportRecorder::get().reports();
  ASSERT_FALSE(all.empty());
  const auto& report = all.back();
  EXPECT_EQ(report.tags.at("diagnostic_schema"), "rarur_tool_failure_v1");
  EXPECT_EQ(report.tags.at("tool_name"), "apply_patch");
  EXPECT_EQ(report.extra["turn_id_hash"], hash128("turn-1"));
  EXPECT_EQ(report.extra["call_id_hash"].get<std::string>().size(), 32u);

  // Four per token: the fifth distinct failure is not reported.
  EXPECT_EQ(
      post(token,
           otlp(json::array({failure_event("conv", "c3"), failure_event("conv", "c4"), failure_event("conv", "c5")})))
          .status,
      200);
  // Two of the token's four were already used, so c3 and c4 go out and c5 is dropped, while the
  // request still gets 200.
  EXPECT_EQ(reports(), 4u);
}

TEST_F(TraceIntake, ThirtyReportsAMinute) {
  // Eight tokens with four failures each offer 32 reports without any token passing its own cap.
  // Turns 0 to 6 use 28, so turn 7 gets two through.
  for (int t = 0; t < 8; ++t) {
    std::string token = issue_token(fmt::format("turn-{}", t));
    json events = json::array();
    for (int i = 0; i < 4; ++i) events.push_back(failure_event("conv", fmt::format("{}-{}", t, i)));
    EXPECT_EQ(post(token, otlp(events)).status, 200);
  }
  EXPECT_EQ(reports(), 30u) << "the 31st report within 60 s is dropped";
  // Exactly 60 s later the window has room again; the fresh token has its own four unused.
  clock.advance(seconds(60));
  std::string fresh = issue_token("turn-fresh");
  EXPECT_EQ(post(fresh, otlp(json::array({failure_event("conv", "after")}))).status, 200);
  EXPECT_EQ(reports(), 31u);
}

TEST_F(TraceIntake, RetiredAndEvictedTokens) {
  std::string token = issue_token("turn-1");
  retire_turn("turn-1");
  clock.advance(seconds(1));
  EXPECT_EQ(post(token, "{}").status, 200);
  clock.advance(seconds(2));
  EXPECT_EQ(post(token, "{}").status, 401) << "retired 3 s ago";

  std::string first = issue_token("t0");
  // Together with t0 this makes 128 tokens, the table's bound. The next issue evicts t0 although
  // it was used just before, so recent use does not protect a token.
  for (int i = 1; i < 128; ++i) issue_token(fmt::format("t{}", i));
  EXPECT_EQ(post(first, "{}").status, 200);
  issue_token("t128");
  EXPECT_EQ(post(first, "{}").status, 401);

  // Tokens live 30 minutes.
  std::string last = issue_token("t-last");
  clock.advance(seconds(1799));
  EXPECT_EQ(post(last, "{}").status, 200);
  // The life ends at exactly 1800 s, and the successful post one second earlier did not extend it.
  clock.advance(seconds(1));
  EXPECT_EQ(post(last, "{}").status, 401);
}

TEST_F(TraceIntake, AnUnusableRegistryIsReportedOnce) {
  // One failure makes the registry unusable for the later calls too: both issues give an empty
  // token and the post gets 401, yet only one report is made.
  token_registry().fail_next_use();
  EXPECT_EQ(issue_token("turn-1"), "");
  EXPECT_EQ(issue_token("turn-1"), "");
  EXPECT_EQ(post(std::string(64, 'a'), "{}").status, 401);
  EXPECT_EQ(fakes::ReportRecorder::get().count("prompt", "rarur_otel_registry_poisoned"), 1u);
}

}  // namespace
}  // namespace app_lib::core::server::rarur_otel_route
