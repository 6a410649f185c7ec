/*
 * Runs the MCP client against a scripted server inside the process, then tests the event-stream
 * parser, parse_messages() and InboundQueue directly. A message the client sends is recorded and
 * passed to the script, whose replies go into the queue that the session's reader drains through
 * receive(). The reader and writer tasks run on the fixture's runtime, so tests that push messages
 * poll with eventually() before they inspect what was sent. The transport can also withhold
 * completion of notifications or answers, which is how the bounds on a server that stops reading
 * are reached.
 */
#include "platform/mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/mcp/sse.h"
#include "tests/support/eventually.h"

namespace platform::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A transport whose server is the test: what the client sends is recorded and
// handed to a script that may answer.
class ScriptedTransport : public Transport {
 public:
  using Script = std::function<std::vector<json>(const json& sent)>;
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  boost::asio::awaitable<std::expected<void, std::string>> send(json message) override {
    {
      // Recorded before any holding or scripting, so a message counts as sent even while its send
      // is stuck. The lock is released before the script runs.
      std::lock_guard lock(mu_);
      sent_.push_back(message);
    }
    // A transport that takes no notification until it ends, and then fails it as a closed connection does.
    if (holding_notes_ && message.contains("method") && !message.contains("id")) {
      // A method without an id is what makes a message a notification. The wait lasts until
      // abort() cancels the token.
      auto released = released_;
      co_await released.cancelled();
      co_return std::unexpected(std::string("the MCP connection is closed"));
    }
    // A server that stopped reading: an answer to it is never taken.
    if (stuck_ && !message.contains("method")) {
      auto released = released_;
      co_await released.cancelled();
      co_return std::unexpected(std::string("released"));
    }
    // Replies are queued before send() returns, so the session may receive an answer while its
    // request is still in the sending step.
    for (auto& reply : script_(message)) inbound_.push(std::move(reply), 1);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::optional<json>> receive() override { return inbound_.next(); }
  // Ends the incoming side only; a send that is being held waits for abort().
  boost::asio::awaitable<void> close() override {
    inbound_.end();
    co_return;
  }
  void abort() noexcept override {
    inbound_.end();
    released_.cancel();
  }

  void push(json m) { inbound_.push(std::move(m), 1); }
  void stop_reading() { stuck_ = true; }
  void hold_notifications() { holding_notes_ = true; }
  // Returns a copy taken under the lock, so a test can index it while the session's tasks go on
  // sending.
  std::vector<json> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  Script script_;
  InboundQueue inbound_;
  // Atomic because the test thread sets the flags while send() may be running on a worker.
  std::atomic<bool> stuck_{false};
  std::atomic<bool> holding_notes_{false};
  async::CancellationToken released_;
  std::mutex mu_;
  std::vector<json> sent_;
};

// Echoes the request's id, without which the reader would find no waiting call and drop the
// answer.
json result_for(const json& request, json result) {
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// Answers initialize; everything else goes to `more`.
ScriptedTransport::Script server(std::function<std::vector<json>(const json&)> more = {}) {
  return [more](const json& m) -> std::vector<json> {
    // The default matters for the client's own answers, which reach the script too and have no
    // method.
    if (m.value("method", "") == "initialize") {
      return {result_for(m, {{"protocolVersion", "2025-03-26"},
                             {"capabilities", json::object()},
                             {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}})};
    }
    // Notifications carry no id and get no reply, even when `more` is given.
    if (more && m.contains("id")) return more(m);
    return {};
  };
}

class McpClient : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // block_on() adds a wrapper of its own. What is returned is the task's result, which may
    // itself hold an error for the test to check.
    auto r = rt.block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::shared_ptr<ClientSession> connect(std::shared_ptr<ScriptedTransport> t) {
    auto session = run(ClientSession::connect(t, {.name = "tester", .version = "9"}, 5s));
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }
  // A member of the fixture, so it outlives the sessions and transports local to a test body.
  async::Runtime rt = *async::Runtime::create({.name = "mcp-client-test", .worker_threads = 2});
};

TEST_F(McpClient, HandshakeSendsTheClientInformationThenInitialized) {
  auto t = std::make_shared<ScriptedTransport>(server());
  auto session = connect(t);
  ASSERT_TRUE(session);
  auto sent = t->sent();
  // Exactly two messages, in order: the handshake sends nothing else. Later tests rely on this
  // when they look for their first message at index 2.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"], "initialize");
  EXPECT_EQ(sent[0]["params"], json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},
                                              "clientInfo":{"name":"tester","version":"9"}})"));
  // Comparing the whole object also shows that a notification has no id, and that null params are
  // left out and not sent as null.
  EXPECT_EQ(sent[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(session->initialize_result()["serverInfo"]["name"], "scripted");
}

TEST_F(McpClient, AnErrorAnswerToInitializeFailsTheConnect) {
  auto t = std::make_shared<ScriptedTransport>([](const json& m) -> std::vector<json> {
    return {{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32602}, {"message", "bad version"}}}}};
  });
  auto session = run(ClientSession::connect(t, {}, 5s));
  ASSERT_FALSE(session);
  // The server's error reaches the caller of connect() through CallError::text(), code included,
  // with no "Transport closed" prefix.
  EXPECT_EQ(session.error(), "Mcp error: -32602: bad version");
}

TEST_F(McpClient, ServerRequestsAreAnsweredAndNotificationsIgnored) {
  auto t = std::make_shared<ScriptedTransport>(server());
  auto session = connect(t);
  ASSERT_TRUE(session);
  t->push(json::parse(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"));
  t->push(json::parse(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})"));
  t->push(json::parse(R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})"));
  t->push(json::parse(R"({"jsonrpc":"2.0","id":999,"result":{}})"));  // answers nothing we asked
  // The handshake made two messages, and the two requests add two more. The notification and the
  // stray response should add none, which the exact count below checks.
  ASSERT_TRUE(test_support::eventually([&] { return t->sent().size() >= 4; }));
  auto sent = t->sent();
  ASSERT_EQ(sent.size(), 4u);
  // The answers keep the order of the requests, since one task writes them one after another.
  EXPECT_EQ(sent[2], json::parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})"));
  EXPECT_EQ(sent[3], json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"));
  EXPECT_TRUE(session->connected());
}

// A request id is a string, a number or null: any other id, or a string past
// its bound, is answered "invalid request" with the id null, and the
// connection stays.
TEST_F(McpClient, ARequestIdThatIsNoJsonRpcIdIsAnsweredWithIdNull) {
  const std::string longest(kMaxRequestIdBytes, 'i');
  const json invalid =
      json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  struct Case {
    const char* name;
    json id;
    bool echoed;
  };
  // An id of 4001 values: the object, a thousand arrays and three numbers in each. The fixed
  // answer expected for it shows that none of this is copied back.
  json tree = json::object();
  for (int i = 0; i < 1000; ++i) tree[fmt::format("k{}", i)] = json::array({i, i, i});
  const std::vector<Case> cases = {
      {"string", "p1", true},
      {"integer", 7, true},
      {"fraction", 1.5, true},
      {"string_at_its_bound", longest, true},
      {"string_past_its_bound", longest + "i", false},
      {"object", tree, false},
      {"array", json::array({1, 2}), false},
      {"boolean", true, false},
  };
  auto t = std::make_shared<ScriptedTransport>(server());
  auto session = connect(t);
  ASSERT_TRUE(session);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the push, so the wait is for this case's answer and not for one left from the
    // case before. With one ping outstanding, the last message is that answer.
    const auto before = t->sent().size();
    t->push({{"jsonrpc", "2.0"}, {"id", c.id}, {"method", "ping"}});
    ASSERT_TRUE(test_support::eventually([&] { return t->sent().size() > before; }));
    const json answer = t->sent().back();
    if (c.echoed) {
      EXPECT_EQ(answer, (json{{"jsonrpc", "2.0"}, {"id", c.id}, {"result", json::object()}}));
    } else {
      EXPECT_EQ(answer, invalid);
    }
  }
  // A refused id costs the server an error answer, not the connection.
  EXPECT_TRUE(session->connected());
}

// Answers waiting for a server that stopped reading are weighed in bytes as
// well as counted: long ids pass the weight before the count.
TEST_F(McpClient, UnsentAnswersAreBoundedInBytes) {
  auto t = std::make_shared<ScriptedTransport>(server());
  auto session = connect(t);
  ASSERT_TRUE(session);
  t->stop_reading();
  // Eight bytes are left for the zero-padded counter, which brings each id to exactly
  // kMaxRequestIdBytes, the longest that is still echoed.
  const std::string id(kMaxRequestIdBytes - 8, 'x');
  // 254 pings stay below the count bound of 256, so only the weight can end the connection. An
  // answer is 1061 bytes: 1024 of id and 37 of JSON around it. 247 of them make 262067 bytes, and
  // the 248th passes 262144.
  for (std::size_t i = 0; i < kMaxUnsentAnswers - 2; ++i) {
    t->push({{"jsonrpc", "2.0"}, {"id", fmt::format("{}{:08}", id, i)}, {"method", "ping"}});
  }
  ASSERT_TRUE(test_support::eventually([&] { return !session->connected(); }));
  // A request made after the end is turned away with the stored reason, which is how the test
  // reads it.
  auto tools = run(session->list_all_tools());
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(),
            "Transport closed: the MCP server sent more than 262144 bytes of requests without reading the answers");
}

TEST_F(McpClient, ToolListingFollowsTheCursorAndStopsOnARepeat) {
  auto t = std::make_shared<ScriptedTransport>(server([](const json& m) -> std::vector<json> {
    // The first request has no cursor and gets page "a". "c1" leads to "b" and "c2" to "c", which
    // names "c1" again. The client has seen that cursor, so it stops with three tools and no
    // error.
    const std::string cursor = m.value("params", json::object()).value("cursor", "");
    if (cursor.empty()) return {result_for(m, {{"tools", {{{"name", "a"}}}}, {"nextCursor", "c1"}})};
    if (cursor == "c1") return {result_for(m, {{"tools", {{{"name", "b"}}}}, {"nextCursor", "c2"}})};
    return {result_for(m, {{"tools", {{{"name", "c"}}}}, {"nextCursor", "c1"}})};
  }));
  auto session = connect(t);
  ASSERT_TRUE(session);
  auto tools = run(session->list_all_tools());
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[2]["name"], "c");
}

TEST_F(McpClient, AServerThatAsksWithoutReadingTheAnswersIsDropped) {
  auto t = std::make_shared<ScriptedTransport>(server());
  auto session = connect(t);
  ASSERT_TRUE(session);
  t->stop_reading();
  // The writer takes one answer and gets stuck on it while 256 more fill the channel, so the 258th
  // ping finds no room at the latest. These answers are at most 41 bytes, far from the byte bound.
  for (std::size_t i = 0; i < kMaxUnsentAnswers + 2; ++i) {
    t->push({{"jsonrpc", "2.0"}, {"id", fmt::format("p{}", i)}, {"method", "ping"}});
  }
  ASSERT_TRUE(test_support::eventually([&] { return !session->connected(); }));
  auto tools = run(session->list_all_tools());
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), "Transport closed: the MCP server sent more than 256 requests without reading the answers");
}

// A server that floods requests right after the initialize answer breaks the
// connect off with the bound it broke, not the closed text of the step that
// was under way (here the initialized notification, failing as the transport
// ends).
TEST_F(McpClient, AFloodDuringConnectFailsItWithTheBoundTheServerBroke) {
  // Unlike server(), this script returns the initialize answer and the flood from one send, so the
  // pings are already queued when the client moves on to its notification.
  auto t = std::make_shared<ScriptedTransport>([](const json& m) -> std::vector<json> {
    if (m.value("method", "") != "initialize") return {};
    std::vector<json> out = {result_for(m, {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}})};
    for (std::size_t i = 0; i < kMaxUnsentAnswers + 2; ++i) {
      out.push_back({{"jsonrpc", "2.0"}, {"id", fmt::format("p{}", i)}, {"method", "ping"}});
    }
    return out;
  });
  // Both holds are set before connect(), since the whole exchange happens inside it. Stuck answers
  // let the count build up, and the held notification keeps connect() waiting until the break-off
  // aborts the transport.
  t->stop_reading();
  t->hold_notifications();
  auto session = run(ClientSession::connect(t, {}, 30s));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            "Transport closed: the MCP server sent more than 256 requests without reading the answers");
}

TEST_F(McpClient, AToolListIsBoundedInPagesAndTools) {
  struct Case {
    const char* name;
    std::function<json(const std::string& cursor)> page;
    std::string error;
  };
  const Case cases[] = {
      {"a new cursor each time",
       [](const std::string& cursor) {
         // The cursor grows by one letter a page, "x", then "xx", so it does not repeat and the
         // page bound is what stops the listing.
         return json{{"tools", {{{"name", "t" + cursor}}}}, {"nextCursor", cursor + "x"}};
       },
       "the MCP server pages its tools past 100 pages"},
      {"too many tools in one page",
       [](const std::string&) {
         json tools = json::array();
         // The loop includes kMaxTools itself and so makes 10001 tools, one past the bound.
         for (std::size_t i = 0; i <= kMaxTools; ++i) tools.push_back(json::object());
         return json{{"tools", tools}};
       },
       "the MCP server offers more than 10000 tools"},
      {"pages each within the message bound, past it together",
       [](const std::string& cursor) {
         json schema = {{"type", "object"}, {"enum", json::array()}};
         // 333333 zeros and six other values, the containers and strings around them, make 333339
         // a page. Two pages stay below 1000000; the third brings 1000017.
         for (std::size_t i = 0; i < kMaxMessageValues / 3; ++i) schema["enum"].push_back(0);
         return json{{"tools", {{{"name", "t" + cursor}, {"inputSchema", schema}}}}, {"nextCursor", cursor + "x"}};
       },
       "the MCP server's tools hold more than 1000000 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<ScriptedTransport>(server([&c](const json& m) -> std::vector<json> {
      // The first request has no cursor, which the page functions see as an empty string.
      return {result_for(m, c.page(m.value("params", json::object()).value("cursor", "")))};
    }));
    auto session = connect(t);
    ASSERT_TRUE(session);
    auto tools = run(session->list_all_tools());
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), c.error);
  }
}

TEST_F(McpClient, AnAbandonedCallTellsTheServer) {
  auto t = std::make_shared<ScriptedTransport>(server());  // never answers tools/call
  auto session = connect(t);
  ASSERT_TRUE(session);
  // The script does not answer, so the 50 ms run out after the request was handed over. That order
  // matters: a request that was not handed over sends no cancellation.
  auto r = run(session->request("tools/call", {{"name", "slow"}}, 50ms));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no answer to tools/call"), std::string::npos) << r.error().message;
  // Gives the recorded cancellation, or null while there is none.
  auto cancelled = [&] {
    for (const auto& m : t->sent()) {
      if (m.value("method", "") == "notifications/cancelled") return m;
    }
    return json();
  };
  // The notice goes out from a separate task, so it may come after request() has returned.
  ASSERT_TRUE(test_support::eventually([&] { return !cancelled().is_null(); }));
  json c = cancelled();
  ASSERT_FALSE(c.is_null());
  // Index 2 is the call itself, right after the two handshake messages. The notice must name that
  // call's id inside its params.
  EXPECT_EQ(c["params"]["requestId"], t->sent()[2]["id"]);
  EXPECT_FALSE(c.contains("id"));
}

TEST_F(McpClient, PendingCallsFailWhenTheConnectionEnds) {
  auto t = std::make_shared<ScriptedTransport>(server([](const json&) -> std::vector<json> { return {}; }));
  auto session = connect(t);
  ASSERT_TRUE(session);
  // The session is passed by value, so the coroutine's frame keeps it alive for as long as the
  // call runs.
  auto call = [](std::shared_ptr<ClientSession> s) -> boost::asio::awaitable<std::expected<json, CallError>> {
    auto r = co_await s->request("tools/call", json::object());
    co_return r;
  };
  auto pending = rt.spawn(call(session));
  // The third message is the call. A request is registered before it is sent, so once it shows up
  // here the abort is sure to meet a pending call.
  ASSERT_TRUE(test_support::eventually([&] { return t->sent().size() >= 3; }));
  // Aborts the transport directly, so the session has no reason of its own stored and the general
  // text is expected.
  t->abort();
  auto r = run(pending.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "Transport closed: the connection to the MCP server ended");
  EXPECT_FALSE(session->connected());
}

TEST(McpSse, EventsSplitAnywhereComeOutWhole) {
  // Covers a comment line, CRLF and bare LF endings, an event that names its type and one that
  // does not. The second event also spreads its data over two lines, which come out joined by a
  // line feed.
  const std::string stream = ": hello\r\nevent: endpoint\r\ndata: /message?s=1\r\n\r\ndata: {\"a\":\r\ndata: 1}\n\n";
  // Tries each cut from before the first byte to after the last, including between a CR and its
  // LF. A new parser each time keeps one cut from affecting the next.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SseParser p(kMaxMessageBytes);
    auto events = p.feed(std::string_view(stream).substr(0, split));
    auto rest = p.feed(std::string_view(stream).substr(split));
    // An event may be completed by either half, so both results are joined before they are
    // checked.
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(events.size(), 2u) << split;
    EXPECT_EQ(events[0].event, "endpoint");
    EXPECT_EQ(events[0].data, "/message?s=1");
    // Without an event line the type defaults to "message".
    EXPECT_EQ(events[1].event, "message");
    EXPECT_EQ(events[1].data, "{\"a\":\n1}");
  }
}

// The data of the event still open is bounded; the stream's total is not.
struct SseLimitCase {
  const char* name;
  std::string stream;
  std::size_t events;
  SseFailure failure;
};

// Leaves the event open, since no blank line follows. A caller that wants it completed adds one.
std::string data_lines(std::size_t lines, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "data: " + std::string(bytes, 'x') + "\n";
  return out;
}

// The empty data line adds one more line feed, which brings the first case to exactly 100 bytes.
// In the second, two lines of 50 and their line feed already make 101. The event that is not ended
// passes the limit on its tenth line, with 10 * 10 bytes and 9 line feeds making 109.
const SseLimitCase kSseLimits[] = {
    // Two lines of 49 bytes and the line feed that joins them: 99 bytes.
    {"event_at_the_limit", data_lines(2, 49) + "data: \n\n", 1, SseFailure::none},
    {"event_one_past", data_lines(2, 50) + "data: \n\n", 0, SseFailure::event_too_large},
    {"event_never_ended", "event: message\n" + data_lines(1000, 10), 0, SseFailure::event_too_large},
    {"many_events_past_the_limit_together",
     [] {
       std::string s;
       // The extra line feed ends each event at 90 bytes. Fifty of them carry 4500 bytes of data
       // without touching the limit of 100.
       for (int i = 0; i < 50; ++i) s += data_lines(1, 90) + "\n";
       return s;
     }(),
     50, SseFailure::none},
};

class McpSseLimit : public testing::TestWithParam<SseLimitCase> {};

TEST_P(McpSseLimit, AnEventPastTheOwnersLimitEndsTheStream) {
  const SseLimitCase& c = GetParam();
  // The cases in kSseLimits are worked out for this limit and have to change with it.
  SseParser p(/*max_event_data=*/100);
  auto events = p.feed(c.stream);
  EXPECT_EQ(events.size(), c.events);
  EXPECT_EQ(p.failure(), c.failure);
  for (const auto& ev : events) EXPECT_LE(ev.data.size(), 100u);
  // Once failed, nothing more comes out of it.
  if (c.failure != SseFailure::none) {
    // The text is a complete, small event, so an empty result can only come from the earlier
    // failure.
    EXPECT_TRUE(p.feed("data: {}\n\n").empty());
  }
}

// The case names become part of the test names, where googletest accepts letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Limits, McpSseLimit, testing::ValuesIn(kSseLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(McpMessages, ABodyOfMoreValuesThanAMessageMayHoldIsRefused) {
  // This opening already stands for two values, the array and its first zero, which is why the
  // loop below starts at 2.
  std::string many = "[0";
  // The array and its zeros: at the bound, then one past it.
  for (std::size_t i = 2; i < kMaxMessageValues; ++i) many += ",0";
  auto at = parse_messages(many + "]");
  ASSERT_TRUE(at) << at.error().message;
  // One fewer than the bound, because the enclosing array was counted while reading but is not
  // itself returned as a message.
  EXPECT_EQ(at->size(), kMaxMessageValues - 1);
  auto past = parse_messages(many + ",0]");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "more than 1000000 values");
  EXPECT_EQ(past.error().kind, platform::json::ReadErrorKind::too_many_values);
}

// The unread queue weighs a message's values as the reader counts them: two
// of the largest messages wait, a third ends it with that bound, and one
// taken makes room again.
TEST(McpMessages, TheUnreadQueueHoldsTwoOfTheLargestMessagesByTheirValues) {
  json largest = json::array();
  // Starts at 1 because the array counts as a value too.
  for (std::size_t i = 1; i < kMaxMessageValues; ++i) largest.push_back(0);
  ASSERT_EQ(count_values(largest), kMaxMessageValues);
  // Six values: the outer object, the array, the 1, the inner object, its null and the string "d".
  // The keys add nothing.
  EXPECT_EQ(count_values(json{{"a", {1, {{"b", nullptr}}}}, {"c", "d"}}), 6u);
  InboundQueue queue;
  EXPECT_TRUE(queue.push(largest, 16));
  EXPECT_TRUE(queue.push(largest, 16));
  // Two values are enough here, as the first two messages have used up the whole allowance.
  EXPECT_FALSE(queue.push(json::array({0}), 16));
  EXPECT_EQ(queue.failure(), fmt::format("the MCP server sent more than {} values of messages faster than they "
                                         "could be read",
                                         kMaxQueuedValues));
  // A new queue, since the first one has ended with its failure and could not show that room comes
  // back.
  InboundQueue again;
  EXPECT_TRUE(again.push(largest, 16));
  EXPECT_TRUE(again.push(largest, 16));
  auto rt = async::Runtime::create({.name = "mcp-queue-test", .worker_threads = 1});
  ASSERT_TRUE(rt);
  auto taken = rt->block_on(again.next());
  // The outer layer is block_on()'s, the inner one is next()'s, which is empty once a queue has
  // ended.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(count_values(**taken), kMaxMessageValues);
  // Fits only if taking a message gave back its full weight, because this one needs as much room
  // as the one that left.
  EXPECT_TRUE(again.push(largest, 16));
}

}  // namespace
}  // namespace platform::mcp
