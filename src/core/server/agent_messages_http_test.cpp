/*
 * Drives the relay route in process against scripted fakes and checks three things: what the agent
 * receives, what the service was sent, and what was logged, reported or recorded on the way. A
 * test builds a request, passes it through the route on the fixture's runtime and pulls the
 * answer's stream chunk by chunk, while gates in the scripted replies hold the service at a chosen
 * piece so that order can be asserted without sleeping. The report recorder, the turn-stop
 * records, the admission registry and the throttling windows outlive a single test, so tests clear
 * them, take ids of their own or move the clock before they count. A recorder is cleared after the
 * setup and before the requests whose lines are counted. The tests of the SSE diagnostics need no
 * fixture and feed chunks straight into the counter.
 */
#include "src/core/server/agent_messages_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/otel_export.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/png_fixtures_test_support.h"
#include "src/core/server/turn_admission.h"
#include "src/core/server/webp_transport.h"
#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/generated_body_server.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"

namespace app_lib::core::server::agent_messages_route {
namespace {

namespace pa = platform::async;
namespace ra = relay_auth;
using fakes::FakeModelService;
using nlohmann::json;
using namespace std::chrono_literals;

// The fixture completes a session write for this identity before a test body runs, so the launches
// started by relay_key have a session to stand on.
const ra::SessionIdentity kAlice{"user-a", "sess-1"};

// A response flattened for comparison, with a streamed body appended to the plain one. When the
// route gives an error in place of a response, closed_unanswered is set and status stays 0; broken
// can become true only for a streamed body.
struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool broken = false;
  bool closed_unanswered = false;
  // Names compare without regard to case and the first match wins. An absent header and one with
  // an empty value both give "", so a comparison with "" cannot tell them apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::iequals(k, name)) return v;
    }
    return "";
  }
};

// Holds the whole relay in one process: the runtime, the key issuer, a fake service and the
// dependencies handed to the route. Tests change deps before sending a request, for example to
// take the broker away or to point api_base elsewhere.
class Relay : public ::testing::Test {
 protected:
  Relay() {
    auth = ra::RelayAuth::create(ra::RelayAuthOptions{.runtime = rt.handle()});
    auto pending = auth->begin_session_write(kAlice);
    auth->finish_session_write(pending, true);
    // The webp tests hand this same string, with its slash, to observe_api_capability and
    // webp_decision, so what they register concerns the base the route is given.
    deps.api_base = service.base_url() + "/";
    deps.client = core::http::Client::create(rt.handle().executor());
    deps.relay_upstream = std::make_shared<const RelayUpstream>(
        RelayUpstream{auth, [this](ra::SessionIdentity) -> ra::MintFuture {
                        // The coroutine lambda captures nothing and gets the counters as
                        // parameters. Captures would live in the lambda object, a temporary that
                        // is gone once the call returns, while parameters are kept in the
                        // coroutine's frame; the references point at fixture members.
                        return [](std::atomic<int>& n, std::atomic<int>& fail_from) -> ra::MintFuture {
                          // Each mint takes the next number, starting at 1, and puts it into its
                          // token. A test can thus read from an authorization header which mint a
                          // request used: "minted-1" for the first, "minted-2" for the one after a
                          // refusal.
                          int k = ++n;
                          // With fail_from at 2, mint 1 succeeds and mint 2 and those after it
                          // fail, which lets a first attempt through and breaks its retry.
                          if (fail_from > 0 && k >= fail_from) co_return std::unexpected(ra::MintError{"mint_network"});
                          co_return ra::Minted{"minted-" + std::to_string(k), 3600, {}};
                        }(mints, fail_mints_from);
                      }});
    deps.lookup = [](const std::string&) { return std::optional<bool>(false); };
    // Stops are kept outside the fixture, so one left by an earlier test under the same turn id
    // could otherwise be taken by this one.
    reset_turn_records_for_tests();
  }
  // The destructor body runs before the members are destroyed, so the client shuts down while the
  // runtime whose executor it was created with still exists.
  ~Relay() override { deps.client->shutdown(); }

  // Runs the whole launch: a ticket is taken, exchanged for a lease, and the lease is stored. Each
  // call adds a lease, so leases.back() belongs to the key issued last, and that is the one the
  // revocation tests revoke. The key is returned as a string of its own.
  std::string relay_key() {
    auto launch = auth->begin_identified_launch();
    auto lease = auth->issue_for_launch_token(launch->ticket.encode());
    leases.push_back(std::make_shared<ra::RelayKeyLease>(std::move(*lease)));
    return std::string(leases.back()->key());
  }

  // The empty default body also serves tests that put a BodySource of their own into req.body
  // afterwards, to make the body fail or to act while it is being read.
  static http::Request request(std::string method, std::string target,
                               std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    r.body = http::memory_body(std::move(body));
    return r;
  }

  // The route's answer; a streamed body is left unread.
  std::expected<http::Response, std::string> call(http::Request& req) {
    // There are two layers of result here. The outer one says whether the coroutine was joined;
    // the inner one is the route's, where an error means that the agent gets no response at all.
    // The request and deps are passed by reference, which holds because block_on waits for the
    // coroutine to finish.
    auto r = rt.block_on(
        [](http::Request& q, const RelayDeps& d) -> boost::asio::awaitable<std::expected<http::Response, std::string>> {
          co_return co_await handle_with_api_base_url_and_context_lookup(q, d);
        }(req, deps));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // An empty chunk means the end of the body, after a clean end and a broken one alike;
  // ended_with_error tells the two apart. A failed join gives a text that is not empty, so a
  // comparison fails on it and does not take it for the end.
  std::string next(const http::Response& r) {
    auto c = rt.block_on([](std::shared_ptr<http::ResponseStream> s) -> boost::asio::awaitable<std::string> {
      co_return co_await s->next_chunk();
    }(r.stream));
    return c ? *c : std::string("<join failed>");
  }
  // The agent's body read until it holds as many bytes as `want` (pieces
  // that waited together come joined), or to its end; what came.
  std::string read_as_long_as(const http::Response& r, std::string_view want) {
    std::string got;
    // Bytes are counted and not reads, since the number of reads varies with how pieces were
    // joined. A last chunk that runs past the wanted size is kept whole, so comparing the result
    // for equality also catches bytes that came too early.
    while (got.size() < want.size()) {
      std::string c = next(r);
      if (c.empty()) break;
      got += c;
    }
    return got;
  }
  // Reads the answer to its end, so it suits replies that end by themselves. A test that must act
  // in the middle of a stream (release a gate, revoke a key, leave) uses call and next, because a
  // piece held at a gate would keep this loop waiting.
  Answer run(http::Request req) {
    auto r = call(req);
    Answer a;
    if (!r) {
      a.closed_unanswered = true;
      return a;
    }
    a.status = r->status;
    a.headers = r->headers;
    a.body = r->body;
    if (r->stream) {
      for (;;) {
        std::string c = next(*r);
        if (c.empty()) break;
        a.body += c;
      }
      // Asked after the empty chunk has been seen, when it is settled how the stream ended.
      a.broken = r->stream->ended_with_error();
    }
    return a;
  }

  // Declared first, so it exists when the constructor body asks for its handle and is destroyed
  // after the other members. The test thread waits in block_on while two workers run the route.
  pa::Runtime rt = pa::Runtime::create({.name = "relay-test", .worker_threads = 2}).value();
  std::shared_ptr<ra::RelayAuth> auth;
  std::vector<std::shared_ptr<ra::RelayKeyLease>> leases;
  // Atomic because the mint coroutine changes it on the runtime while the test thread reads it.
  std::atomic<int> mints{0};
  std::atomic<int> fail_mints_from{0};  // 0: every mint succeeds
  FakeModelService service;
  RelayDeps deps;
};

const std::string kBody = R"({"model":"m","input":[]})";

// Each case must be answered by the relay itself, and the texts are compared whole because the
// agent sees them as they are. An error in any case must not reach the service, which the last
// check covers for the table at once.
TEST_F(Relay, LocalAnswersOfTheIntake) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string missing = "Missing scoped token. Expected x-api-key or Authorization: Bearer.";
  const std::string ended =
      R"({"error_code":"invalid_scoped_token","message":"Your Quorrel session ended. Sign in again.","request_id":"local-proxy"})";
  std::string key = relay_key();
  // Some cases differ from accepted input by little. "BEARER" in capitals is not taken as the
  // scheme; tokens "a" and "b" in the two headers are refused, while equal ones pass in the
  // streaming test below. The blanks around "~rp.abc" do not hide it, and the upgrade is found as
  // one item of a connection list. A relay key needs a turn id, while a plain token can do without
  // one.
  std::vector<Case> cases = {
      {"no credential", "POST", "/v1/responses", {}, kBody, 401, missing},
      {"capital prefix", "POST", "/v1/responses", {{"authorization", "BEARER tok"}}, kBody, 401, missing},
      {"tokens differ",
       "POST",
       "/v1/responses",
       {{"authorization", "Bearer a"}, {"x-api-key", "b"}},
       kBody,
       401,
       missing},
      {"blank in token", "POST", "/v1/responses", {{"x-api-key", "a b"}}, kBody, 401, missing},
      {"relay key without turn",
       "POST",
       "/v1/responses",
       {{"authorization", "Bearer " + key}},
       kBody,
       400,
       "Missing x-quorrel-turn-id: relay-authenticated Responses calls must belong to a turn."},
      {"unknown relay key",
       "POST",
       "/v1/responses",
       {{"authorization", "Bearer " + std::string(ra::relay_key_header_segment()) + ".x.y"}},
       kBody,
       401,
       ended},
      {"other path", "POST", "/v1/responses/other", {{"x-api-key", "tok"}}, kBody, 404, "not found"},
      {"upgrade",
       "GET",
       "/v1/responses",
       {{"x-api-key", "tok"}, {"upgrade", "websocket"}, {"connection", "keep-alive, Upgrade"}},
       "",
       426,
       "Responses websocket relay is not enabled in this local proxy; falling back to HTTP."},
      {"empty body", "POST", "/v1/responses", {{"x-api-key", "tok"}}, "", 400, "empty body"},
      {"unbound retained process",
       "POST",
       "/v1/responses",
       {{"x-api-key", "tok"}, {"x-quorrel-turn-id", " ~rp.abc "}},
       kBody,
       400,
       R"({"error_code":"retained_process_unbound","message":"This agent process is not bound to a turn.","request_id":"local-proxy","retryable":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = run(request(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // The path works as a prefix: further down, a lookup of /v1/responses also finds
  // /v1/responses/fresh. A lookup of "/" therefore covers whatever the service might have
  // received.
  EXPECT_TRUE(service.requests_to("/").empty());
}

TEST_F(Relay, ARelayKeyWithoutABrokerIsAnEndedSession) {
  std::string key = relay_key();
  // The key was properly issued; what is missing is the broker that could turn it into a service
  // token. The agent gets the same error code as for an unknown relay key.
  deps.relay_upstream = nullptr;
  Answer a = run(
      request("POST", "/v1/responses", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-1"}}, kBody));
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(json::parse(a.body)["error_code"], "invalid_scoped_token");
}

TEST_F(Relay, TheBodyCeilingAcceptsExactlyItsSize) {
  // Nothing listens there: an accepted body ends in the unreachable answer.
  deps.api_base = "http://127.0.0.1:1";
  // kBodyCeiling is 134,217,728 bytes, as the log line checked below shows. This body has exactly
  // that size and gets through to the connection attempt, so its 502 proves the limit is
  // inclusive; one more byte gives 134,217,729 and a 413.
  std::string exact(kBodyCeiling, 'a');
  Answer accepted = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, exact));
  EXPECT_EQ(accepted.status, 502u);
  EXPECT_EQ(accepted.body, kUnreachableText);
  exact.push_back('a');
  Answer over = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, exact));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "request body too large");
  // Within the report window every oversized body is logged, none reported again.
  fakes::ReportRecorder::get().clear();
  (void)run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, exact));
  // With a turn id the same oversized body is answered by a 400 whose JSON holds a stop code and
  // the request's own id, in place of the plain 413 text. The code is also recorded under the
  // turn, which is checked next.
  Answer turn = run(request("POST", "/v1/responses",
                            {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-9"}, {"x-request-id", "r1"}}, exact));
  EXPECT_EQ(turn.status, 400u);
  EXPECT_EQ(
      turn.body,
      R"({"error_code":"payload_too_large","message":"This chat is too large to send.","reason":"http_body_limit","request_id":"r1","retryable":false})");
  // Two layers again: the outer optional comes from with, the inner one from take, so both are
  // tested before the code is read.
  auto stop = recorded_turn_stops().with([](RecordedTurnStops& t) { return t.take("turn-9", pa::now()); });
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ((*stop)->code, "payload_too_large");
  // Two oversized requests came after the recorder was cleared, hence two lines. The first
  // oversized request, sent before the clearing, had already used up the window's report, hence
  // none here.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("limit_bytes=134217728 body_bytes=134217729"), 2u);
  EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "responses_body_over_ceiling"), 0u);
}

TEST_F(Relay, AStreamedAnswerArrivesInOrderAndTheServiceIsNotReadPastItsGate) {
  auto stream = FakeModelService::sse({{"response.created", {{"type", "response.created"}}},
                                       {"response.output_text.delta", {{"type", "response.output_text.delta"}}},
                                       {"response.completed", {{"type", "response.completed"}}}});
  // Holds the third piece at the service until the test has received the first two. A relay that
  // collected the whole answer before passing it on would get stuck here.
  stream.pieces[2].after_gate = "last";
  // The cookie and the length must not reach the agent, while the request id must. The service's
  // length describes its own message, not the stream the relay sends.
  stream.headers.push_back({"set-cookie", "x=1"});
  stream.headers.push_back({"content-length", "999"});
  stream.headers.push_back({"x-request-id", "up-1"});
  service.script("/v1/responses", {stream});
  // Both credential headers carry the same token, which is accepted. The service then gets it
  // once, as authorization, and no x-api-key.
  auto req = request("POST", "/v1/responses",
                     {{"authorization", "Bearer tok"},
                      {"traceparent", "00-a-b-01"},
                      {"x-api-key", "tok"},
                      {"content-encoding", "gzip"},
                      {"x-quorrel-turn-id", "turn-chunked"}},
                     kBody);
  auto r = call(req);
  ASSERT_TRUE(r && r->stream);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->find_header("x-request-id"), "up-1");
  EXPECT_FALSE(r->find_header("set-cookie"));
  EXPECT_FALSE(r->find_header("content-length"));
  // The first two pieces are handed over (joined when they waited together);
  // the service is not read past its gate.
  ASSERT_TRUE(service.wait_for_pieces_written(2, 10s));
  const std::string first_two = stream.pieces[0].bytes + stream.pieces[1].bytes;
  EXPECT_EQ(read_as_long_as(*r, first_two), first_two);
  // Released only after the first two pieces were compared, so the third cannot have been among
  // them.
  service.release("last");
  EXPECT_EQ(next(*r), stream.pieces[2].bytes);
  EXPECT_EQ(next(*r), "");
  EXPECT_FALSE(r->stream->ended_with_error());
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(sent[0].headers["traceparent"], "00-a-b-01");
  // A body sent as received keeps its encoding.
  EXPECT_EQ(sent[0].headers["content-encoding"], "gzip");
  EXPECT_EQ(sent[0].headers["x-quorrel-turn-id"], "turn-chunked");
  EXPECT_EQ(sent[0].headers.count("x-api-key"), 0u);
}

// A service that cuts its stream into single bytes: the agent gets every
// byte in order and the stream's frames are all seen, while the relay's
// records count the service's own pieces (curl's, which for 1-byte chunks
// are those but for what it read while the transfer paused), not the joined
// ones it handed on.
TEST_F(Relay, AStreamOfSingleBytesReachesTheAgentWholeAndItsPiecesAreCounted) {
  // Builds 3,000 delta frames of 1,090 bytes and a final frame of 63, which is 3,270,063 bytes in
  // 3,001 frames. The filling letter runs from a to z and starts again, so a lost or swapped
  // stretch between neighbouring frames changes the text.
  std::string stream;
  for (int n = 0; n < 3000; ++n) {
    stream += fmt::format(
        "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"delta\":\"{}\"}}\n\n",
        std::string(1000, static_cast<char>('a' + n % 26)));
  }
  stream += "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n";
  // Declared after the stream because its piece callback reads the string by reference; being
  // destroyed first, the server cannot outlive the text it serves.
  fakes::GeneratedBodyServer tiny;
  tiny.route("/v1/responses",
             fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                                   .pieces = stream.size(),
                                   .piece = [&stream](std::uint64_t i) { return std::string(1, stream[i]); },
                                   .packed_bytes = 64 * 1024});
  deps.api_base = tiny.base_url() + "/";
  fakes::ReportRecorder::get().clear();
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody));
  EXPECT_EQ(a.status, 200u);
  EXPECT_FALSE(a.broken);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(a.body == stream) << a.body.size() << " of " << stream.size() << " bytes";
  std::string ended;
  // The agent can see the end of the body before the relay has written its closing line, so the
  // log is polled. The line is copied out, as its counts are read below.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& line : fakes::ReportRecorder::get().log_lines()) {
      if (line.find("upstream stream ended after ") != std::string::npos) ended = line;
    }
    return !ended.empty();
  }));
  // Skips the six characters of "after ", which leaves text of the form "N chunks/M bytes". stoull
  // reads the digits and stops at the blank.
  const std::string counts = ended.substr(ended.find("after ") + 6);
  const std::uint64_t chunks = std::stoull(counts);
  EXPECT_TRUE(counts.find(fmt::format("chunks/{} bytes", stream.size())) != std::string::npos) << ended;
  EXPECT_LE(chunks, stream.size());
  // With 3,270,063 bytes sent one by one, the count must be above 2,943,056. That leaves room for
  // pieces joined while the transfer was paused, but counting the joined chunks handed to the
  // agent would fall far short.
  EXPECT_GT(chunks, stream.size() * 9 / 10) << ended;
  // The blank after 3001 belongs to the searched text: it keeps a longer number that starts with
  // the same digits from matching.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("upstream sse summary frames=3001 "), 1u);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("ended before response.completed"), 0u);
}

TEST_F(Relay, AStreamEndingBeforeCompletedRecordsTheGatewayStop) {
  service.script("/v1/responses", {FakeModelService::sse({{"response.created", {{"type", "response.created"}}}})});
  // To the agent this looks like a clean 200, as the status was sent before the stream ended and
  // the body is not broken. That response.completed never came can be seen from the stop recorded
  // for the turn.
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-3"}}, kBody));
  EXPECT_EQ(a.status, 200u);
  EXPECT_FALSE(a.broken);
  auto stop = recorded_turn_stops().with([](RecordedTurnStops& t) { return t.take("turn-3", pa::now()); });
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ((*stop)->code, "gateway_stream_failed");
}

TEST_F(Relay, ACutAnswerEndsBroken) {
  auto cut = FakeModelService::sse({{"response.created", {{"type", "response.created"}}}});
  // The connection is cut and not ended, unlike in the test above with the same single frame. The
  // piece that arrived is still delivered, and the body is then marked broken.
  cut.cut_after_pieces = true;
  service.script("/v1/responses", {cut});
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody));
  EXPECT_EQ(a.body, cut.pieces[0].bytes);
  EXPECT_TRUE(a.broken);
}

TEST_F(Relay, TheAgentLeavingBeforeTheEndStopsTheUpstreamRead) {
  // With a relay key the revocation is watched too; the agent leaving still ends the read.
  const std::vector<std::pair<std::string, std::string>> credentials = {{"x-api-key", "tok"},
                                                                        {"authorization", "Bearer " + relay_key()}};
  // The service is shared by both rounds and its counters go on counting. Pieces are therefore
  // compared with a number taken at the start of the round, and the departures waited for are i +
  // 1: one in the first round, two in the second.
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    SCOPED_TRACE(credentials[i].first);
    auto stream = FakeModelService::sse({{"response.created", {{"type", "response.created"}}},
                                         {"response.output_text.delta", {{"type", "response.output_text.delta"}}},
                                         {"response.completed", {{"type", "response.completed"}}}});
    // This gate is never released, so the exchange can end only because the agent leaves.
    stream.pieces[1].after_gate = "more";
    service.script("/v1/responses", {stream});
    fakes::ReportRecorder::get().clear();
    const std::size_t written_before = service.pieces_written();
    auto req = request("POST", "/v1/responses", {credentials[i], {"x-quorrel-turn-id", "turn-leaving"}}, kBody);
    auto r = call(req);
    ASSERT_TRUE(r && r->stream) << (r ? r->status : 0u) << " " << (r ? r->body : "");
    EXPECT_EQ(next(*r), stream.pieces[0].bytes);
    // The service is held before its next piece and sees the relay go.
    r->stream->client_gone();
    EXPECT_TRUE(service.wait_for_client_gone(i + 1, 10s));
    // The next piece was never written. The first one reached the agent above;
    // the fake counts it only if the relay had not left by the time it looked
    // at the socket after the write, which depends on scheduling.
    EXPECT_LE(service.pieces_written() - written_before, 1u);
    // Exactly one chunk in the line shows that the upstream read ended where the agent left. It is
    // polled because the relay finishes its bookkeeping on the runtime's threads.
    EXPECT_TRUE(test_support::eventually(
        [] { return fakes::ReportRecorder::get().log_count("upstream stream ended after 1 chunks/") == 1u; }));
    EXPECT_EQ(fakes::ReportRecorder::get().log_count("client disconnected after 1 chunks/"), 1u);
    // The route watches two reasons to stop when a relay key is used, and the log must name the
    // right one.
    EXPECT_EQ(fakes::ReportRecorder::get().log_count("relay key revoked"), 0u);
  }
}

TEST_F(Relay, RevokingTheKeyMidStreamBreaksTheBody) {
  std::string key = relay_key();
  auto stream = FakeModelService::sse(
      {{"response.created", {{"type", "response.created"}}}, {"response.completed", {{"type", "response.completed"}}}});
  // The service never sends its last piece, so the end seen below can come only from the
  // revocation and not from the stream finishing.
  stream.pieces[1].after_gate = "never";
  service.script("/v1/responses", {stream});
  auto req =
      request("POST", "/v1/responses", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-4"}}, kBody);
  auto r = call(req);
  ASSERT_TRUE(r && r->stream);
  EXPECT_EQ(next(*r), stream.pieces[0].bytes);
  leases.back()->revoke();
  // This read was not preceded by a release, so it returns because revoking wakes the waiting
  // stream. The end must count as an error, or the agent would take a partial answer for a
  // complete one.
  EXPECT_EQ(next(*r), "");
  EXPECT_TRUE(r->stream->ended_with_error());
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  // The service is given the minted token in place of the relay key the agent presented.
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer minted-1");
}

// The key revoked while the relay waits (for a slow agent to take what was
// handed over, or for the service) ends the body broken: what was handed
// over still arrives, nothing after it, and the service's read is dropped.
TEST_F(Relay, RevokingTheKeyWhileTheAgentIsSlowBreaksTheBody) {
  std::string key = relay_key();
  std::vector<std::pair<std::string, nlohmann::json>> events;
  for (int n = 0; n < 4; ++n) {
    events.push_back({"response.output_text.delta", {{"type", "response.output_text.delta"}, {"n", n}}});
  }
  auto stream = FakeModelService::sse(events);
  // Pieces 0 to 2 are written freely and the fourth is held for good, so the relay has data in
  // hand and is still waiting for the service when the key is revoked.
  stream.pieces[3].after_gate = "never";
  service.script("/v1/responses", {stream});
  fakes::ReportRecorder::get().clear();
  auto req =
      request("POST", "/v1/responses", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-slow"}}, kBody);
  auto r = call(req);
  ASSERT_TRUE(r && r->stream) << (r ? r->status : 0u) << " " << (r ? r->body : "");
  // The first read may return several pieces joined together, so it is compared by its beginning.
  std::string got = next(*r);
  EXPECT_TRUE(got.starts_with(stream.pieces[0].bytes)) << got;
  ASSERT_TRUE(service.wait_for_pieces_written(3, 10s));
  leases.back()->revoke();
  for (std::string c = next(*r); !c.empty(); c = next(*r)) got += c;
  EXPECT_TRUE(r->stream->ended_with_error());
  // How much was handed over before the revocation depends on scheduling. Whatever came must be an
  // unbroken beginning of the first three pieces: no gap, and nothing out of order.
  EXPECT_TRUE((stream.pieces[0].bytes + stream.pieces[1].bytes + stream.pieces[2].bytes).starts_with(got)) << got;
  EXPECT_TRUE(service.wait_for_client_gone(1, 10s));
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("relay key revoked mid-stream after"), 1u);
  // Dropping the service's read must be logged as a revocation and not as the agent having left,
  // which would end the read in the same way.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("client disconnected"), 0u);
}

TEST_F(Relay, ARefusedTokenIsRetriedOnceForARelayKeyOnly) {
  std::string key = relay_key();
  // The first reply refuses the token and the second accepts. The agent sees only the second
  // answer, and the two authorization headers below show that the retry used a newly minted token
  // and did not repeat the refused one.
  service.script("/v1/responses",
                 {{.status = 401, .body = "no"},
                  {.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"ok":1})"}});
  Answer a = run(
      request("POST", "/v1/responses", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-5"}}, kBody));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"ok":1})");
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer minted-1");
  EXPECT_EQ(sent[1].headers["authorization"], "Bearer minted-2");

  // A plain token is the agent's own and the relay has nothing to replace it with, so the 401 is
  // passed on. The total of three requests is the two from the relay key and one from here.
  service.script("/v1/responses", {{.status = 401, .body = "no"}});
  Answer passed = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody));
  EXPECT_EQ(passed.status, 401u);
  EXPECT_EQ(passed.body, "no");
  EXPECT_EQ(service.requests_to("/v1/responses").size(), 3u);
}

// Only a text value names a retained process: one with other bytes is no turn
// id either, and the request goes on without a turn.
TEST_F(Relay, AProcessKeyThatIsNotTextNamesNoProcess) {
  service.script("/v1/responses",
                 {{.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"ok":1})"}});
  // The two bytes after the prefix are the UTF-8 form of an accented e, outside ASCII. With ASCII
  // text after "~rp." the same request would get the 400 for an unbound process, as in the intake
  // table.
  Answer a =
      run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "~rp.\xc3\xa9"}}, kBody));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"ok":1})");
  ASSERT_EQ(service.requests_to("/v1/responses").size(), 1u);
}

TEST_F(Relay, AnErrorWithATurnIsBufferedAndItsStopRecorded) {
  // The answer goes to the agent unchanged and its error_code is copied into the turn's record, so
  // the reason can be looked up by turn id after the response is gone.
  service.script("/v1/responses", {FakeModelService::stop_body(429, "turn_budget_exceeded")});
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-6"}}, kBody));
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(json::parse(a.body)["error_code"], "turn_budget_exceeded");
  auto stop = recorded_turn_stops().with([](RecordedTurnStops& t) { return t.take("turn-6", pa::now()); });
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ((*stop)->code, "turn_budget_exceeded");
}

TEST_F(Relay, TheModelListKeepsItsQueryAndOnlyAllowedHeaders) {
  service.script("/v1/models",
                 {{.status = 200,
                   .headers = {{"content-type", "application/json"}, {"x-models-etag", "e1"}, {"set-cookie", "c"}},
                   .body = R"({"data":[]})"}});
  fakes::ReportRecorder::get().clear();
  // A process key in the turn header, which stops a Responses call when unbound, does not stop a
  // models call; it is just not forwarded. The cookie is dropped on the way out and the service's
  // set-cookie on the way back.
  Answer a =
      run(request("GET", "/v1/models?client_version=2",
                  {{"x-api-key", "tok"}, {"x-request-id", "r2"}, {"x-quorrel-turn-id", "~rp.k"}, {"cookie", "c"}}));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"data":[]})");
  EXPECT_EQ(a.header("x-models-etag"), "e1");
  EXPECT_EQ(a.header("set-cookie"), "");
  auto sent = service.requests_to("/v1/models");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/models?client_version=2");
  EXPECT_EQ(sent[0].headers["x-request-id"], "r2");
  EXPECT_EQ(sent[0].headers.count("x-quorrel-turn-id"), 0u);
  EXPECT_EQ(sent[0].headers.count("cookie"), 0u);
  const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO app_lib::core::server::agent_messages_route [agent-messages] forwarding models request: "
                       "path=/v1/models?client_version=2 has_token=true"),
            1)
      << testing::PrintToString(lines);
  // The status and relayed lines name the same path and query the request was forwarded to.
  for (const char* line :
       {"INFO app_lib::core::server::agent_messages_route [agent-messages] upstream models status=200 "
        "path=/v1/models?client_version=2 content_type=Some(\"application/json\")",
        "INFO app_lib::core::server::agent_messages_route [agent-messages] upstream models body "
        "relayed: path=/v1/models?client_version=2 bytes=11"}) {
    // The 11 bytes are the length of {"data":[]}. Each line must be there exactly once, so a
    // second write would fail as well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << testing::PrintToString(lines);
  }

  // Without a relay key the refusal is passed on after one attempt: the count is one request from
  // above and one from here.
  service.script("/v1/models", {{.status = 401, .body = "denied"}});
  Answer refused = run(request("GET", "/v1/models", {{"x-api-key", "tok"}}));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "denied");
  EXPECT_EQ(service.requests_to("/v1/models").size(), 2u);
}

// The models list is relayed whole up to a ceiling far above a real list;
// past it, sent with or without its length, the agent gets the 502 text and
// the warning names the limit.
TEST_F(Relay, TheModelListIsRelayedWholeUpToItsCeiling) {
  // 8,388,608 bytes, the number the expected warning spells out.
  constexpr std::size_t kCeiling = 8 * 1024 * 1024;
  // Makes a JSON list of exactly the wanted size. Entries of 32 bytes are added until at most 40
  // bytes are left, the list is closed with a 12-byte tail, and blanks after it fill the rest. For
  // 2 MiB the JSON takes 2,097,141 bytes and 11 blanks follow. The min keeps the subtraction from
  // wrapping if the text should already be longer than asked.
  auto list_of = [](std::size_t bytes) {
    std::string body = R"({"data":[)";
    while (body.size() + 40 < bytes) body += R"({"id":"model-with-a-long-name"},)";
    body += R"({"id":"m"}]})";
    return body + std::string(bytes - std::min(bytes, body.size()), ' ');
  };
  // Splits a body into pieces of 100,000 bytes, so that its size shows only while it is being
  // read. The list at the ceiling becomes 84 pieces, the last one shorter.
  auto in_pieces = [](const std::string& body) {
    fakes::ModelReply r{.status = 200, .headers = {{"content-type", "application/json"}}};
    for (std::size_t at = 0; at < body.size(); at += 100'000) r.pieces.push_back({body.substr(at, 100'000)});
    return r;
  };
  struct Case {
    const char* name;
    fakes::ModelReply reply;
    std::string whole;  // empty: refused
  };
  const std::string real = list_of(2 * 1024 * 1024);
  const std::string at_ceiling = list_of(kCeiling);
  // The ceiling itself is accepted and one byte more is not. The last case states its length up
  // front and must end in the same refusal as the chunked one.
  const Case cases[] = {
      {"a real list", {.status = 200, .headers = {{"content-type", "application/json"}}, .body = real}, real},
      {"a list of the ceiling, chunked", in_pieces(at_ceiling), at_ceiling},
      {"a byte past the ceiling, chunked", in_pieces(list_of(kCeiling + 1)), ""},
      {"past the ceiling, with its length", {.status = 200, .body = list_of(kCeiling + 4096)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("/v1/models", {c.reply});
    fakes::ReportRecorder::get().clear();
    Answer a = run(request("GET", "/v1/models", {{"x-api-key", "tok"}}));
    if (!c.whole.empty()) {
      EXPECT_EQ(a.status, 200u);
      EXPECT_TRUE(a.body == c.whole) << a.body.size();
      continue;
    }
    EXPECT_EQ(a.status, 502u);
    EXPECT_EQ(a.body, "AI server model metadata response failed before completion.");
    const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN app_lib::core::server::agent_messages_route [agent-messages] upstream models body read "
                         "failed: response body above 8388608 bytes"),
              1)
        << testing::PrintToString(lines);
  }
}

// Adds turns that the admission registry knows about. The lookup of the base fixture, which
// answers false for any id, is replaced by the one that reads the registry; the registry is shared
// by the process and is therefore reset before and after each test.
class AdmittedRelay : public Relay {
 protected:
  AdmittedRelay() {
    turn_admission::registry().reset();
    deps.lookup = registered_context;
  }
  ~AdmittedRelay() override { turn_admission::registry().reset(); }
  // Writes the entry straight into the map, replacing an earlier one for the same turn. With a
  // period the next call goes to /v1/responses/fresh; without one it goes to the ordinary path and
  // carries no period header.
  void register_turn(const std::string& turn_id, std::optional<turn_admission::Period> fresh = std::nullopt) {
    turn_admission::registry().with([&](turn_admission::TurnAdmissionRegistry::Map& m) {
      m[turn_id] = turn_admission::RegistryEntry{.fresh_period = fresh, .touched_at = pa::now()};
      return true;
    });
  }
};

// A receipt that is spliced into the denial bodies below. Its reason and profile agree with the
// fields around it there, and its period agrees with the one the turns are registered with, so a
// test that changes one part knows what caused the refusal.
const std::string kDenial =
    R"({"version":1,"kind":"denied","period_start":"2025-05-01","profile":"orvex_high_v1","reason":"profile_request_mismatch","site":"fresh","rollback":"fresh_row_only"})";

TEST_F(AdmittedRelay, ADenialIsRecordedAndRelayedWithoutItsReceipt) {
  register_turn("turn-7", turn_admission::Period{2025, 5, 1});
  service.script("/v1/responses",
                 {{.status = 409,
                   .headers = {{"content-type", "application/json; charset=utf-8"}},
                   .body = R"({"zeta":1,"error_code":"turn_treatment_mismatch","profile":"orvex_high_v1",)"
                           R"("reason":"profile_request_mismatch","turn_admission":)" +
                           kDenial + R"(,"alpha":"x"})"}});
  // The scripted body has its keys out of order and an unknown one on each side of the receipt.
  // The agent gets them sorted, with turn_admission and profile taken out and the unknown ones,
  // zeta and alpha, kept.
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-7"}}, kBody));
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(a.body,
            R"({"alpha":"x","error_code":"turn_treatment_mismatch","reason":"profile_request_mismatch","zeta":1})");
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  // An armed recovery goes to the fresh path with its period.
  EXPECT_EQ(sent[0].target, "/v1/responses/fresh");
  EXPECT_EQ(sent[0].headers["x-quorrel-turn-admission-protocol"], "1");
  EXPECT_EQ(sent[0].headers["x-quorrel-turn-admission-fresh-period"], "2025-05-01");
  // The agent no longer sees the receipt, so the registry is where its arrival can be checked.
  auto denied = turn_admission::registry().with(
      [](turn_admission::TurnAdmissionRegistry::Map& m) { return m.at("turn-7").denial.has_value(); });
  EXPECT_TRUE(denied && *denied);
}

// A denial for another period than the one the turn holds cannot be
// recorded: the turn's admission state is poisoned and the stage is told.
TEST_F(AdmittedRelay, ADenialTheTurnCannotRecordIsToldWithItsStage) {
  register_turn("turn-9", turn_admission::Period{2025, 5, 1});
  auto denial_reply = [](const std::string& receipt) {
    return fakes::ModelReply{.status = 409,
                             .headers = {{"content-type", "application/json"}},
                             .body = R"({"error_code":"turn_treatment_mismatch","profile":"orvex_high_v1",)"
                                     R"("reason":"profile_request_mismatch","turn_admission":)" +
                                     receipt + "}"};
  };
  // Both dates are ten characters long, so replacing ten leaves the rest of the receipt as it was;
  // the period is the one difference between the two denials.
  std::string later = kDenial;
  later.replace(later.find("2025-05-01"), 10, "2025-06-01");
  service.script("/v1/responses", {denial_reply(kDenial), denial_reply(later)});
  fakes::ReportRecorder::get().clear();
  // The order matters: the first round records the matching denial, and the second brings one for
  // June to a turn that holds May. One failure line in total shows that the first round passed
  // without trouble.
  for (int round = 0; round < 2; ++round) {
    (void)run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-9"}}, kBody));
  }
  EXPECT_EQ(fakes::ReportRecorder::get().log_count(
                "turn admission protocol failure: stage=http_denial_record transport=http"),
            1u);
  auto poisoned = turn_admission::registry().with(
      [](turn_admission::TurnAdmissionRegistry::Map& m) { return m.at("turn-9").poisoned; });
  EXPECT_TRUE(poisoned && *poisoned);
}

// The body is read once, refusing a repeat of its own fields and of the
// receipt's; a repeat inside a member it ignores does not hide a later one.
TEST_F(AdmittedRelay, ADenialBodyWithARepeatedFieldIsRefusedWhereverTheRepeatSits) {
  // The object is left open after its last comma so that each case can add its own members and the
  // closing brace.
  const std::string head = R"({"error_code":"turn_treatment_mismatch","profile":"orvex_high_v1",)"
                           R"("reason":"profile_request_mismatch",)";
  std::string period_twice = kDenial;
  // Inserted just before the closing brace, which makes the receipt carry period_start twice with
  // different values. A parser that kept the last value would silently read June.
  period_twice.insert(period_twice.size() - 1, R"(,"period_start":"2025-06-01")");
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // A repeat counts where the relay relies on the field: inside the receipt, the receipt itself,
  // or error_code. Inside the unknown member x it is tolerated, and the last value is kept, so
  // {"a":1,"a":2} comes out as {"a":2}. The second case has both kinds and must still be refused.
  const Case cases[] = {
      {"a receipt field twice", head + R"("turn_admission":)" + period_twice + "}", 502,
       "Turn admission state is unavailable."},
      {"the receipt twice after a repeat in an ignored member",
       head + R"("x":{"a":1,"a":2},"turn_admission":)" + kDenial + R"(,"turn_admission":)" + kDenial + "}", 502,
       "Turn admission state is unavailable."},
      {"error_code twice", head + R"("error_code":"turn_treatment_mismatch","turn_admission":)" + kDenial + "}", 502,
       "Turn admission state is unavailable."},
      {"a repeat only inside an ignored member", head + R"("x":{"a":1,"a":2},"turn_admission":)" + kDenial + "}", 409,
       R"({"error_code":"turn_treatment_mismatch","reason":"profile_request_mismatch","x":{"a":2}})"},
  };
  for (const auto& c : cases) {
    // Poisoning sticks to a turn's entry, so each case starts with an empty registry and registers
    // the turn anew.
    turn_admission::registry().reset();
    register_turn("turn-5");
    service.script("/v1/responses",
                   {{.status = 409, .headers = {{"content-type", "application/json"}}, .body = c.body}});
    Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-5"}}, kBody));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
    auto entry = turn_admission::registry().with([](turn_admission::TurnAdmissionRegistry::Map& m) {
      return std::pair{m.at("turn-5").poisoned, m.at("turn-5").denial.has_value()};
    });
    ASSERT_TRUE(entry) << c.name;
    // The two outcomes exclude each other: a refused body poisons the turn and records no denial,
    // an accepted one records a denial and leaves the turn unpoisoned.
    EXPECT_EQ(entry->first, c.status == 502) << c.name;
    EXPECT_EQ(entry->second, c.status == 409) << c.name;
  }
}

TEST_F(AdmittedRelay, ADenialBodyThatDoesNotReadIsRefused) {
  register_turn("turn-8");
  // The error code announces a denial, but profile is a number and the receipt is empty. The relay
  // then answers 502 and does not pass on a body it could not read.
  service.script("/v1/responses",
                 {{.status = 409,
                   .headers = {{"content-type", "application/json"}},
                   .body = R"({"error_code":"turn_treatment_mismatch","profile":5,"turn_admission":{}})"}});
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-8"}}, kBody));
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, "Turn admission state is unavailable.");
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  // The turn was registered without a period, so the call takes the ordinary path and names no
  // fresh period.
  EXPECT_EQ(sent[0].target, "/v1/responses");
  EXPECT_EQ(sent[0].headers.count("x-quorrel-turn-admission-fresh-period"), 0u);
  auto poisoned = turn_admission::registry().with(
      [](turn_admission::TurnAdmissionRegistry::Map& m) { return m.at("turn-8").poisoned; });
  EXPECT_TRUE(poisoned && *poisoned);
}

// Bodies on either side of the size whose memory is given back off the
// handler, each relayed twice in a row: the service receives every byte and
// the agent gets the service's answer.
TEST_F(Relay, BodiesOfEverySizeReachTheServiceWhole) {
  // One scripted reply serves six requests, as the last reply of a script is repeated once the
  // script runs out.
  service.script("/v1/responses",
                 {{.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"ok":true})"}});
  // The JSON around the text takes 55 bytes. The middle case therefore has 4 MiB - 100 + 55 =
  // 4,194,259 bytes, 45 below 4 MiB, and the large one has 6,291,514.
  auto body_of = [](std::size_t text_bytes) {
    return R"({"model":"m","input":[{"type":"message","content":")" + std::string(text_bytes, 'x') + R"("}]})";
  };
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a small body", kBody},
      {"a body just below the hand-off", body_of(4 * 1024 * 1024 - 100)},
      {"a large body", body_of(6 * 1024 * 1024 + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      // Empties the service's list, so that exactly one request is expected in each round.
      service.forget_requests();
      Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, c.body));
      EXPECT_EQ(a.status, 200u);
      EXPECT_EQ(a.body, R"({"ok":true})");
      auto sent = service.requests_to("/v1/responses");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0].body == c.body) << sent[0].body.size() << " of " << c.body.size() << " bytes";
    }
  }
}

// The service refuses the re-encoded image: the request goes once more as the
// agent sent it, and the chat stays with PNG from then on.
TEST_F(Relay, ARefusedWebpImageIsResentOnceAsSent) {
  // Clears the switch for the length of the test, so that a value set in the surrounding
  // environment cannot decide whether images are re-encoded.
  test_support::EnvOverride env(std::string(webp_transport::kSwitchEnv), std::nullopt);
  // Tells the transport that the service behind this base takes lossless webp. It must come before
  // the request, as the decision to re-encode is made while the request is being prepared.
  webp_transport::observe_api_capability(deps.api_base, 200, "webp-lossless");
  // Goes up when the test is repeated in one process. The image width (96, then 97) and the chat
  // name follow it, so a remembered refusal from an earlier round does not keep the image from
  // being re-encoded.
  static std::uint32_t runs = 0;
  ++runs;
  std::string png = png_fixtures::make_png(png_fixtures::Spec{.width = 95 + runs, .height = 96});
  json body = {{"model", "m"},
               {"input", json::array({{{"type", "message"},
                                       {"role", "user"},
                                       {"content", json::array({{{"type", "input_image"},
                                                                 {"image_url", png_fixtures::png_url(png)}}})}}})}};
  service.script("/v1/responses",
                 {{.status = 400,
                   .headers = {{"content-type", "application/json"}},
                   .body = R"({"error":{"message":"The image data you provided does not represent a valid image."}})"},
                  {.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"ok":true})"}});
  // A chat and an image of its own: refusals are remembered for the process.
  const std::string chat = "chat-w" + std::to_string(runs);
  fakes::ReportRecorder::get().clear();
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-client-request-id", chat}}, body.dump()));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"ok":true})");
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("data:image/webp"), std::string::npos);
  // The second attempt must equal the agent's body byte for byte, not merely hold the same image;
  // parsing the JSON and writing it again could change the text.
  EXPECT_EQ(sent[1].body, body.dump());
  // One digest line for the one replaced image, naming both data URLs by hash.
  const std::string webp_url = json::parse(sent[0].body)["input"][0]["content"][0]["image_url"];
  const std::string prefix =
      "INFO app_lib::core::server::agent_messages_route [agent-messages] webp_transport_digest transport=http "
      "turn_id=- image_index=0 png_sha16=" +
      payload_wall::hash12(png_fixtures::png_url(png));
  std::vector<std::string> digest_lines;
  for (const auto& line : fakes::ReportRecorder::get().targeted_log_lines()) {
    if (line.find("webp_transport_digest") != std::string::npos) digest_lines.push_back(line);
  }
  ASSERT_EQ(digest_lines.size(), 1u) << testing::PrintToString(digest_lines);
  const std::string& line = digest_lines[0];
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_NE(line.find(" webp_sha16=" + payload_wall::hash12(webp_url)), std::string::npos) << line;
  // The count covers the base64 text alone: the length of the data URL without the 23 characters
  // of "data:image/webp;base64,".
  EXPECT_TRUE(line.ends_with(" webp_base64_bytes=" +
                             std::to_string(webp_url.size() - std::string("data:image/webp;base64,").size())))
      << line;
  EXPECT_EQ(webp_transport::webp_decision(std::nullopt, chat, deps.api_base).off,
            webp_transport::WebpOff::chat_refused);
}

// The agent's body fails while it is read: no answer, the connection closes.
class FailingBody final : public http::BodySource {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // The first chunk succeeds, so the error arrives in the middle of a body and not before it has
    // begun.
    if (!sent_) {
      sent_ = true;
      co_return std::string("{");
    }
    co_return std::unexpected(std::string("connection reset"));
  }

 private:
  bool sent_ = false;
};

// The key is revoked while the agent's body still arrives.
class RevokingBody final : public http::BodySource {
 public:
  explicit RevokingBody(std::shared_ptr<ra::RelayKeyLease> lease) : lease_(std::move(lease)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // The second read revokes the key and still delivers a chunk, as does the third; the fourth
    // returns the empty chunk that ends the body. The body thus arrives without an error, and the
    // refusal can come only from the key.
    if (++calls_ == 2) lease_->revoke();
    co_return std::string(calls_ < 4 ? "{" : "");
  }

 private:
  std::shared_ptr<ra::RelayKeyLease> lease_;
  int calls_ = 0;
};

TEST_F(Relay, RevokingTheKeyWhileTheBodyArrivesEndsTheSession) {
  std::string key = relay_key();
  auto req = request("POST", "/v1/responses", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-10"}});
  req.body = std::make_shared<RevokingBody>(leases.back());
  Answer a = run(std::move(req));
  // The key was good when the request began, so a check at the start alone would let it through.
  // Nothing may have been sent to the service by then.
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(json::parse(a.body)["error_code"], "invalid_scoped_token");
  EXPECT_TRUE(service.requests_to("/v1/responses").empty());
}

TEST_F(Relay, AfterTheTerminalFrameTheServiceIsReadToItsEnd) {
  auto stream = FakeModelService::sse({{"response.created", {{"type", "response.created"}}},
                                       {"response.completed", {{"type", "response.completed"}}},
                                       {"response.trailer", {{"type", "response.trailer"}}}});
  // Keeps a frame back behind response.completed, so that the agent can leave while the service
  // still has something to send.
  stream.pieces[2].after_gate = "tail";
  service.script("/v1/responses", {stream});
  auto req = request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody);
  auto r = call(req);
  ASSERT_TRUE(r && r->stream);
  const std::string first_two = stream.pieces[0].bytes + stream.pieces[1].bytes;
  EXPECT_EQ(read_as_long_as(*r, first_two), first_two);
  // Unlike a departure before the terminal frame, this one must not end the upstream read. The
  // gate opens only after the agent has gone; the third piece is still written, and the service
  // sees no disconnect.
  r->stream->client_gone();
  service.release("tail");
  EXPECT_TRUE(service.wait_for_pieces_written(3, 10s));
  EXPECT_EQ(service.clients_gone(), 0u);
}

TEST_F(Relay, ABodyReadErrorIsNotAnswered) {
  auto req = request("POST", "/v1/responses", {{"x-api-key", "tok"}});
  req.body = std::make_shared<FailingBody>();
  auto r = rt.block_on(
      [](http::Request& q, const RelayDeps& d) -> boost::asio::awaitable<std::expected<http::Response, std::string>> {
        co_return co_await handle_with_api_base_url_and_context_lookup(q, d);
      }(req, deps));
  ASSERT_TRUE(r);
  // The coroutine itself was joined, as checked before; it is the route's own result that holds
  // the error, and no status is made up for the agent.
  EXPECT_FALSE(r->has_value());
}

// A stream's frames are counted the same wherever its chunks end: cut once
// at every byte, cut twice close together, and a byte at a time, with both
// kinds of line end, a frame the stream's end cuts off, and a byte that is
// not UTF-8.
TEST(SseDiagnosticsChunks, FramesAreTheSameWhereverTheChunksEnd) {
  using Counts = std::map<std::string, std::uint64_t>;
  struct Case {
    std::string text;
    std::uint64_t frames;
    Counts events;
    Counts data_types;
  };
  // Frames without an event line count as "(message)". In the second text the extra blank line
  // adds no frame, while "data: tail", which has no blank line after it, is counted at the end,
  // making four. In the third, the byte that is not UTF-8 becomes the replacement character EF BF
  // BD, and a data line without content counts as "(empty)".
  const std::vector<Case> cases = {
      {"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
       "data: {\"type\":\"response.output_text.delta\"}\n\n"
       "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n",
       3,
       {{"(message)", 1}, {"response.completed", 1}, {"response.created", 1}},
       {{"response.completed", 1}, {"response.created", 1}, {"response.output_text.delta", 1}}},
      {"event: response.created\r\ndata: {\"type\":\"response.created\"}\r\n\r\n"
       "data: {\"type\":\"a\"}\r\n\r\n\r\n"
       "event: response.completed\r\ndata: {\"type\":\"response.completed\"}\r\n\r\n"
       "data: tail",
       4,
       {{"(message)", 2}, {"response.completed", 1}, {"response.created", 1}},
       {{"(non-json)", 1}, {"a", 1}, {"response.completed", 1}, {"response.created", 1}}},
      {"data: {\"type\":\"x\xff\"}\n\ndata: \n\n", 2, {{"(message)", 2}}, {{"(empty)", 1}, {"x\xEF\xBF\xBD", 1}}},
  };
  // finish comes after the last chunk because a frame cut off by the end is counted there. The
  // tuple stores copies of the maps, which are needed since the diagnostics object ends with this
  // call.
  auto observe_all = [](const std::vector<std::string_view>& chunks) {
    SseDiagnostics d(std::nullopt);
    for (auto c : chunks) d.observe(c);
    d.finish();
    return std::tuple(d.frames(), d.events(), d.data_types());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text = c.text;
    const auto expected = std::tuple(c.frames, c.events, c.data_types);
    EXPECT_EQ(observe_all({text}), expected);
    // Cutting at 0 and at the full size is included on purpose: one of the two chunks is then
    // empty and must change nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(observe_all({text.substr(0, cut), text.substr(cut)}), expected) << "cut at " << cut;
      // The second cut lies one to four bytes after the first. The middle chunk can thus be any
      // part of "\r\n\r\n", where a counter has the most to remember between chunks.
      for (std::size_t second = cut + 1; second <= std::min(text.size(), cut + 4); ++second) {
        EXPECT_EQ(observe_all({text.substr(0, cut), text.substr(cut, second - cut), text.substr(second)}), expected)
            << "cut at " << cut << " and " << second;
      }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
    EXPECT_EQ(observe_all(bytes), expected);
  }
}

// Only a frame's top-level "type" names it, whatever lies beside it or inside
// it; a frame that is not an object, or not JSON, is named "(non-json)".
TEST(SseDiagnosticsChunks, AFrameIsNamedByItsTopLevelTypeAlone) {
  // Of two top-level types the last one decides: "first" then "second" gives "second", and a text
  // followed by an object gives "(non-json)". A type found inside a nested object or an array is
  // not used, and a document that breaks off loses the type it had already shown.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"response":{"type":"inner","output":[{"type":"x"}]},"type":"response.completed"})", "response.completed"},
      {R"({"type":"first","usage":{"n":[1,2,3]},"type":"second"})", "second"},
      {R"({"data":[[[{}]]],"type":"deep","more":null})", "deep"},
      {R"({"type":{"name":"x"}})", "(non-json)"},
      {R"({"type":"a","type":{"name":"x"}})", "(non-json)"},
      {R"({"item":{"type":"nested only"}})", "(non-json)"},
      {R"([{"type":"x"}])", "(non-json)"},
      {R"("type")", "(non-json)"},
      {R"({"type":"cut","rest":[1,2)", "(non-json)"},
  };
  for (const auto& [data, type] : cases) {
    SCOPED_TRACE(data);
    SseDiagnostics d(std::nullopt);
    d.observe("data: " + data + "\n\n");
    d.finish();
    EXPECT_EQ(d.data_types(), (std::map<std::string, std::uint64_t>{{type, 1}}));
  }
}

// Of a frame only its head is read: a frame of any size still counts by its
// event name or by a "type" that comes before the cut, wherever the chunks
// end, and the frames after it count as before.
TEST(SseDiagnosticsChunks, AFrameOfAnySizeCountsByItsHead) {
  // 3 MiB of filling, far more than the diagnostics keep of a frame, so the end of each large
  // frame lies beyond what is read.
  const std::string big(3 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string frame;
    std::string event;
    std::string data_type;
  };
  const Case cases[] = {
      {"named by its event line", "event: response.completed\ndata: {\"response\":\"" + big + "\"}\n\n",
       "response.completed", "(non-json)"},
      {"named by a leading type", "data: {\"type\":\"response.completed\",\"pad\":\"" + big + "\"}\n\n", "(message)",
       "response.completed"},
      {"a type after the cut names nothing", "data: {\"pad\":\"" + big + "\",\"type\":\"late\"}\n\n", "(message)",
       "(non-json)"},
      {"data over several lines", "data: {\"type\":\"multi\",\ndata: \"pad\":\"" + big + "\"}\n\n", "(message)",
       "multi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three ways to cut the same text: chunks of 16,384 bytes, chunks of 65,537, which drift by
    // one byte against any 64 KiB boundary, and the large frame in one chunk followed by the small
    // one.
    for (std::size_t step : {std::size_t{1} << 14, std::size_t{65537}, c.frame.size()}) {
      SseDiagnostics d(std::nullopt);
      // The small frame behind the large one shows that counting starts afresh: it must be found
      // under its own type, and nothing of the skipped remainder may spill into it.
      const std::string text = c.frame + "data: {\"type\":\"after\"}\n\n";
      for (std::size_t at = 0; at < text.size(); at += step) d.observe(std::string_view(text).substr(at, step));
      d.finish();
      EXPECT_EQ(d.frames(), 2u);
      // The small frame has no event line either, so it adds to "(message)": two there when the
      // large frame is unnamed too, otherwise one for the named event.
      EXPECT_EQ(d.events().at(c.event), c.event == "(message)" ? 2u : 1u);
      EXPECT_EQ(d.data_types().at(c.data_type), 1u);
      EXPECT_EQ(d.data_types().at("after"), 1u);
      EXPECT_EQ(d.saw_response_completed(), c.event == "response.completed" || c.data_type == "response.completed");
    }
  }
}

// The names counted are bounded in number and length, and shown without
// control characters; a terminal name or a "response." name past the bound
// is still seen.
TEST(SseDiagnosticsChunks, TheNamesCountedAreBoundedAndTheTerminalOnesStillSeen) {
  // Feeds 5,000 different names and then two special frames, 5,002 in all, to see the name tables
  // fill up and what is still noticed afterwards.
  SseDiagnostics d(std::nullopt);
  const std::size_t names = 5000;
  for (std::size_t i = 0; i < names; ++i) {
    d.observe(fmt::format("event: e{}{}\ndata: {{\"type\":\"t{}\"}}\n\n", i, std::string(300, 'n'), i));
  }
  // The doubled backslash reaches the JSON parser as an escape and is decoded to a line break, so
  // the type really contains one. Shown as it is, it could start a new line in the log.
  d.observe("event: response.created\ndata: {\"type\":\"a\\nforged line\"}\n\n");
  d.observe("event: response.completed\ndata: {}\n\n");
  d.finish();
  EXPECT_EQ(d.frames(), names + 2);
  for (const auto* counts : {&d.events(), &d.data_types()}) {
    // One entry more than the limit: the shared one that takes the names for which there was no
    // room.
    EXPECT_EQ(counts->size(), SseDiagnostics::kCountedNames + 1);
    std::uint64_t total = 0;
    for (const auto& [name, n] : *counts) {
      EXPECT_LE(name.size(), SseDiagnostics::kNameBytes);
      EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos) << name;
      total += n;
    }
    EXPECT_EQ(total, names + 2);
    // Each name occurs once, so the entries with a name of their own account for kCountedNames
    // frames and the shared entry for the rest of the 5,002. No frame is lost from the total.
    EXPECT_EQ(counts->at(std::string(SseDiagnostics::kOtherNames)), names + 2 - SseDiagnostics::kCountedNames);
  }
  // Both names arrived when the table was full and are hidden in the shared entry, so these
  // answers cannot come from the counts.
  EXPECT_TRUE(d.saw_response_completed());
  EXPECT_TRUE(d.carried_responses_events());
  EXPECT_FALSE(d.saw_terminal_error_frame());
  EXPECT_LE(debug_counts(d.events()).size() + debug_counts(d.data_types()).size(),
            2 * (SseDiagnostics::kCountedNames + 1) * (SseDiagnostics::kNameBytes + 30));
}

// An endless upstream body that counts how far its reader got ahead of the
// agent: every pull checks that at most two chunks were pulled past the
// ones the agent took (one waiting in the body, one waiting to go in).
class CountingBody final : public UpstreamBody {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    {
      std::lock_guard lock(mu);
      ++pulls;
      // A pull is counted before its chunk is returned, so the value includes the chunk being
      // fetched. The maximum is updated at each pull under the lock, which catches a short overrun
      // that a look from the test thread could miss.
      most_ahead = std::max(most_ahead, pulls - taken.load());
      cv.notify_all();
    }
    co_return std::string("data: {\"n\":1}\n\n");
  }
  // Waits for the relay to read ahead by itself, for ten seconds at most, and returns false if it
  // does not get that far.
  bool wait_for_pulls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pulls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int pulls = 0;
  int most_ahead = 0;
  // Atomic because the test thread raises it without holding the mutex.
  std::atomic<int> taken{0};
};

TEST_F(Relay, ASlowAgentHoldsTheServiceReadToOneChunkAhead) {
  auto upstream = std::make_shared<CountingBody>();
  http::Response head;
  head.status = 200;
  auto r = response_from_upstream_stream(rt.handle().executor(), std::move(head), upstream, {}, std::nullopt,
                                         std::nullopt, 200, std::nullopt);
  // Two pulls happen before the agent has taken anything: the first chunk waits in the body and
  // the second waits for its place.
  ASSERT_TRUE(upstream->wait_for_pulls(2));
  for (int k = 1; k <= 5; ++k) {
    // Raised before the read, as the order matters: the read frees a place and the relay may pull
    // again at once. Counted afterwards, that pull could show three chunks ahead although the
    // limit was kept.
    ++upstream->taken;
    EXPECT_EQ(next(r), "data: {\"n\":1}\n\n");
    // After k chunks taken, the relay must get to k + 2 pulls, for example seven after the fifth.
    // This shows that it resumes after each read, and not just that it stops.
    ASSERT_TRUE(upstream->wait_for_pulls(k + 2));
  }
  // The body has no end of its own, so the agent's departure is what stops the relay from pulling.
  r.stream->client_gone();
  std::lock_guard lock(upstream->mu);
  EXPECT_LE(upstream->most_ahead, 2);
}

// An error body that may stop the turn is held up to 65,536 bytes: a body of
// exactly that size is answered whole, one byte more goes out as a stream.
TEST_F(Relay, TheEagerBufferHoldsExactlyItsSize) {
  const std::string stop = R"({"error_code":"turn_budget_exceeded","message":"stopped","retryable":false})";
  for (std::size_t size : {kEagerBufferBytes, kEagerBufferBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string turn = "turn-eager-" + std::to_string(size);
    // Blanks after the JSON bring the body to the exact size and leave it parseable, so both sizes
    // carry the same stop.
    const std::string body = stop + std::string(size - stop.size(), ' ');
    service.script("/v1/responses", {{.status = 429, .headers = {{"content-type", "application/json"}}, .body = body}});
    auto req = request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", turn}}, kBody);
    auto r = call(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429u);
    // At 65,536 bytes the answer is held whole and has no stream; at 65,537 it becomes one. The
    // agent must receive the same bytes in either form.
    EXPECT_EQ(r->stream == nullptr, size == kEagerBufferBytes);
    std::string got = r->body;
    if (r->stream) {
      for (std::string c = next(*r); !c.empty(); c = next(*r)) got += c;
      EXPECT_FALSE(r->stream->ended_with_error());
    }
    EXPECT_EQ(got, body);
    // Either way the stop is read from what was held.
    auto recorded = recorded_turn_stops().with([&](RecordedTurnStops& t) { return t.take(turn, pa::now()); });
    ASSERT_TRUE(recorded && *recorded);
    EXPECT_EQ((*recorded)->code, "turn_budget_exceeded");
  }
}

// The service refuses the image once re-encoded and again as the agent sent
// it: its second answer is the agent's, and there is no third attempt.
TEST_F(Relay, AnImageRefusedAsPngTooIsNotSentAThirdTime) {
  test_support::EnvOverride env(std::string(webp_transport::kSwitchEnv), std::nullopt);
  webp_transport::observe_api_capability(deps.api_base, 200, "webp-lossless");
  static std::uint32_t runs = 0;
  ++runs;
  // A new width for each repetition, and sizes that differ from those of the other image test, so
  // that a refusal remembered for one image does not touch this one.
  std::string png = png_fixtures::make_png(png_fixtures::Spec{.width = 40 + runs, .height = 41});
  json body = {{"model", "m"},
               {"input", json::array({{{"type", "message"},
                                       {"role", "user"},
                                       {"content", json::array({{{"type", "input_image"},
                                                                 {"image_url", png_fixtures::png_url(png)}}})}}})}};
  const std::string refusal =
      R"({"error":{"message":"The image data you provided does not represent a valid image."}})";
  // The one scripted refusal is repeated, so the webp attempt and the PNG attempt both get it. A
  // third attempt would show up in the count of requests.
  service.script("/v1/responses",
                 {{.status = 400, .headers = {{"content-type", "application/json"}}, .body = refusal}});
  fakes::ReportRecorder::get().clear();
  const std::string chat = "chat-p" + std::to_string(runs);
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-client-request-id", chat}}, body.dump()));
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, refusal);
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("data:image/webp"), std::string::npos);
  EXPECT_EQ(sent[1].body, body.dump());
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("png_provider_rejected transport=http"), 1u);
}

TEST_F(Relay, TheModelListIsRetriedOnceForARelayKey) {
  struct Case {
    const char* name;
    unsigned second_status;
    std::string second_body;
  };
  const std::vector<Case> cases = {{"the fresh token is taken", 200, R"({"data":[]})"},
                                   {"a second refusal is the agent's", 401, "still no"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = relay_key();
    // Requests and mints of the first case remain counted, so each round works with the difference
    // from its own start.
    const std::size_t before = service.requests_to("/v1/models").size();
    const int mints_before = mints.load();
    service.script("/v1/models", {{.status = 401, .body = "no"}, {.status = c.second_status, .body = c.second_body}});
    Answer a = run(request("GET", "/v1/models", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-m"}}));
    EXPECT_EQ(a.status, c.second_status);
    EXPECT_EQ(a.body, c.second_body);
    auto sent = service.requests_to("/v1/models");
    ASSERT_EQ(sent.size(), before + 2);
    // The retry must carry the newest token, whose number equals the mints made so far.
    EXPECT_EQ(sent[before + 1].headers["authorization"], "Bearer minted-" + std::to_string(mints.load()));
    EXPECT_NE(sent[before].headers["authorization"], sent[before + 1].headers["authorization"]);
    // At least one mint and not exactly two, which leaves open whether the first attempt used a
    // token minted earlier; the refusal must then lead to a new one.
    EXPECT_GE(mints.load(), mints_before + 1);
  }
}

// A small request under a payload wall that completed clears the wall; one
// whose stream ended early leaves it.
TEST_F(Relay, ACompletedSmallRequestClearsThePayloadWall) {
  struct Case {
    const char* thread;
    bool completed;
  };
  for (const Case& c : {Case{"thread-wall-done", true}, Case{"thread-wall-cut", false}}) {
    SCOPED_TRACE(c.thread);
    // Records a wall at 1,000,000 bytes for the chat. The request that follows has 24 bytes, so
    // its success shows that the chat has become small again.
    payload_wall::record_payload_wall(c.thread, std::nullopt, 1'000'000, payload_wall::WallEvidence::payload_close);
    std::vector<std::pair<std::string, nlohmann::json>> events = {{"response.created", {{"type", "response.created"}}}};
    if (c.completed) events.push_back({"response.completed", {{"type", "response.completed"}}});
    service.script("/v1/responses", {FakeModelService::sse(events)});
    Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-client-request-id", c.thread}}, kBody));
    EXPECT_EQ(a.status, 200u);
    // Both answers have status 200. What decides is whether response.completed came, so a cut
    // stream does not count as proof that the request went through.
    EXPECT_EQ(payload_wall::live_payload_wall(c.thread).has_value(), !c.completed);
  }
}

// Reports any local caller can provoke go out once per window and code; the
// log line is written every time.
TEST_F(Relay, ReportsOfLocalCallersAreThrottledPerWindow) {
  pa::ManualClock clock;
  // From here to the end of the test the throttling windows are measured with the manual clock, so
  // a window can pass without waiting.
  pa::ClockOverride use(clock);
  // Past every window opened earlier in this process, by an earlier run of
  // this test too (its clock ran ahead of the real one).
  static int runs = 0;
  // The first run moves a day ahead, the second two days, and so on, which keeps each run clear of
  // the windows the previous one opened.
  clock.advance(std::chrono::hours(24) * ++runs);
  struct Case {
    const char* code;
    std::function<http::Request()> make;
    const char* log;
  };
  // The factories script the service again for each request, so the three requests of a case meet
  // the same reply. The last case needs no script, as the relay answers it by itself.
  const std::vector<Case> cases = {
      {"upstream_error_status",
       [&] {
         service.script("/v1/responses", {{.status = 503, .body = "busy"}});
         return request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody);
       },
       "status=503"},
      {"stream_ended_before_response_completed",
       [&] {
         service.script("/v1/responses",
                        {FakeModelService::sse({{"response.created", {{"type", "response.created"}}}})});
         return request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody);
       },
       "upstream SSE ended before response.completed: outcome=eof"},
      {"retained_process_unbound_request",
       [&] {
         return request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "~rp.throttle"}}, kBody);
       },
       "retained_unbound_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fakes::ReportRecorder::get().clear();
    (void)run(c.make());
    (void)run(c.make());
    EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", c.code), 1u);
    EXPECT_EQ(fakes::ReportRecorder::get().log_count(c.log), 2u);
    // The first two requests fall into one window: two lines but one report. After 61 seconds the
    // window has passed, and the third request brings the second report.
    clock.advance(std::chrono::seconds(61));
    (void)run(c.make());
    EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", c.code), 2u);
  }
}

// The lines about retained processes are the retained module's, whichever leg writes them.
TEST_F(Relay, ARetainedProcessLineCarriesTheRetainedModuleTarget) {
  fakes::ReportRecorder::get().clear();
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "~rp.target"}}, kBody));
  EXPECT_EQ(a.status, 400u);
  // The whole line is compared, which also shows that the process key is written as a hash and not
  // in clear.
  const std::string expected =
      "WARN app_lib::core::server::agent_messages_retained [agent-messages] retained_unbound_request stage=unbound "
      "transport=http key_hash=" +
      payload_wall::hash12("~rp.target");
  const auto lines = fakes::ReportRecorder::get().targeted_log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << testing::PrintToString(lines);
}

// An answer over the ceiling still finishes the turn's span, with the status
// the relay refused it with.
TEST_F(Relay, AnOverCeilingAnswerFinishesTheTurnSpan) {
  // The token and the registered turn must both be in place before the request, as the span is
  // exported to the fake service's trace path.
  test_support::EnvOverride token("QUORREL_OTLP_INGEST_TOKEN", "ingest-1");
  otel_export::register_turn("turn-span");
  std::string big(kBodyCeiling + 1, 'a');
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-span"}}, big));
  // Gives back the test's own copy of more than 128 MiB before it waits for the export.
  big.clear();
  big.shrink_to_fit();
  EXPECT_EQ(a.status, 400u);
  ASSERT_TRUE(service.wait_for_requests_to("/otlp/v1/traces", 1, 10s));
  auto exported = json::parse(service.requests_to("/otlp/v1/traces")[0].body);
  const auto& span = exported["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["name"], "app.proxy /v1/responses");
  std::string status;
  // The attribute's value is an object that wraps the number in a typed field, so its text is
  // searched and the test does not depend on how the number is written.
  for (const auto& attr : span["attributes"]) {
    if (attr["key"] == "http.response.status_code") status = attr["value"].dump();
  }
  EXPECT_NE(status.find("400"), std::string::npos) << span.dump();
  // The request was refused before it was forwarded, so the span alone reached the service.
  EXPECT_TRUE(service.requests_to("/v1/responses").empty());
}

// A retry whose new token cannot be minted is reported with a context of
// closed vocabularies: no request text, only the facts of the retry.
TEST_F(Relay, ARetryWhoseMintFailsIsReportedWithItsContext) {
  std::string key = relay_key();
  // The first attempt gets minted-1, the service refuses it, and the second mint fails. The retry
  // can then not be sent, and the agent gets 502 and not the service's 401.
  fail_mints_from = 2;
  service.script("/v1/responses", {{.status = 401, .body = "no"}});
  fakes::ReportRecorder::get().clear();
  Answer a = run(request("POST", "/v1/responses", {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", "turn-7"}},
                         R"({"model":"private-model","reasoning":{"effort":"high"},"input":[]})"));
  EXPECT_EQ(a.status, 502u);
  std::vector<fakes::RecordedReport> failed;
  for (auto& r : fakes::ReportRecorder::get().reports()) {
    if (r.message.ends_with("agent_proxy.auth_retry_failed")) failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 1u);
  // The model's name from the request appears as "(other)", while the effort "high" is passed on
  // as one of the known values. A field that is missing reads "(absent)" and so fails its
  // comparison by name.
  const std::pair<const char*, const char*> expected[] = {
      {"diagnostic_schema", "agent_proxy_auth_retry_v2"},
      {"auth_retry_reason", "mint_failed"},
      {"mint_failure", "mint_network"},
      {"mint_failure_class", "transient"},
      {"initial_upstream_status", "401"},
      {"retry_attempt", "1"},
      {"route", "/v1/responses"},
      {"turn_id_present", "true"},
      {"model", "(other)"},
      {"reasoning_effort", "high"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(failed[0].extra.value(name, std::string("(absent)")), value) << name << " " << failed[0].extra.dump();
  }
}

// With a span of its own for the turn, the relay sends the service that
// span as the one parent, in place of the agent's.
TEST_F(Relay, ItsOwnSpanIsTheOnlyTraceparentTheServiceGets) {
  test_support::EnvOverride token("QUORREL_OTLP_INGEST_TOKEN", "ingest-1");
  otel_export::register_turn("turn-own-parent");
  service.script("/v1/responses", {FakeModelService::sse({{"response.completed", {{"type", "response.completed"}}}})});
  Answer a = run(request("POST", "/v1/responses",
                         {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-own-parent"}, {"traceparent", "00-a-b-01"}},
                         kBody));
  EXPECT_EQ(a.status, 200u);
  ASSERT_TRUE(service.wait_for_requests_to("/otlp/v1/traces", 1, 10s));
  auto exported = json::parse(service.requests_to("/otlp/v1/traces")[0].body);
  const auto& span = exported["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  // A traceparent consists of version, trace id, parent span id and flags, joined by dashes. The
  // ids must be those of the exported span. In the streaming test above, which registers no turn
  // for tracing, the agent's value is passed on unchanged.
  EXPECT_EQ(sent[0].headers["traceparent"],
            "00-" + span["traceId"].get<std::string>() + "-" + span["spanId"].get<std::string>() + "-01")
      << span.dump();
}

// A streamed answer's span stays open while the stream runs: it records the
// first chunk and is finished, with the service's status, once the stream ended.
TEST_F(Relay, AStreamedAnswerFinishesTheTurnSpanWhenTheStreamEnds) {
  test_support::EnvOverride token("QUORREL_OTLP_INGEST_TOKEN", "ingest-1");
  otel_export::register_turn("turn-stream-span");
  service.script("/v1/responses", {FakeModelService::sse({{"response.created", {{"type", "response.created"}}},
                                                          {"response.completed", {{"type", "response.completed"}}}})});
  Answer a =
      run(request("POST", "/v1/responses", {{"x-api-key", "tok"}, {"x-quorrel-turn-id", "turn-stream-span"}}, kBody));
  EXPECT_EQ(a.status, 200u);
  // The export follows the end of the stream on its own, so the test waits for it even though run
  // has already read the whole answer.
  ASSERT_TRUE(service.wait_for_requests_to("/otlp/v1/traces", 1, 10s));
  auto exported = json::parse(service.requests_to("/otlp/v1/traces")[0].body);
  const auto& span = exported["resourceSpans"][0]["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["name"], "app.proxy /v1/responses");
  std::vector<std::string> events;
  for (const auto& e : span["events"]) events.push_back(e["name"]);
  const auto first = std::find(events.begin(), events.end(), "first_byte");
  const auto done = std::find(events.begin(), events.end(), "stream_completed");
  ASSERT_NE(first, events.end()) << span.dump();
  ASSERT_NE(done, events.end()) << span.dump();
  // Both iterators point into one vector, so comparing them compares the order of the events in
  // the span. The count below shows that later chunks do not add a first_byte of their own.
  EXPECT_LT(first, done) << span.dump();
  EXPECT_EQ(std::count(events.begin(), events.end(), "first_byte"), 1) << span.dump();
  std::string status;
  for (const auto& attr : span["attributes"]) {
    if (attr["key"] == "http.response.status_code") status = attr["value"].dump();
  }
  EXPECT_NE(status.find("200"), std::string::npos) << span.dump();
}

// An upstream body that sends its chunks and then fails to read.
class FailingUpstreamBody final : public UpstreamBody {
 public:
  explicit FailingUpstreamBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    // Hands out its chunks in order and fails on each read after them; it never reports a clean
    // end.
    if (next_ < chunks_.size()) co_return chunks_[next_++];
    co_return std::unexpected(std::string("connection reset by peer"));
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// A read error in the middle of an answer: the agent gets what came, then a
// broken body, and each such turn is reported with how far it got (no local
// caller can make the service fail, so these are never thinned out).
TEST_F(Relay, AnUpstreamReadErrorMidTurnBreaksTheBodyAndIsReported) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  const std::vector<std::string> chunks = {
      "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\"}\n\n"};
  // The two chunks have 59 and 79 bytes, so the text reads "after 2 chunks/138 bytes: connection
  // reset by peer". The log line and the report must both contain it.
  const std::string detail =
      fmt::format("after 2 chunks/{} bytes: connection reset by peer", chunks[0].size() + chunks[1].size());
  // The second turn follows at once with the same error. A report that was throttled would still
  // stand at one, so a count equal to the turn number shows that none was held back.
  for (std::size_t turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    http::Response head;
    head.status = 200;
    auto r = response_from_upstream_stream(rt.handle().executor(), std::move(head),
                                           std::make_shared<FailingUpstreamBody>(chunks), {}, std::nullopt,
                                           std::nullopt, 200, std::nullopt);
    ASSERT_TRUE(r.stream);
    std::string got;
    for (std::string c = next(r); !c.empty(); c = next(r)) got += c;
    EXPECT_EQ(got, chunks[0] + chunks[1]);
    EXPECT_TRUE(r.stream->ended_with_error());
    EXPECT_TRUE(test_support::eventually([&] { return rec.count("agent_proxy", "stream_failed_midturn") == turn; }));
  }
  const auto lines = rec.targeted_log_lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "WARN app_lib::core::server::agent_messages_route [agent-messages] upstream stream failed " + detail),
      2);
  for (const auto& report : rec.reports()) {
    if (!report.message.ends_with("agent_proxy.stream_failed_midturn")) continue;
    EXPECT_EQ(report.level, "error");
    EXPECT_EQ(report.extra.value("detail", std::string()), detail);
  }
}

// Each frame of a streamed answer gets a line, up to forty a stream; the
// summary at its end counts them all.
TEST_F(Relay, TheFirstFortyFramesOfAStreamAreLoggedAndTheSummaryCountsAll) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  std::vector<std::pair<std::string, json>> frames;
  frames.push_back({"response.created", {{"type", "response.created"}}});
  // One opening frame, 43 deltas and the closing one make 45, five more than get a line.
  for (int i = 0; i < 43; ++i)
    frames.push_back({"response.output_text.delta", {{"type", "response.output_text.delta"}}});
  frames.push_back({"response.completed", {{"type", "response.completed"}}});
  service.script("/v1/responses", {FakeModelService::sse(frames)});
  Answer a = run(request("POST", "/v1/responses", {{"x-api-key", "tok"}}, kBody));
  EXPECT_EQ(a.status, 200u);
  EXPECT_FALSE(a.broken);
  const std::string prefix = "INFO app_lib::core::server::agent_messages_route [agent-messages] upstream sse frame #";
  // The summary is written at the end, so once it is there the frame lines before it are complete
  // and can be counted.
  ASSERT_TRUE(test_support::eventually([&] { return rec.log_count("[agent-messages] upstream sse summary") == 1; }));
  const auto lines = rec.targeted_log_lines();
  std::vector<std::string> logged;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) logged.push_back(l.substr(prefix.size()));
  }
  ASSERT_EQ(logged.size(), SseDiagnostics::kLogLimit);
  // data_bytes is the length of the JSON after "data: ": 27 for {"type":"response.created"} and 37
  // for the delta.
  EXPECT_EQ(logged.front(), "1 event=response.created data_type=response.created data_bytes=27");
  EXPECT_EQ(logged[1], "2 event=response.output_text.delta data_type=response.output_text.delta data_bytes=37");
  EXPECT_TRUE(logged.back().starts_with("40 event=response.output_text.delta ")) << logged.back();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "INFO app_lib::core::server::agent_messages_route [agent-messages] upstream sse "
                                "summary frames=45 ");
                          }),
            1);
}

}  // namespace
}  // namespace app_lib::core::server::agent_messages_route
