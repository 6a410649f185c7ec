/*
 * Drives the `/mcp` route through its public entry point and checks status, headers and JSON-RPC
 * body against tables of cases. The fixture stands in for the app: its coordinator callback
 * accepts an offered prompt into thread "t1", and a test then plays the agent by appending lines
 * to that thread's messages.jsonl. Tests that wait replace the clock, and the usual order is to
 * wait until the route sleeps, change the thread or the failure list, advance the clock and read
 * the answer. Connection events can arrive from a background task, so the fixture collects them
 * under a mutex.
 */
#include "src/core/server/mcp_route.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/async/time.h"
#include "src/core/runtime.h"
#include "src/core/server/connections.h"
#include "src/core/server/prompt_coordinator.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::mcp_route {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace pc = prompt_coordinator;
using nlohmann::json;
using namespace std::chrono_literals;

// Used on both sides: context() gives it to the route as the token read from disk, and request()
// and post() send it as the bearer token.
const std::string kMcpToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The default headers sign the request in. A caller that passes its own list replaces them
// entirely, so an empty list means a request without a token.
http::Request request(std::string method, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {
                          {"Authorization", "Bearer " + kMcpToken}}) {
  http::Request r;
  r.method = std::move(method);
  r.target = "/mcp";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  r.body = http::memory_body(std::move(body));
  return r;
}

// Adds the good token in front of the extra headers, so a case names just the headers it is about.
// The body is dumped JSON; malformed bodies have to go through request() instead.
http::Request post(const json& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.insert(extra.begin(), {"Authorization", "Bearer " + kMcpToken});
  return request("POST", body.dump(), std::move(extra));
}

json modern_meta() { return json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}; }

// The thread store, the page that accepts every offer into thread "t1", the
// registry and the events it emits.
class McpRoute : public testing::Test {
 protected:
  // The offer is resolved inside the callback itself, so an accepted call goes straight on to
  // waiting for the reply. The lambda reads the coordinator member when an offer arrives, by which
  // time the assignment is complete.
  McpRoute() {
    coordinator = std::make_shared<pc::PromptCoordinator>([this](const pc::PromptRequest& r) {
      offers.push_back(r);
      if (accept) coordinator->resolve(r.request_id, pc::Accepted{"t1", "turn-1"});
    });
    // The lock is needed because a background call reports its events from a runtime thread while
    // the test thread may be waiting in wait_events().
    on_connection = std::make_shared<const ConnectionCallback>([this](const connections::AppConnection& c) {
      std::lock_guard lock(events_mu);
      events.push_back(connections::to_json(c));
      events_changed.notify_all();
    });
  }

  // Waits for the n-th connection event (the background task sends it).
  bool wait_events(std::size_t n) {
    // The 30 seconds are real time, not the manual clock, and only bound a hanging test. The
    // predicate is checked before sleeping, so events that arrived earlier count as well; the
    // result is false on a timeout.
    std::unique_lock lock(events_mu);
    return events_changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }

  // Passing std::nullopt simulates a missing token file, which the route treats as external agents
  // being off. The version is an unusual value so that a test can recognise it in serverInfo.
  RouteContext context(std::optional<std::string> token = kMcpToken) {
    return RouteContext{.token = std::move(token),
                        .threads_folder = threads.path(),
                        .coordinator = coordinator,
                        .registry = registry,
                        .on_connection = on_connection,
                        .version = "9.8.7"};
  }

  // handle() takes the request by reference, so the by-value parameter keeps it alive until
  // block_on returns. The answer has two layers, block_on's result and the route's own
  // std::expected, hence the double dereference. For a stream this returns as soon as the response
  // head is ready; the chunks are read later with next_chunk().
  http::Response run(http::Request r, std::optional<std::string> token = kMcpToken) {
    auto answer = async_runtime().block_on(handle(r, context(std::move(token))));
    EXPECT_TRUE(answer && *answer);
    return std::move(**answer);
  }

  // Writes one message per line and creates the thread folder on first use. The stream is a
  // temporary, so it is flushed and closed at the end of the statement and the line is on disk
  // before the test advances the clock.
  void append(const json& message) {
    fs::create_directories(threads / "t1");
    std::ofstream(threads / "t1" / "messages.jsonl", std::ios::app) << message.dump() << "\n";
  }

  // Blocks until the stream delivers something. An empty string means the stream has ended.
  std::string next_chunk(const http::Response& r) { return async_runtime().block_on(r.stream->next_chunk()).value(); }

  // Must stay declared above the registry, whose default initializer builds its file path from
  // this folder; members are initialized in declaration order.
  test_support::TempDir threads;
  std::vector<pc::PromptRequest> offers;
  bool accept = true;
  std::shared_ptr<pc::PromptCoordinator> coordinator;
  std::shared_ptr<connections::ConnectionRegistry> registry =
      std::make_shared<connections::ConnectionRegistry>(threads / "registry.json", connections::RegistryState{});
  std::mutex events_mu;
  std::condition_variable events_changed;
  std::vector<json> events;  // protected by events_mu
  std::shared_ptr<const ConnectionCallback> on_connection;
};

// Fixes the order of the checks: token, then origin and method. A wrong token with a foreign
// origin gives 401 rather than 403, and OPTIONS without a token gives 401 rather than 405. The
// token comparison is exact, so a lower-case "bearer" or one trailing blank is refused.
TEST_F(McpRoute, TheTokenComesFirstForEveryMethod) {
  struct Case {
    const char* name;
    std::optional<std::string> token_on_disk;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"no token on disk", std::nullopt, "POST", {{"Authorization", "Bearer " + kMcpToken}}, 401},
      {"no token on disk, GET", std::nullopt, "GET", {}, 401},
      {"no header", kMcpToken, "POST", {}, 401},
      {"lower-case scheme", kMcpToken, "POST", {{"Authorization", "bearer " + kMcpToken}}, 401},
      {"trailing blank", kMcpToken, "POST", {{"Authorization", "Bearer " + kMcpToken + " "}}, 401},
      {"OPTIONS without token", kMcpToken, "OPTIONS", {{"Origin", "https://evil.example"}}, 401},
      {"bad token and bad origin",
       kMcpToken,
       "POST",
       {{"Authorization", "Bearer x"}, {"Origin", "https://e.example"}},
       401},
      {"good token, PUT", kMcpToken, "PUT", {{"Authorization", "Bearer " + kMcpToken}}, 405},
      {"good token, OPTIONS", kMcpToken, "OPTIONS", {{"Authorization", "Bearer " + kMcpToken}}, 405},
  };
  for (const auto& c : cases) {
    auto r = run(request(c.method, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", c.headers), c.token_on_disk);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The request carries id 1, yet the refusal has a null id, because the token is checked before
    // the body counts. A 405 has no body at all.
    if (c.status == 401) {
      EXPECT_EQ(json::parse(r.body),
                (json{{"jsonrpc", "2.0"},
                      {"id", nullptr},
                      {"error", {{"code", -32001}, {"message", "Quorrel: not signed in, or the token is wrong."}}}}))
          << c.name;
    } else {
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
  }
}

TEST_F(McpRoute, OnlyLoopbackOriginsPass) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://LocalHost:3000", true},
      {"https://app.localhost", true},
      {"http://127.0.0.9", true},
      {"http://[::1]:8080", true},
      {"null", false},
      {"https://example.com", false},
      {"not a url", false},
      {"http://128.0.0.1", false},
      {"http://localhost.example", false},
      {"file:///etc", false},
  };
  for (const auto& c : cases) {
    auto r = run(post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, {{"Origin", c.origin}}));
    EXPECT_EQ(r.status, c.allowed ? 200u : 403u) << c.origin;
    if (!c.allowed) {
      EXPECT_EQ(json::parse(r.body)["error"], (json{{"code", -32000}, {"message", "Forbidden origin"}}));
    }
  }
}

// A missing id and a null id differ: without the member the message is a notification and gets
// 202, while an explicit null is a request and gets an answer. An id string may hold 1024
// characters; 1025 turns the request into an invalid one, answered with a null id.
TEST_F(McpRoute, EnvelopeChecks) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    json id;
    // Empty when the case expects no error; for the 200 cases the result must then be an empty
    // object, as they are all pings.
    std::optional<int> code;
  } cases[] = {
      {"empty body", "", 400, nullptr, -32700},
      {"no method", R"({"jsonrpc":"2.0","id":1})", 400, 1, -32600},
      {"old jsonrpc", R"({"jsonrpc":"1.0","id":"a","method":"tools/list"})", 400, "a", -32600},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", 400, nullptr, -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 404, 7, -32601},
      {"null id is a request", R"({"jsonrpc":"2.0","id":null,"method":"resources/list"})", 404, nullptr, -32601},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr, std::nullopt},
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", 200, 3, std::nullopt},
      // An id JSON-RPC does not allow is not echoed.
      {"object id", R"({"jsonrpc":"2.0","id":{"a":[1,2,3]},"method":"ping"})", 400, nullptr, -32600},
      {"array id", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400, nullptr, -32600},
      {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400, nullptr, -32600},
      {"id string past its bound", R"({"jsonrpc":"2.0","id":")" + std::string(1025, 'i') + R"(","method":"ping"})", 400,
       nullptr, -32600},
      {"id string at its bound", R"({"jsonrpc":"2.0","id":")" + std::string(1024, 'i') + R"(","method":"ping"})", 200,
       std::string(1024, 'i'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(request("POST", c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 202) {
      EXPECT_TRUE(r.body.empty()) << c.name;
      // A 202 has an empty body, which json::parse would reject by throwing.
      continue;
    }
    json body = json::parse(r.body);
    EXPECT_EQ(body["id"], c.id) << c.name;
    if (c.code) {
      EXPECT_EQ(body["error"]["code"], *c.code) << c.name;
    } else {
      EXPECT_EQ(body["result"], json::object()) << c.name;
    }
  }
}

// Two questions are asked in order: do headers and body agree (-32020 if not), and is the agreed
// version supported (-32022 if not). The old version in `_meta` shows both: without the header it
// is a mismatch, with the matching header it is an unsupported version.
TEST_F(McpRoute, ProtocolHeadersMustAgreeWithTheBody) {
  // Only adds the wrapper that marks a header value as base64; the argument has to be encoded
  // already, which lets cases pass broken encodings.
  auto b64 = [](std::string_view s) { return std::string("=?base64?") + std::string(s) + "?="; };
  // Names a tool that does not exist on purpose. A call that gets past the header check then ends
  // as a JSON-RPC error -32602 with status 200, which is easy to tell from the 400 and -32020 of a
  // name mismatch, and no prompt is offered.
  json call{{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "other"}, {"arguments", {{"task", "x"}}}}}};
  json modern_list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", {{"_meta", modern_meta()}}}};
  json old_meta{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/list"},
                {"params", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}}}}}};
  struct Case {
    const char* name;
    json body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::optional<int> code;
  } cases[] = {
      {"modern in both places",
       modern_list,
       {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/list"}},
       200,
       {}},
      {"modern meta without header", modern_list, {}, 400, -32020},
      {"modern header without meta",
       json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}},
       {{"mcp-protocol-version", "2026-07-28"}},
       400,
       -32020},
      {"legacy header alone is fine",
       json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}},
       {{"mcp-protocol-version", "2025-06-18"}},
       200,
       {}},
      {"old version in both places", old_meta, {{"mcp-protocol-version", "2025-06-18"}}, 400, -32022},
      {"old version in meta only", old_meta, {}, 400, -32020},
      {"method header differs",
       modern_list,
       {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}},
       400,
       -32020},
      {"name in base64", call, {{"mcp-name", b64("b3RoZXI=")}}, 200, -32602},
      {"name plain", call, {{"mcp-name", "other"}}, 200, -32602},
      {"name not base64", call, {{"mcp-name", b64("b3RoZXI")}}, 400, -32020},
      {"name not UTF-8", call, {{"mcp-name", b64("/w==")}}, 400, -32020},
      {"call without a name", json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}}, {}, 400, -32020},
  };
  for (const auto& c : cases) {
    auto r = run(post(c.body, c.headers));
    EXPECT_EQ(r.status, c.status) << c.name;
    json body = json::parse(r.body);
    if (c.code) {
      EXPECT_EQ(body["error"]["code"], *c.code) << c.name << " " << body;
    } else {
      EXPECT_TRUE(body.contains("result")) << c.name << " " << body;
    }
  }
  // The modern shape adds resultType and the two caching members to the tool list. The same method
  // in the legacy shape, requested below without `_meta` or version header, must not contain them.
  auto modern = json::parse(run(post(modern_list, {{"mcp-protocol-version", "2026-07-28"}})).body)["result"];
  EXPECT_EQ(modern["resultType"], "complete");
  EXPECT_EQ(modern["ttlMs"], 60000);
  EXPECT_EQ(modern["cacheScope"], "private");
  EXPECT_EQ(modern["tools"][0]["name"], "quorrel");
  auto refused = json::parse(run(post(old_meta, {{"mcp-protocol-version", "2025-06-18"}})).body)["error"];
  EXPECT_EQ(refused, (json{{"code", -32022},
                           {"message", "Unsupported protocol version"},
                           {"data", {{"supported", {"2026-07-28"}}, {"requested", "2025-06-18"}}}}));
  auto legacy = json::parse(run(post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})).body)["result"];
  EXPECT_FALSE(legacy.contains("resultType"));
  EXPECT_FALSE(legacy.contains("ttlMs"));
}

// A legacy version the server knows is echoed. The modern version cannot be negotiated through
// `initialize`, so asking for 2026-07-28 yields 2025-06-18, the same default as sending no
// version.
TEST_F(McpRoute, InitializeNegotiatesAndIssuesAFreshSession) {
  struct Case {
    json params;
    const char* version;
  } cases[] = {
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2026-07-28"}}, "2025-06-18"},
      {json::object(), "2025-06-18"},
  };
  // A set drops duplicates, so its size after the three calls shows that no session id was issued
  // twice.
  std::set<std::string> sessions;
  for (const auto& c : cases) {
    auto r = run(post(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", c.params}}));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body)["result"], (json{{"protocolVersion", c.version},
                                                   {"serverInfo", {{"name", "quorrel"}, {"version", "9.8.7"}}},
                                                   {"capabilities", {{"tools", json::object()}}}}));
    sessions.insert(std::string(r.find_header("mcp-session-id").value_or("")));
  }
  EXPECT_EQ(sessions.size(), 3u);
  auto discover = json::parse(
      run(post(
              json{
                  {"jsonrpc", "2.0"}, {"id", 1}, {"method", "server/discover"}, {"params", {{"_meta", modern_meta()}}}},
              {{"mcp-protocol-version", "2026-07-28"}}))
          .body)["result"];
  EXPECT_EQ(discover["supportedVersions"], json::array({"2026-07-28"}));
  EXPECT_EQ(discover["resultType"], "complete");
}

// The client name is matched ignoring case and also inside a longer name, as "my-ComfyUI-node"
// shows. "claude-ai" maps to the desktop app while another name with the same beginning,
// "claudette", falls to claudeCode, so the more specific name has to win.
TEST_F(McpRoute, TheCallingAppIsMarkedConnected) {
  struct Case {
    const char* client;
    const char* app;
  } cases[] = {
      {"Claude Code", "claudeCode"}, {"claude-ai", "claudeDesktop"}, {"my-ComfyUI-node", "comfyui"},
      {"Cursor", "cursor"},          {"rarur-mcp", "rarur"},         {"grok-cli", "grok"},
      {"claudette", "claudeCode"},   {"inspector", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_for_client(c.client), c.app) << c.client;

  run(post(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_TRUE(events.empty()) << "no client information marks nothing";
  // Legacy clients put clientInfo directly under `params`; the modern request below carries it
  // under a prefixed key inside `_meta`. Both places must lead to the registry.
  run(post(json{{"jsonrpc", "2.0"},
                {"id", 0},
                {"method", "initialize"},
                {"params", {{"clientInfo", {{"name", "Claude Code"}, {"version", "2"}}}}}}));
  json modern = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "nothing/here"},
                 {"params",
                  {{"_meta",
                    {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientInfo", {{"name", "Cursor"}}}}}}}};
  // Marking happens even though the method is then answered with 404, so a client shows as
  // connected whatever it asks for.
  EXPECT_EQ(run(post(modern, {{"mcp-protocol-version", "2026-07-28"}})).status, 404u) << "unknown methods mark too";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["app"], "claudeCode");
  EXPECT_EQ(events[0]["clientName"], "Claude Code");
  EXPECT_EQ(events[1]["app"], "cursor");
  auto apps = registry->snapshot();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_TRUE(apps[0].last_seen_at_ms.has_value());
}

TEST_F(McpRoute, GetStreamsKeepAlivesUntilTheClientLeaves) {
  pa::ManualClock clock;
  // Declared after the clock so that it is destroyed first and the override never outlives the
  // clock it refers to.
  pa::ClockOverride use(clock);
  auto r = run(request("GET"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.find_header("content-type"), "text/event-stream");
  EXPECT_EQ(r.find_header("cache-control"), "no-store");
  EXPECT_EQ(next_chunk(r), ": keepalive\n\n");
  // Wait for the sleeper before advancing: a sleep that starts after the clock has moved would be
  // due later than the test expects.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 14 s leave the sleep pending and one more second completes the 15 s interval. The very first
  // comment came without any clock movement, so a client sees data at once.
  clock.advance(14s);
  EXPECT_EQ(clock.sleepers(), 1u) << "nothing before 15 s";
  clock.advance(1s);
  EXPECT_EQ(next_chunk(r), ": keepalive\n\n");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The stream notices the departure when its pending sleep ends, so the clock has to move another
  // 15 s before the end can be read.
  r.stream->client_gone();
  clock.advance(15s);
  EXPECT_EQ(next_chunk(r), "") << "the stream ends once the client has gone";
}

// A null threadId counts as not given, while an empty string counts as given and is refused. The
// task is trimmed before the emptiness check, so two blanks are an empty task.
TEST_F(McpRoute, ToolCallArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    json params;
    std::string message;
  } cases[] = {
      {"blank task",
       {{"name", "quorrel"}, {"arguments", {{"task", "  "}, {"threadId", nullptr}}}},
       "Quorrel: task must not be empty."},
      {"thread given",
       {{"name", "quorrel"}, {"arguments", {{"task", "x"}, {"threadId", ""}}}},
       "Quorrel: continuing a specific thread is not supported yet."},
      {"other tool",
       {{"name", "blender"}, {"arguments", {{"task", "x"}}}},
       "Quorrel: unknown tool 'blender'. Only quorrel is available."},
      {"extra member",
       {{"name", "quorrel"}, {"arguments", {{"task", "x"}, {"mood", 1}}}},
       "Quorrel: invalid tool arguments: "},
      {"no task", {{"name", "quorrel"}, {"arguments", json::object()}}, "Quorrel: invalid tool arguments: "},
      {"too short array", {{"name", "quorrel"}, {"arguments", json::array()}}, "Quorrel: invalid tool arguments: "},
  };
  for (const auto& c : cases) {
    // Without an id a valid call would run in the background and get 202. Bad arguments are still
    // reported, with status 400 and a null id, because parsing comes before that choice.
    for (bool with_id : {true, false}) {
      json body{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", c.params}};
      if (with_id) body["id"] = 4;
      auto r = run(post(body));
      EXPECT_EQ(r.status, with_id ? 200u : 400u) << c.name;
      json answer = json::parse(r.body);
      EXPECT_EQ(answer["id"], with_id ? json(4) : json(nullptr)) << c.name;
      EXPECT_EQ(answer["error"]["code"], -32602) << c.name;
      // Only the beginning is compared, since the reader's own description follows the "invalid
      // tool arguments: " prefix.
      EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(c.message)) << answer;
    }
  }
  EXPECT_TRUE(offers.empty());
  // Arrays are accepted in place of objects at both levels, read by position: name then arguments,
  // and inside them task then threadId.
  auto positional = parse_tool_call_params(json::array({"quorrel", json::array({" a task ", nullptr})}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->task, "a task");
}

TEST_F(McpRoute, DirectCallAnswersTheAssistantReplyAndCountsTheTask) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  // Written before the call starts, so the wait has to tell old messages from new ones; returning
  // this text would be the failure.
  append({{"role", "assistant"}, {"content", "an older reply"}});
  auto r = post(json{{"jsonrpc", "2.0"},
                     {"id", "c1"},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "quorrel"},
                       {"arguments", {{"task", " add a cube "}}},
                       {"_meta",
                        {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                         {"io.modelcontextprotocol/clientInfo", {{"name", "grok-cli"}}}}}}}},
                {{"mcp-protocol-version", "2026-07-28"}});
  // The call cannot finish until the test writes a reply, so it runs as a task. The request is a
  // local declared first because handle() keeps a reference to it throughout.
  auto call = async_runtime().spawn(handle(r, context()));
  // The first sleep belongs to the thread poll, which starts after the offer was accepted; from
  // here on the offers can be read.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].prompt, "add a cube");
  EXPECT_EQ(offers[0].app, "grok");
  append({{"role", "user"}, {"content", "add a cube"}});
  append({{"role", "assistant"}, {"content", ""}});  // no text yet: the wait goes on
  clock.advance(250ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Text parts are joined with a newline and the image part is skipped. The text may be a plain
  // string ("A") or an object with a value ("B"), which gives "A\nB".
  append({{"role", "assistant"},
          {"content", json::array({{{"type", "text"}, {"text", "A"}},
                                   {{"type", "image"}},
                                   {{"type", "text"}, {"text", {{"value", "B"}}}}})}});
  clock.advance(250ms);
  // Three layers are unwrapped: block_on's, the task join's and the route's own std::expected. A
  // failure in one of them throws here and fails the test.
  auto answer = async_runtime().block_on(call.join()).value().value().value();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(json::parse(answer.body),
            (json{{"jsonrpc", "2.0"},
                  {"id", "c1"},
                  {"result", {{"content", {{{"type", "text"}, {"text", "A\nB"}}}}, {"resultType", "complete"}}}}));
  auto apps = registry->snapshot();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].tasks_today, 1u);
  EXPECT_TRUE(apps[0].last_task_at_ms.has_value());
  ASSERT_EQ(events.size(), 2u) << "seen, then the task";
  EXPECT_EQ(events[1]["tasksToday"], 1);
}

// Only a string or an integer is a usable progress token. With 1.5 or no token the stream still
// ticks every 5 s, but sends keep-alive comments instead of progress notifications.
TEST_F(McpRoute, StreamedCallSendsProgressThenTheReply) {
  struct Case {
    const char* name;
    json token;
    bool progress;
  } cases[] = {{"integer token", 7, true},
               {"string token", "p", true},
               {"fractional token", 1.5, false},
               {"no token", nullptr, false}};
  for (const auto& c : cases) {
    pa::ManualClock clock;
    pa::ClockOverride use(clock);
    // The cases share one fixture, so the thread is removed to start each of them without the
    // previous case's "lit" reply.
    fs::remove_all(threads / "t1");
    offers.clear();
    json params{{"name", "quorrel"}, {"arguments", {{"task", "light it"}}}};
    if (!c.token.is_null()) params["_meta"] = {{"progressToken", c.token}};
    // The Accept header mixes letter case, lists two types and adds a quality parameter; it must
    // still select the event stream.
    auto r = run(post(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", params}},
                      {{"Accept", "application/json, Text/Event-Stream;q=1"}}));
    ASSERT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.find_header("content-type"), "text/event-stream");
    EXPECT_EQ(r.find_header("x-accel-buffering"), "no");
    ASSERT_TRUE(clock.wait_for_sleepers(2)) << c.name;  // the tick and the thread poll
    for (int tick = 1; tick <= 2; ++tick) {
      clock.advance(5s);
      std::string chunk = next_chunk(r);
      if (c.progress) {
        // Progress is the number of seconds waited: 5 after the first tick and 10 after the
        // second.
        json expected{{"jsonrpc", "2.0"},
                      {"method", "notifications/progress"},
                      {"params", {{"progressToken", c.token}, {"progress", 5 * tick}}}};
        EXPECT_EQ(chunk, sse_message(expected)) << c.name;
      } else {
        EXPECT_EQ(chunk, ": keepalive\n\n") << c.name;
      }
      ASSERT_TRUE(clock.wait_for_sleepers(2)) << c.name;
    }
    append({{"role", "assistant"}, {"content", "lit"}});
    // 250 ms wake the poll but not the 5 s tick, so the next chunk is certain to be the reply
    // rather than another progress event. The stream ends right after it.
    clock.advance(250ms);
    EXPECT_EQ(next_chunk(r),
              sse_message(json{
                  {"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"content", {{{"type", "text"}, {"text", "lit"}}}}}}}))
        << c.name;
    EXPECT_EQ(next_chunk(r), "") << c.name;
  }
}

TEST_F(McpRoute, AReportedFailureEndsTheWaitCutTo300Characters) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  // Recorded one second before the call starts. Failures older than the start of the wait must not
  // end it, which the polls during the next advance confirm.
  coordinator->failures().record("t1", "reported before the wait", pa::now());
  clock.advance(1s);
  auto r = post(json{{"jsonrpc", "2.0"},
                     {"id", 5},
                     {"method", "tools/call"},
                     {"params", {{"name", "quorrel"}, {"arguments", {{"task", "x"}}}}}});
  auto call = async_runtime().spawn(handle(r, context()));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1)) << "the earlier failure does not end this wait";
  // Each "é" takes two bytes in UTF-8, so the 310 characters are 620 bytes. The cut counts
  // characters and keeps 300 of them, 600 bytes; the "Quorrel: " prefix is not part of that count.
  std::string long_text;
  for (int i = 0; i < 310; ++i) long_text += "é";
  coordinator->failures().record("t1", long_text, pa::now());
  clock.advance(250ms);
  auto answer = async_runtime().block_on(call.join()).value().value().value();
  std::string expected = "Quorrel: ";
  for (int i = 0; i < 300; ++i) expected += "é";
  EXPECT_EQ(json::parse(answer.body)["error"], (json{{"code", -32000}, {"message", expected}}));
  // Reporting a failure also removes it, so nothing recorded for t1 is left for a later call to
  // find.
  EXPECT_EQ(coordinator->failures().size(), 0u);
}

TEST_F(McpRoute, TheWaitEndsAfter900Seconds) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  auto r = post(json{{"jsonrpc", "2.0"},
                     {"id", 6},
                     {"method", "tools/call"},
                     {"params", {{"name", "quorrel"}, {"arguments", {{"task", "x"}}}}}});
  auto call = async_runtime().spawn(handle(r, context()));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Nine steps of 100 s reach the 900 s limit. After a step the call either sleeps again or
  // finishes, and in the second case no sleeper will appear, so the short real-time wait may run
  // out and its result is ignored.
  while (!call.is_finished()) {
    clock.advance(100s);
    if (!call.is_finished()) clock.wait_for_sleepers(1, std::chrono::milliseconds(200));
  }
  auto answer = async_runtime().block_on(call.join()).value().value().value();
  EXPECT_EQ(json::parse(answer.body)["error"]["message"],
            "Quorrel: timed out waiting for thread t1. Open that thread in the app to inspect it.");
  // The call carried no client information, so there is no app to record.
  EXPECT_TRUE(registry->snapshot().empty());
}

// Without an id there is nobody to answer, so the route replies 202 at once and leaves the call
// running. The sleeper seen afterwards proves that the poll goes on after the response.
TEST_F(McpRoute, BackgroundCallAnswers202AndStillRuns) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  auto r = run(post(json{{"jsonrpc", "2.0"},
                         {"method", "tools/call"},
                         {"params",
                          {{"name", "quorrel"},
                           {"arguments", {{"task", "x"}}},
                           {"_meta",
                            {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                             {"io.modelcontextprotocol/clientInfo", {{"name", "Cursor"}}}}}}}},
                    {{"mcp-protocol-version", "2026-07-28"}}));
  EXPECT_EQ(r.status, 202u);
  EXPECT_TRUE(r.body.empty());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  append({{"role", "assistant"}, {"content", "done"}});
  clock.advance(250ms);
  // There is no task handle to join here, so the event is the signal that the call has finished
  // counting; the registry is read only after it.
  ASSERT_TRUE(wait_events(2)) << "seen, then the task";
  EXPECT_EQ(registry->snapshot().at(0).tasks_today, 1u);
}

// The error code in the body decides rather than the status alone: two of the 403 cases get
// different texts. For "rejected" the message is searched ignoring case for signing in or the app
// not being open. An empty_prompt message is passed on unchanged, and a body that is not JSON
// falls back to the general text.
TEST(McpRefusals, PromptRouteRefusalsMapToTheAgentsText) {
  struct Case {
    unsigned status;
    std::string body;
    const char* text;
  } cases[] = {
      {403, R"({"error":"email_verification_required","message":"x"})",
       "Quorrel is locked until you confirm your email. Open Quorrel and use the link we sent to your inbox."},
      {401, R"({"error":"invalid_token"})", "Quorrel: not signed in, or the token is wrong."},
      {403, R"({"error":"external_agents_disabled"})", "Quorrel: not signed in, or the token is wrong."},
      {409, R"({"error":"rejected","message":"Please SIGN IN first"})",
       "Quorrel: not signed in, or the token is wrong."},
      {409, R"({"error":"rejected","message":"The app is NOT OPEN"})", "Quorrel: the app is not open."},
      {409, R"({"error":"turn_in_flight"})", "Quorrel: already working on a turn. Retry shortly."},
      {503, R"({"error":"app_not_ready"})", "Quorrel: the app is not open."},
      {400, R"({"error":"empty_prompt","message":"Describe what you want done."})", "Describe what you want done."},
      {413, "not json", "Quorrel: could not start the turn."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(c.status, c.body), c.text) << c.status << " " << c.body;
}

// A missing coordinator is an ordinary JSON-RPC error, not a TransportFailure: both value() calls
// succeed and the connection stays usable for an answer.
TEST_F(McpRoute, ACallWithoutACoordinatorSaysTheAppIsNotOpen) {
  auto ctx = context();
  ctx.coordinator = nullptr;
  auto r = post(json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "quorrel"}, {"arguments", {{"task", "x"}}}}}});
  auto answer = async_runtime().block_on(handle(r, ctx)).value().value();
  EXPECT_EQ(json::parse(answer.body)["error"], (json{{"code", -32000}, {"message", "Quorrel: the app is not open."}}));
}

}  // namespace
}  // namespace app_lib::core::server::mcp_route
