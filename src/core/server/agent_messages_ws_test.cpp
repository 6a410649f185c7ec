/*
 * Exercises the WebSocket relay leg between an agent and an upstream service, from the frame codec
 * up to whole sessions over loopback sockets. The lower tests set the codec against Boost.Beast
 * and against hand-built bytes, then drive the connect retry loop on a manual clock with scripted
 * attempts. The middle tests call handle_responses_websocket directly and compare status, body,
 * attempt count and log lines for refusals and acceptances. The upper tests open a full session in
 * which the test writes the 101 itself, Beast acts as the agent and a scripted fake acts as the
 * service. Turn stops, payload walls, relay summaries and captured reports are shared by the whole
 * process, so tests clear them or use their own turn and thread names, and a new case must do the
 * same.
 */
#include "src/core/server/agent_messages_ws.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <unistd.h>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/server/agent_messages_ws_internal.h"
#include "src/core/server/payload_wall.h"
#include "src/core/server/png_fixtures_test_support.h"
#include "src/core/server/relay_auth.h"
#include "src/core/server/relay_records_test_support.h"
#include "src/core/server/turn_admission_commands.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/ws_codec.h"
#include "tests/fakes/fake_crash_service.h"
#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::agent_messages_ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace pa = platform::async;
using asio::ip::tcp;
using ws_codec::CloseFrame;
using ws_codec::Message;
using namespace std::chrono_literals;

// A connected pair of TCP sockets: ours on the runtime, the peer's for Beast on its own context.
struct SocketPair {
  // The context is declared before the peer socket because that socket is built on it and must be
  // destroyed first.
  asio::io_context peer_io;
  // Optional because the socket needs the runtime's executor, which is known only in the
  // constructor. Tests later move the socket out into a transport or an upgrade handler, so it
  // must not be used through the pair after that.
  std::optional<tcp::socket> ours;
  tcp::socket peer{peer_io};
  explicit SocketPair(const pa::Runtime& rt) {
    // Port 0 lets the kernel choose a free port, and local_endpoint() reads the choice back for
    // the connect below.
    tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.emplace(rt.handle().executor());
    // A blocking connect before the accept works on one thread: the acceptor is already listening,
    // so the kernel completes the TCP handshake and queues the connection until accept takes it.
    ours->connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
};

// Gives codec tests a real runtime and a way to run one coroutine to its end from the test thread.
// The peer's blocking Beast calls stay off this runtime, on a thread of the test's own.
class Codec : public ::testing::Test {
 protected:
  pa::Runtime rt = pa::Runtime::create({.name = "ws-codec-test", .worker_threads = 2}).value();

  // Blocks the test thread until the coroutine has finished on the runtime. Only the outer result
  // of block_on is unwrapped here, so an error from the codec stays inside T for the test to
  // examine.
  template <typename T>
  T run(asio::awaitable<T> body) {
    auto r = rt.block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

using ReadResult = std::expected<std::optional<Message>, ws_codec::Error>;

// Collects up to n messages and stops early at an error or at an empty optional, keeping that
// final result as the last element. A caller that asked for three and got fewer can therefore look
// at the last entry for the reason. Taking the shared pointer by value keeps the socket alive
// while the coroutine is suspended.
asio::awaitable<std::vector<ReadResult>> read_n(std::shared_ptr<ws_codec::WebSocket> ws, int n) {
  std::vector<ReadResult> out;
  for (int i = 0; i < n; ++i) {
    auto got = co_await ws->read();
    // Worked out before the push because the result is moved into the vector on the next line and
    // must not be read afterwards.
    bool last = !got || !*got;
    out.push_back(std::move(got));
    if (last) break;
  }
  co_return out;
}

// Runs the codec once as server and once as client, with Beast as the other end both times, so a
// mistake made symmetrically in the codec's reading and writing cannot cancel itself out. Beast
// blocks in its calls, so it runs on a second thread while the test thread drives the codec.
TEST_F(Codec, BothRolesAgainstBeast) {
  // --- Our server, Beast's client ---
  {
    SocketPair sp(rt);
    std::string request_head;
    std::thread peer([&] {
      websocket::stream<tcp::socket&> client(sp.peer);
      client.handshake("127.0.0.1", "/x");
      // Beast would otherwise be free to split outgoing messages into frames of its own choosing.
      // With this off, the two write_some calls below put exactly two text fragments on the wire.
      client.auto_fragment(false);
      // A text message in two fragments with a ping between them.
      client.text(true);
      client.write_some(false, asio::buffer(std::string("hel")));
      // The protocol allows control frames between the fragments of a message, so the codec must
      // deliver this ping without losing the half-read text around it.
      client.ping(websocket::ping_data("between"));
      client.write_some(true, asio::buffer(std::string("lo \xc3\xa9")));
      client.binary(true);
      // 300 bytes no longer fit the 7-bit length (at most 125), so this frame uses the 16-bit
      // extended length.
      client.write(asio::buffer(std::string(300, 'b')));
      beast::flat_buffer buffer;
      client.read(buffer);  // our unmasked text frame
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), "back");
      boost::system::error_code ec;
      buffer.clear();
      // Beast reports a close frame as an error of the read, and only then does reason() hold the
      // code and text checked below.
      client.read(buffer, ec);  // our close frame
      EXPECT_EQ(ec, websocket::error::closed);
      EXPECT_EQ(client.reason().code, 4020);
      EXPECT_EQ(std::string(client.reason().reason.c_str()), "user_cancelled");
    });
    // Answer the upgrade by hand: the codec takes over after the 101.
    std::string text;
    // read_until may take in bytes beyond the blank line. Here there are none, since the client
    // waits for the 101 before it sends a frame, so no leftover has to be given to the codec.
    asio::read_until(*sp.ours, asio::dynamic_buffer(text), "\r\n\r\n");
    auto key_at = text.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of that
    // line.
    std::string key = text.substr(key_at + 19, text.find("\r\n", key_at) - key_at - 19);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        ws_codec::accept_key(key) + "\r\n\r\n";
    asio::write(*sp.ours, asio::buffer(answer));
    // Ownership of the socket passes to the codec here; sp.ours is moved from and stays unused for
    // the rest of the block.
    auto ws = std::make_shared<ws_codec::WebSocket>(ws_codec::make_transport(std::move(*sp.ours)),
                                                    ws_codec::Role::server, ws_codec::Limits{});
    // Three results are expected from four data and control frames: the ping comes first although
    // it was sent second, because the text is complete only with its last fragment. "hel" and "lo
    // \xc3\xa9" arrive joined as one message.
    auto got = run(read_n(ws, 3));
    for (const auto& g : got) EXPECT_TRUE(g.has_value()) << g.error().text();
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[0] && *got[0]) << (got[0] ? "" : got[0].error().text());
    EXPECT_EQ((*got[0])->kind, ws_codec::Kind::ping);
    EXPECT_EQ((*got[0])->payload, "between");
    ASSERT_TRUE(got[1] && *got[1]);
    EXPECT_EQ((*got[1])->kind, ws_codec::Kind::text);
    EXPECT_EQ((*got[1])->payload, "hello \xc3\xa9");
    ASSERT_TRUE(got[2] && *got[2]);
    EXPECT_EQ((*got[2])->kind, ws_codec::Kind::binary);
    EXPECT_EQ((*got[2])->payload.size(), 300u);
    // The lambda captures nothing and takes the socket as a parameter, so the coroutine frame
    // holds its own reference across each suspension.
    auto wrote = run([](std::shared_ptr<ws_codec::WebSocket> w) -> asio::awaitable<bool> {
      const Message back = Message::text("back");
      const Message bye = Message::closing(CloseFrame{4020, "user_cancelled"});
      auto a = co_await w->write(back);
      auto b = co_await w->write(bye);
      // Beast answers the close; its end of the connection follows ours.
      auto answer = co_await w->read();
      bool answered = answer && *answer && (*answer)->kind == ws_codec::Kind::close;
      co_return a.has_value() && b.has_value() && answered;
    }(ws));
    EXPECT_TRUE(wrote);
    // Beast's client waits for the end of the connection after the close.
    ws->abort();
    // The thread uses sp.peer and other locals by reference, so it has to end before the block
    // does.
    peer.join();
  }
  // --- Our client, Beast's server ---
  {
    // The roles are now swapped: the test writes the upgrade request by hand and Beast answers it.
    SocketPair sp(rt);
    std::thread peer([&] {
      websocket::stream<tcp::socket&> server(sp.peer);
      server.accept();
      beast::flat_buffer buffer;
      server.read(buffer);  // our masked text
      // Beast's read returns one whole message with the mask undone. The 200,000 bytes are far
      // more than the 4096 set as write_buffer below, so the client has to get a large payload
      // through a small buffer intact.
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string(200'000, 'x'));
      server.text(true);
      server.write(asio::buffer(std::string("fine")));
      boost::system::error_code ec;
      buffer.clear();
      server.read(buffer, ec);
      EXPECT_EQ(ec, websocket::error::closed);
      EXPECT_EQ(server.reason().code, 1000);
    });
    std::string key = ws_codec::fresh_client_key();
    std::string request =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: " +
        key + "\r\n\r\n";
    asio::write(*sp.ours, asio::buffer(request));
    std::string text;
    asio::read_until(*sp.ours, asio::dynamic_buffer(text), "\r\n\r\n");
    // The 4 skips the blank line that ends the head. What read_until took in after it already
    // belongs to the WebSocket stream and is given to the codec as its first input, or those bytes
    // would be lost.
    auto end = text.find("\r\n\r\n") + 4;
    // The server's answer has to be derived from the key sent in this very request, which ties
    // accept_key to Beast's own calculation.
    EXPECT_NE(text.find(ws_codec::accept_key(key)), std::string::npos);
    auto ws =
        std::make_shared<ws_codec::WebSocket>(ws_codec::make_transport(std::move(*sp.ours)), ws_codec::Role::client,
                                              ws_codec::Limits{.write_buffer = 4096}, text.substr(end));
    // The steps follow the server thread's calls one by one: the big message, its reply "fine",
    // our close, and the server's answering close. Reading the last one shows the closing
    // handshake ran to its end before the connection is dropped.
    auto got = run([](std::shared_ptr<ws_codec::WebSocket> w) -> asio::awaitable<ReadResult> {
      const Message big = Message::text(std::string(200'000, 'x'));
      const Message bye = Message::closing(CloseFrame{1000, ""});
      auto sent = co_await w->write(big);
      EXPECT_TRUE(sent.has_value());
      auto r = co_await w->read();
      auto closed = co_await w->write(bye);
      EXPECT_TRUE(closed.has_value());
      auto answer = co_await w->read();
      EXPECT_TRUE(answer && *answer && (*answer)->kind == ws_codec::Kind::close);
      co_return r;
    }(ws));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->payload, "fine");
    ws->abort();
    peer.join();
  }
}

// Raw frames against the server role: the limits and the protocol refusals.
TEST_F(Codec, LimitsAndRefusalsOfTheServerRole) {
  // Builds one raw frame, so a case can break a rule that Beast would refuse to break. The first
  // byte holds the final flag, the reserved bits and the opcode: 0x81 is a final text frame, 0x01
  // a text fragment with more to come, 0x80 a final continuation and 0xC1 a final text frame with
  // a reserved bit set. Payloads must stay below 65,536 bytes because the 64-bit length form is
  // not written.
  auto frame = [](std::uint8_t b0, std::string payload, bool masked) {
    std::string f;
    f.push_back(static_cast<char>(b0));
    // The mask flag is the top bit of the second byte; the low seven bits hold the length or a
    // marker.
    std::uint8_t m = masked ? 0x80 : 0;
    // Lengths up to 125 go straight into the second byte. From 126 on, the marker 126 is followed
    // by two bytes, high byte first: 200 becomes 0x00 0xC8.
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(m | payload.size()));
    } else {
      f.push_back(static_cast<char>(m | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    if (masked) f += std::string(4, '\0');  // a zero mask keeps the payload as is
    return f + payload;
  };
  // A size of 0 means that the case does not check the size carried by the error.
  struct Case {
    const char* name;
    std::string bytes;
    ws_codec::Limits limits;
    ws_codec::ErrorKind kind;
    std::uint64_t size = 0;
  };
  // The first two rows keep the limits apart. Two frames of 10 bytes each pass the frame limit of
  // 100, but their sum of 20 breaks the message limit of 15. A single frame of 200 is under the
  // message limit of 1000 and breaks the frame limit of 100. The error carries the size that broke
  // the limit, 20 and 200.
  std::vector<Case> cases{
      {"message over its limit",
       frame(0x01, std::string(10, 'a'), true) + frame(0x80, std::string(10, 'a'), true),
       {.max_message = 15, .max_frame = 100},
       ws_codec::ErrorKind::message_too_large,
       20},
      {"frame over its limit",
       frame(0x81, std::string(200, 'a'), true),
       {.max_message = 1000, .max_frame = 100},
       ws_codec::ErrorKind::frame_too_large,
       200},
      {"an unmasked client frame", frame(0x81, "hi", false), {}, ws_codec::ErrorKind::protocol},
      {"reserved bits", frame(0xC1, "hi", true), {}, ws_codec::ErrorKind::protocol},
      {"invalid UTF-8", frame(0x81, "\xff\xfe", true), {}, ws_codec::ErrorKind::protocol},
      {"a continuation without a start", frame(0x80, "hi", true), {}, ws_codec::ErrorKind::protocol},
      {"the stream ends without a close", frame(0x01, "hi", true), {}, ws_codec::ErrorKind::reset},
  };
  for (const auto& c : cases) {
    SocketPair sp(rt);
    // The bytes can be written before the codec exists, as they wait in the socket's receive
    // buffer.
    asio::write(sp.peer, asio::buffer(c.bytes));
    // Ending the sending side lets the last row reach the end of the stream with its message
    // unfinished, which must read as a reset and not as a normal end.
    sp.peer.shutdown(tcp::socket::shutdown_send);
    auto ws = std::make_shared<ws_codec::WebSocket>(ws_codec::make_transport(std::move(*sp.ours)),
                                                    ws_codec::Role::server, c.limits);
    // One read is enough for the two-frame row as well, because fragments are joined and do not
    // come out as results of their own.
    auto got = run(read_n(ws, 1));
    ASSERT_EQ(got.size(), 1u) << c.name;
    ASSERT_FALSE(got[0].has_value()) << c.name;
    EXPECT_EQ(got[0].error().kind, c.kind) << c.name << ": " << got[0].error().text();
    if (c.size) {
      EXPECT_EQ(got[0].error().size, c.size) << c.name;
    }
  }
}

// Pins accept_key to the standard's published pair. The handshake tests below send this same key
// as the agent's, so they know in advance which accept value the agent must get back.
TEST(AcceptKey, MatchesTheExampleOfRfc6455) {
  EXPECT_EQ(ws_codec::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Covers the mapping from the API base to the WebSocket address: https becomes wss and http
// becomes ws, trailing slashes go even when doubled, the port and IPv6 brackets stay, the query is
// kept, and the fresh flag appends "/fresh" to the path.
TEST(UpstreamUrl, BuiltFromTheApiBase) {
  struct Case {
    const char* base;
    bool fresh;
    const char* target;
    // Holds the expected address or, for a base that is refused, the expected error text. Line up
    // both with the single comparison in the loop when adding a row.
    std::string want;
  };
  std::vector<Case> cases{
      {"https://api.example.com/", false, "/v1/responses?a=1", "wss://api.example.com/v1/responses?a=1"},
      {"http://127.0.0.1:8080", true, "/v1/responses", "ws://127.0.0.1:8080/v1/responses/fresh"},
      {"https://[::1]:9443//", false, "/v1/responses", "wss://[::1]:9443/v1/responses"},
      {"ftp://example.com", false, "/v1/responses", "unsupported api base scheme: ftp://example.com"}};
  for (const auto& c : cases) {
    auto url = upstream_ws_url(c.base, c.fresh, c.target);
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.base;
  }
}

// --- The retry schedule, on a manual clock ---

ConnectError http_error(unsigned status) {
  // Stands for a service that did answer the upgrade, with a status other than 101, as opposed to
  // the io and tls kinds, where no answer came.
  return ConnectError{.kind = ConnectErrorKind::http, .answer = HandshakeAnswer{.status = status}};
}

// The start time of each attempt in whole seconds after the loop began, and what the loop returned
// in the end.
struct ScheduleRun {
  std::vector<std::chrono::seconds> starts;
  ScheduledConnect result;
};

// Runs the loop on a manual clock, moving it to each wait's deadline. An
// attempt that fails at once leaves only the wait before the next attempt;
// the attempt's own time limit, seen for an instant while it ends, is skipped.
// A limit cut short by the budget ends at the budget, where the last wait may
// also end: it is skipped only while every wait ends before the budget.
ScheduleRun run_schedule(std::function<asio::awaitable<ConnectResult>(int attempt)> behave, bool stalls = false) {
  // Clock, override and runtime are declared in this order so that the runtime is created under
  // the manual clock and destroyed before the clock goes away.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  pa::Runtime rt = pa::Runtime::create({.name = "ws-schedule", .worker_threads = 1}).value();
  const auto t0 = clock.now();
  // The attempt runs on the runtime's thread while the test thread reads the same data, so the
  // state is shared through pointers copied into the closure and the list of starts is guarded by
  // the mutex.
  auto mu = std::make_shared<std::mutex>();
  auto starts = std::make_shared<std::vector<std::chrono::seconds>>();
  auto count = std::make_shared<int>(0);
  ConnectAttempt attempt = [=](UpstreamRequest) -> asio::awaitable<ConnectResult> {
    {
      // The start is recorded before the scripted behaviour runs, and the lock is released before
      // the co_await so that it is not held across a suspension.
      std::lock_guard lock(*mu);
      starts->push_back(std::chrono::duration_cast<std::chrono::seconds>(pa::now() - t0));
    }
    // Attempts are numbered from 1, which is what a script such as "fail while n <= 2" counts on.
    co_return co_await behave(++*count);
  };
  const HandshakeSchedule schedule;
  // Taken from the schedule itself, so the test below for a limit cut by the budget follows a
  // change of the delays.
  const auto longest_wait = *std::ranges::max_element(schedule.delays);
  auto task = rt.spawn(connect_api_ws_with_schedule(attempt, UpstreamRequest{}, schedule, std::string("turn-1")));
  for (int guard = 0; guard < 100'000 && !task.is_finished(); ++guard) {
    // A stalling attempt has two sleepers, its own hour-long sleep and the attempt's time limit.
    // Waiting for both matters: with only the long sleep registered, the next deadline would be an
    // hour away and the clock would jump past the limit. When the sleepers do not show up in time,
    // the round is repeated and the loop looks again whether the task has finished.
    if (!clock.wait_for_sleepers(stalls ? 2 : 1, 100ms)) continue;
    auto next = clock.next_deadline();
    if (!next) continue;
    if (!stalls) {
      std::chrono::seconds last;
      {
        // The latest start is read under the lock, since the runtime's thread may be adding
        // another one.
        std::lock_guard lock(*mu);
        last = starts->empty() ? 0s : starts->back();
      }
      // A deadline at least attempt_timeout after the latest start belongs to that attempt's own
      // limit and not to a wait between attempts, unless it falls exactly on the budget.
      const bool limit_only = *next >= t0 + last + schedule.attempt_timeout && *next != t0 + schedule.budget;
      // A deadline on the budget is ambiguous, as a cut limit and a last wait can both end there.
      // While the latest start plus the longest wait is still before the budget, no wait can reach
      // it, so the deadline must be a limit and is skipped. Later on it may be a real wait, and
      // the clock has to move or the loop would stand still.
      const bool budget_limit = *next == t0 + schedule.budget && last + longest_wait < schedule.budget;
      if (limit_only || budget_limit) {
        // Gives the runtime's thread a chance to cancel the finished attempt's limit; the next
        // round then sees the wait that follows.
        std::this_thread::yield();
        continue;
      }
    }
    // Moves exactly to the deadline, so the recorded starts come out as whole seconds.
    clock.advance(*next - clock.now());
  }
  auto done = rt.block_on(task.join());
  EXPECT_TRUE(done.has_value());
  std::lock_guard lock(*mu);
  // Two results are unwrapped here, that of block_on and that of the joined task, before the
  // loop's own outcome is moved out.
  return ScheduleRun{*starts, std::move(**done)};
}

// The first wait is 1 s and the second 2 s, so the attempts start at 0, 0+1 = 1 and 1+2 = 3 s. The
// third attempt succeeds and its connection ends the loop.
TEST(ConnectSchedule, TwoServiceUnavailableAnswersThenConnected) {
  auto run = run_schedule([](int n) -> asio::awaitable<ConnectResult> {
    if (n <= 2) co_return std::unexpected(http_error(503));
    co_return ApiConnection{};
  });
  EXPECT_EQ(run.starts, (std::vector<std::chrono::seconds>{0s, 1s, 3s}));
  EXPECT_TRUE(std::holds_alternative<ApiConnection>(run.result));
}

// The waits double from 1 s up to 8 s and then stay there: 1, 2, 4, 8, 8, 8, 8 give the starts 0,
// 1, 3, 7, 15, 23, 31 and 39 s. Another wait of 8 s would start an attempt at 47 s, which the
// budget no longer allows. The loop then returns the last connection error, with its reason
// readable for the logs, and not a timeout.
TEST(ConnectSchedule, RefusedConnectionsUntilTheBudgetIsSpent) {
  auto run = run_schedule([](int) -> asio::awaitable<ConnectResult> {
    co_return std::unexpected(ConnectError{.kind = ConnectErrorKind::io, .io = asio::error::connection_refused});
  });
  EXPECT_EQ(run.starts, (std::vector<std::chrono::seconds>{0s, 1s, 3s, 7s, 15s, 23s, 31s, 39s}));
  auto* error = std::get_if<ConnectError>(&run.result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->retry_reason(), std::optional<std::string>("connection_refused"));
}

// Two failures that end the loop after one start. A stalled attempt sleeps for an hour and is
// ended by the time limit, giving ConnectTimedOut. A 401 is handed back at once, because a repeat
// with the same token would not help; the second try with a new token belongs to the caller, as
// the two attempts of the 401 row in the handshake table show.
TEST(ConnectSchedule, ATimedOutAttemptAndA401AreNotRetried) {
  auto stalled = run_schedule(
      [](int) -> asio::awaitable<ConnectResult> {
        co_await pa::sleep(std::chrono::hours(1));
        co_return ApiConnection{};
      },
      /*stalls=*/true);
  EXPECT_EQ(stalled.starts, (std::vector<std::chrono::seconds>{0s}));
  EXPECT_TRUE(std::holds_alternative<ConnectTimedOut>(stalled.result));

  auto refused =
      run_schedule([](int) -> asio::awaitable<ConnectResult> { co_return std::unexpected(http_error(401)); });
  EXPECT_EQ(refused.starts, (std::vector<std::chrono::seconds>{0s}));
  auto* error = std::get_if<ConnectError>(&refused.result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->answer->status, 401u);
}

// --- The handshake's answers ---

class Handshake : public ::testing::Test {
 protected:
  // Each test begins without relay records, since one left by an earlier test in the same process
  // could change the answer to the next handshake.
  void SetUp() override { relay_records::forget_all(); }

  pa::Runtime rt = pa::Runtime::create({.name = "ws-handshake", .worker_threads = 2}).value();

  // The agent's upgrade request as the HTTP server would hand it over. Leaving out the key lets a
  // case send none, or add its own through the extra headers, as the row with an empty key does.
  static http::Request upgrade(std::vector<std::pair<std::string, std::string>> extra = {}, bool with_key = true) {
    http::Request r;
    r.method = "GET";
    r.target = "/v1/responses";
    r.headers.add("connection", "Upgrade");
    r.headers.add("upgrade", "websocket");
    if (with_key) r.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    for (auto& [k, v] : extra) r.headers.add(k, v);
    r.body = http::memory_body("");
    return r;
  }

  // Runs one handshake to its answer. The request may be passed by reference because block_on does
  // not return before the coroutine is done with it.
  http::Response answer(const http::Request& request, WsLegInput input) {
    auto r = rt.block_on([](const http::Request& q, WsLegInput in) -> asio::awaitable<http::Response> {
      co_return co_await handle_responses_websocket(q, std::move(in));
    }(request, std::move(input)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Input for a leg whose connections come from the given attempt. The default base only has to
  // parse as an http address: the scripted attempts do not dial it, and tests with a real server
  // pass their own. The fixed token is the one the acceptance test looks for upstream.
  WsLegInput input(ConnectAttempt attempt, std::string api_base = "http://127.0.0.1:9") {
    WsLegInput in;
    in.api_base = std::move(api_base);
    in.auth = agent_messages_route::UpstreamAuth::pass_through("pt-token-1");
    in.attempt = std::move(attempt);
    // No waiting between attempts, and a short budget: a retried failure is
    // tried a few times, then answered.
    in.schedule.delays = {0s, 0s, 0s, 0s};
    // This fixture has no manual clock, so the 20 ms pass in real time and the number of tries
    // depends on the machine. Rows with a retried failure therefore ask for at least one attempt
    // and not for an exact count.
    in.schedule.budget = 20ms;
    return in;
  }
};

// An attempt that fails the same way whenever it is called and counts its calls. The counter is
// shared so that the test can read it after the leg has dropped the attempt.
ConnectAttempt always(ConnectError error, std::shared_ptr<int> count) {
  return [error, count](UpstreamRequest) -> asio::awaitable<ConnectResult> {
    ++*count;
    co_return std::unexpected(error);
  };
}

// Maps the ways a handshake can fail to what the agent sees. A missing key, a base that gives no
// WebSocket address, an upstream 426, a TLS failure and an unreachable service answer 426 with the
// text that sends the agent back to HTTP, while an upstream 401 or 503 is passed on with its own
// status.
TEST_F(Handshake, EveryRefusalHasItsAnswer) {
  const std::string fallback = "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.";
  struct Case {
    const char* name;
    http::Request request;
    std::string api_base;
    // The error the scripted attempt returns. Rows that expect no attempt still set a 503 here, so
    // a leg that dialled by mistake would show in the status as well as in the count.
    std::optional<ConnectError> upstream;
    unsigned status;
    std::string body;
    int attempts;  // upstream attempts; -1: retried, at least one
  };
  // The counts tell the paths apart. A 503 and a refused connection are retried within the budget
  // (-1), a 426 and a TLS failure end at the first try (1), and a 401 gets one more try after the
  // token is minted again (2).
  std::vector<Case> cases{
      {"no Sec-WebSocket-Key", upgrade({}, false), "http://127.0.0.1:9", http_error(503), 426, fallback, 0},
      // An empty key is still a key: the leg goes on to the service.
      {"an empty Sec-WebSocket-Key", upgrade({{"sec-websocket-key", ""}}, false), "http://127.0.0.1:9", http_error(503),
       503, "api websocket handshake rejected", -1},
      {"an api base of another scheme", upgrade(), "ftp://example.com", http_error(503), 426, fallback, 0},
      {"an upstream 503 past the retries", upgrade(), "http://127.0.0.1:9", http_error(503), 503,
       "api websocket handshake rejected", -1},
      {"an upstream 426", upgrade(), "http://127.0.0.1:9", http_error(426), 426, fallback, 1},
      {"an upstream 401 twice", upgrade(), "http://127.0.0.1:9", http_error(401), 401,
       "api websocket handshake rejected", 2},
      {"an unreachable service", upgrade(), "http://127.0.0.1:9",
       ConnectError{.kind = ConnectErrorKind::io, .io = asio::error::connection_refused}, 426, fallback, -1},
      {"a TLS failure", upgrade(), "https://127.0.0.1:9",
       ConnectError{.kind = ConnectErrorKind::tls, .detail = "bad cert"}, 426, fallback, 1},
  };
  // The whole line is spelled out, since its fields are what a search of the logs relies on. The
  // turn id is a dash because these requests carry none.
  const std::string failed_again =
      "[agent-messages] handshake_auth_retry outcome=failed_again reason=status_401 route=/v1/responses "
      "transport=websocket retained=false diagnostic_schema=app_proxy_transport_v1 turn_id=-";
  for (auto& c : cases) {
    // The recorder is shared by the process and the counts below are exact, so what the previous
    // row logged has to go first.
    fakes::ReportRecorder::get().clear();
    auto count = std::make_shared<int>(0);
    auto in = input(always(*c.upstream, count), c.api_base);
    http::Response r = answer(c.request, std::move(in));
    // Only the second 401 after the one re-mint logs that the retry failed again.
    EXPECT_EQ(fakes::ReportRecorder::get().log_count(failed_again), c.status == 401 ? 1u : 0u) << c.name;
    if (c.status == 401) {
      // The retry leaves a breadcrumb for whatever is reported next, without the turn id.
      logging::sentry_init::capture_handled_warning("probe", "probe", "after the handshake");
      auto reports = fakes::ReportRecorder::get().reports();
      ASSERT_FALSE(reports.empty());
      nlohmann::json crumb;
      // Walks through the breadcrumbs of the newest report and keeps the last match; the default
      // passed to value() covers crumbs that have no category.
      for (const auto& b : reports.back().breadcrumbs) {
        if (b.value("category", "") == "agent_proxy.handshake_auth_retry") crumb = b;
      }
      EXPECT_EQ(crumb.value("level", ""), "info") << reports.back().breadcrumbs.dump();
      // JSON objects compare by content, so the order of the fields does not matter. The turn
      // appears only as the flag turn_id_present, false here.
      EXPECT_EQ(crumb["data"], (nlohmann::json{{"outcome", "failed_again"},
                                               {"reason", "status_401"},
                                               {"route", "/v1/responses"},
                                               {"transport", "websocket"},
                                               {"retained", false},
                                               {"turn_id_present", false}}))
          << reports.back().breadcrumbs.dump();
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.attempts < 0) {
      EXPECT_GE(*count, 1) << c.name;
    } else {
      EXPECT_EQ(*count, c.attempts) << c.name;
    }
    // HTTP requires a 426 to name the protocol it asks for, so the header is checked on each row
    // with that status.
    if (c.status == 426) {
      EXPECT_EQ(r.find_header("upgrade"), std::optional<std::string_view>("websocket")) << c.name;
    }
  }
}

// A service that ends the connection before its answer to the upgrade has
// not reset it: the agent is sent back to HTTP after that one attempt.
TEST_F(Handshake, AServiceThatEndsTheConnectionBeforeItsAnswerIsTriedOnce) {
  // A small hand-written service is used here because the ending must be exact: it reads the whole
  // request and then ends its stream without a reply.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // Serves one connection after another, so that a retry would be accepted and counted and could
    // not hide as a refused connection.
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The flag is checked after the accept because the thread spends its idle time blocked
      // there; the connection that wakes it at the end must not be taken for a request.
      if (ec || stop) return;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      // Counts a connection only when its full request head arrived and asks for the relayed path.
      if (!ec && head.starts_with("GET /v1/responses")) ++requests;
      // The end of the stream, not a reset: the whole request was read.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      char rest = 0;
      // Waits until the relay closes its side. Closing earlier with unread bytes in the buffer
      // could turn the plain end of the stream into a reset, which is a different failure from the
      // one tested here.
      asio::read(socket, asio::buffer(&rest, 1), ec);
      socket.close(ec);
    }
  });
  // The fixture's schedule retries at once: a retried end would show as more requests.
  http::Response r = answer(upgrade(), input(connect_counted, "http://127.0.0.1:" + std::to_string(port)));
  // Set before the wake-up connection below. In the other order the thread could take that
  // connection for a request and wait for a head that does not come.
  stop = true;
  {
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(acceptor.local_endpoint(), ec);
  }
  // The thread uses the acceptor and the counters by reference, so it is joined before they are
  // read for the last time and destroyed.
  server.join();
  EXPECT_EQ(r.status, 426u);
  EXPECT_EQ(r.body, "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.");
  EXPECT_EQ(requests.load(), 1);
}

// The relay completes two separate handshakes, one with the agent and one with the service, and
// this checks that keys and credentials do not cross between them while the query and the request
// id do go through.
TEST_F(Handshake, AcceptedWithTheAgentsOwnAcceptKey) {
  fakes::FakeModelService service;
  service.script_ws("/v1/responses", {fakes::WsReply{.headers = {{"x-quorrel-relay-image-encoding", "png"}}}});
  auto in = input(connect_counted, service.base_url());
  // The default schedule replaces the fixture's, because a real connection could need more than 20
  // ms.
  in.schedule = HandshakeSchedule{};
  auto request = upgrade({{"x-request-id", "r-1"}, {"authorization", "Bearer agent-own"}});
  request.target = "/v1/responses?a=1";
  http::Response r = answer(request, std::move(in));
  EXPECT_EQ(r.status, 101u);
  // Derived from the agent's own key; the agent would reject an accept value that belongs to the
  // relay's upstream key.
  EXPECT_EQ(r.find_header("sec-websocket-accept"), std::optional<std::string_view>("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // On a 101 the response carries the handler that takes over the agent's socket. It is not run
  // here, so the test drops it at the end.
  EXPECT_NE(r.upgrade, nullptr);
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/responses?a=1");
  // The upstream token, never the agent's own authorization.
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer pt-token-1");
  // The upstream handshake uses a key of its own, not the one the agent sent.
  EXPECT_NE(sent[0].headers["sec-websocket-key"], "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(sent[0].headers["x-request-id"], "r-1");
  // The relay task ends once the unused upgrade is dropped.
  r.upgrade.reset();
}

// The service's certificate must chain to the compiled-in public roots or to
// the test CA setting: a CA the system's trust variable names is not enough,
// and the agent is sent back to HTTP.
TEST_F(Handshake, TheServiceIsTrustedOnlyThroughTheCompiledInRootsOrTheTestCaSetting) {
  // A self-signed certificate is its own authority, so the same PEM can serve as the server's
  // identity and as the CA file. Both halves of the test use this file and differ only in the
  // variable that names it.
  auto identity = fakes::make_self_signed_identity();
  fakes::FakeModelService tls_service(identity);
  tls_service.script_ws("/v1/responses", {fakes::WsReply{}});
  test_support::TempDir dir;
  // The braces around the stream below close it, which puts the PEM on disk before a connection
  // reads the file.
  const auto ca_file = dir / "ca.pem";
  { std::ofstream(ca_file) << identity.cert_pem; }
  test_support::EnvOverride env;
  // SSL_CERT_FILE is the variable from which OpenSSL takes its default trust store. The relay's
  // own setting is explicitly removed, so a value from the surrounding environment cannot make
  // this half pass the certificate.
  env.set("SSL_CERT_FILE", ca_file.string()).set("QUORREL_AGENT_WS_CA_FILE", std::nullopt);
  auto refused_in = input(connect_counted, tls_service.base_url());
  refused_in.schedule = HandshakeSchedule{};
  http::Response refused = answer(upgrade(), std::move(refused_in));
  EXPECT_EQ(refused.status, 426u) << refused.body;
  // The service saw no request at all: the connection failed in the TLS handshake, before the
  // upgrade request with its token was sent.
  EXPECT_TRUE(tls_service.requests_to("/v1/responses").empty());

  env.set("QUORREL_AGENT_WS_CA_FILE", ca_file.string());
  auto trusted_in = input(connect_counted, tls_service.base_url());
  trusted_in.schedule = HandshakeSchedule{};
  http::Response trusted = answer(upgrade(), std::move(trusted_in));
  EXPECT_EQ(trusted.status, 101u) << trusted.body;
  EXPECT_EQ(tls_service.requests_to("/v1/responses").size(), 1u);
  trusted.upgrade.reset();
}

// A service that accepts with a malformed admission proof: the agent is sent
// back to HTTP and the service's WebSocket is closed with 1011.
TEST_F(Handshake, AMalformedProofFallsBackAndClosesTheServiceWith1011) {
  // The admission registry is one object for the process, so it is reset before and after, and the
  // turn is registered in between so that its state can be read during the handshake.
  turn_admission::registry().reset();
  ASSERT_TRUE(turn_admission_commands::register_agent_turn_admission("turn-proof-1"));
  fakes::FakeModelService service;
  service.script_ws("/v1/responses", {fakes::WsReply{.headers = {{"x-quorrel-turn-admission-proof", "not-a-proof"}}}});
  auto in = input(connect_counted, service.base_url());
  in.schedule = HandshakeSchedule{};
  // The id and the context must name the same registered turn.
  in.turn_id = "turn-proof-1";
  in.context = turn_admission::RegisteredTurnContext("turn-proof-1");
  http::Response r = answer(upgrade(), std::move(in));
  EXPECT_EQ(r.status, 426u);
  EXPECT_EQ(r.find_header("upgrade"), std::optional<std::string_view>("websocket"));
  // The service did accept the upgrade, although the agent gets a 426. The close reaches it
  // separately from the answer to the agent, hence the wait.
  ASSERT_TRUE(service.wait_for_ws_received(1, 10s));
  auto got = service.ws_received();
  EXPECT_EQ(got[0].opcode, "close");
  EXPECT_EQ(got[0].close_code, 1011);
  EXPECT_EQ(got[0].close_reason, "turn_admission_protocol_failed");
  turn_admission::registry().reset();
}

using MintAnswer = std::expected<relay_auth::Minted, relay_auth::MintError>;

// A relay key of a signed-in session whose mints answer in turn from `answers`.
struct RelayKeyAuth {
  std::shared_ptr<relay_auth::RelayAuth> broker;
  std::shared_ptr<relay_auth::RelayKeyLease> lease;
  // A placeholder that the constructor replaces once the key and the mint function exist.
  agent_messages_route::UpstreamAuth auth = agent_messages_route::UpstreamAuth::pass_through("unused");

  // The steps depend on one another: the session is written and finished, a launch of that session
  // yields a ticket, the ticket is exchanged for a leased key, and the grant is built from the
  // lease's token and the hash of its key. The list of answers must not be empty, since the last
  // one is reused.
  RelayKeyAuth(const pa::Runtime& rt, std::vector<MintAnswer> answers) {
    const relay_auth::SessionIdentity alice{"user-a", "sess-1"};
    broker = relay_auth::RelayAuth::create(relay_auth::RelayAuthOptions{.runtime = rt.handle()});
    auto pending = broker->begin_session_write(alice);
    broker->finish_session_write(pending, true);
    auto launch = broker->begin_identified_launch();
    lease = std::make_shared<relay_auth::RelayKeyLease>(
        std::move(*broker->issue_for_launch_token(launch->ticket.encode())));
    auto script = std::make_shared<std::vector<MintAnswer>>(std::move(answers));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    // Each call takes the next answer and calls past the end repeat the last one: with {minted,
    // refused} the first call mints and the second and later ones are refused. The index is drawn
    // when the function is called, not when the returned coroutine runs, so answers follow the
    // order of the calls. List and index go in as parameters so that the coroutine frame owns
    // them.
    relay_auth::MintFn mint = [script, next](relay_auth::SessionIdentity) -> relay_auth::MintFuture {
      return [](std::shared_ptr<std::vector<MintAnswer>> all, std::size_t i) -> relay_auth::MintFuture {
        co_return i < all->size() ? (*all)[i] : all->back();
      }(script, (*next)++);
    };
    auth = agent_messages_route::UpstreamAuth::relay_key(
        agent_messages_route::RelayGrant{alice, lease->token(), relay_auth::sha256(lease->key())},
        agent_messages_route::RelayUpstream{broker, std::move(mint)});
  }
};

// Refusals the leg itself decides: the payload wall, the admission state, the
// retained process and the upstream token. Only the last rows reach the
// service, once, to be answered 401.
TEST_F(Handshake, RefusalsOfTheLegItself) {
  // These refusals come before the service is asked or after its 401. The scripted attempt answers
  // 401 throughout, so the expected count shows how far the leg got.
  const std::string fallback = "Responses websocket relay is not enabled in this local proxy; falling back to HTTP.";
  const MintAnswer minted = relay_auth::Minted{"minted-1", 3600, {}};
  const MintAnswer refused = std::unexpected(relay_auth::MintError{"mint_unauthorized"});
  const MintAnswer offline = std::unexpected(relay_auth::MintError{"mint_network"});
  // Bound and then unbound, so the generation kept in `bound` belongs to a turn that is over. The
  // row with the ended turn hands this stale pair to the leg.
  auto ended_cell = std::make_shared<agent_messages_retained::BoundGeneration>();
  auto bound = ended_cell->bind("turn-ended-1");
  ASSERT_TRUE(bound.has_value());
  ended_cell->unbind();
  using Setup = std::function<void(http::Request&, WsLegInput&)>;
  struct Case {
    const char* name;
    // Changes the prepared request or input just before the run. What a row records in shared
    // state is thus set up after the recorder has been cleared for it.
    Setup setup;
    unsigned status;
    std::string body;
    int attempts;
    std::string logged;
  };
  std::vector<RelayKeyAuth> keys;
  // Room for the four rows that use a key. The vector holds each row's broker and lease until the
  // end of the test, so they outlive the leg that uses the copied auth.
  keys.reserve(4);
  auto relay_key = [&](std::vector<MintAnswer> answers) {
    keys.emplace_back(rt, std::move(answers));
    return keys.back().auth;
  };
  // The first four rows are settled without a token. The last four turn on the mint: a refusal by
  // the account is final and gives 401, while a mint that cannot reach the account service gives
  // 426, so the agent can go on over HTTP. That difference holds for the first mint (0 attempts)
  // and for the one after the service's 401 (1 attempt).
  const std::vector<Case> cases{
      {"a thread behind a payload wall",
       [](http::Request& r, WsLegInput&) {
         // The wall is recorded without a turn, so the fallback reports scope=thread, and
         // 20,000,000 bytes (about 19 MiB) are logged as 16to32. The thread is recognised by the
         // id in the x-client-request-id header.
         payload_wall::record_payload_wall("thread-wall-a", std::nullopt, 20'000'000,
                                           payload_wall::WallEvidence::relay_ceiling);
         r.headers.add("x-client-request-id", "thread-wall-a");
       },
       426, fallback, 0,
       "[agent-messages-ws] payload_wall_http_fallback route=/v1/responses transport=ws->http stage=handshake "
       "status=426 scope=thread size_bucket=16to32 wall_evidence=relay_ceiling thread_hash=" +
           payload_wall::hash12("thread-wall-a")},
      {"an admission state that cannot be read",
       [](http::Request&, WsLegInput& in) {
         // After the reset the registry does not know this turn, so the snapshot of its state
         // fails and the leg answers 502 before it dials.
         turn_admission::registry().reset();
         in.turn_id = "turn-unregistered";
         in.context = turn_admission::RegisteredTurnContext("turn-unregistered");
       },
       502, "Turn admission state is unavailable.", 0,
       "turn admission protocol failure: stage=transport_snapshot transport=ws"},
      {"a process key not rewritten to its turn",
       [](http::Request& r, WsLegInput&) { r.headers.add("x-quorrel-turn-id", "~rp.proc-1"); }, 503,
       "retained_process_unbound", 0, "[agent-messages] retained_unrewritten_key transport=ws"},
      {"a retained process whose turn ended",
       [&](http::Request&, WsLegInput& in) {
         in.turn_id = "turn-ended-1";
         in.leg = agent_messages_route::RetainedLeg{"~rp.proc-2", ended_cell, *bound, "turn-ended-1"};
       },
       503, "retained_process_unbound", 0, "retained_leg_close reason=handshake_abandoned"},
      {"a mint the account refuses", [&](http::Request&, WsLegInput& in) { in.auth = relay_key({refused}); }, 401,
       "api websocket handshake rejected", 0, "websocket handshake has no upstream token: reason=mint_unauthorized"},
      {"a mint that cannot reach the account service",
       [&](http::Request&, WsLegInput& in) { in.auth = relay_key({offline}); }, 426, fallback, 0,
       "websocket handshake has no upstream token: reason=mint_network"},
      {"a 401, then a re-mint the account refuses",
       [&](http::Request&, WsLegInput& in) {
         // The first token is minted and used for the handshake that the service answers 401; the
         // second mint gives the refusal. This is why one attempt is expected and not two.
         in.auth = relay_key({minted, refused});
       },
       401, "api websocket handshake rejected", 1, "handshake_auth_retry outcome=mint_failed reason=mint_unauthorized"},
      {"a 401, then a re-mint that cannot reach the account service",
       [&](http::Request&, WsLegInput& in) {
         in.auth = relay_key({minted, offline});
       },
       426, fallback, 1, "handshake_auth_retry outcome=mint_failed reason=mint_network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ReportRecorder::get().clear();
    auto count = std::make_shared<int>(0);
    auto in = input(always(http_error(401), count));
    auto request = upgrade();
    // Runs after the defaults are filled in, so a row's own auth, turn or leg replaces them.
    c.setup(request, in);
    http::Response r = answer(request, std::move(in));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(*count, c.attempts);
    EXPECT_EQ(fakes::ReportRecorder::get().log_count(c.logged), 1u);
    if (c.status == 426) {
      EXPECT_EQ(r.find_header("upgrade"), std::optional<std::string_view>("websocket"));
    }
  }
  // The ended retained turn got its stop, as a stale HTTP send gets one.
  std::optional<agent_messages_route::RecordedTurnStop> stop;
  // The stop is copied out inside the callback, because the table is reached only through with().
  agent_messages_route::recorded_turn_stops().with([&](agent_messages_route::RecordedTurnStops& stops) {
    const auto& items = stops.table().items();
    if (auto it = items.find("turn-ended-1"); it != items.end()) stop = it->second.stop;
  });
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->code, "retained_process_unbound");
  EXPECT_EQ(stop->reason, std::optional<std::string>("handshake"));
  EXPECT_EQ(stop->retryable, std::optional<bool>(true));
  turn_admission::registry().reset();
}

// A wall recorded for the request's own turn: the turn's payload stop goes
// (the turn goes on over HTTP) unless the HTTP body limit set it, the turn
// gets its transport notice, and only the thread's first fallback is reported.
TEST_F(Handshake, APayloadWallOfTheTurnItselfSendsItToHttp) {
  struct Case {
    const char* turn;
    std::optional<std::string> stop_reason;
    bool stop_taken;
  };
  // The two rows differ in the reason of the stop recorded beforehand. Without a reason the stop
  // is removed when the turn moves to HTTP; with http_body_limit it stays, as the HTTP leg would
  // refuse that body too.
  const std::vector<Case> cases{{"turn-wall-1", std::nullopt, true}, {"turn-wall-2", "http_body_limit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    fakes::ReportRecorder::get().clear();
    const std::string thread = std::string("thread-of-") + c.turn;
    agent_messages_route::record_turn_stop(
        c.turn, agent_messages_route::RecordedTurnStop{.code = "payload_too_large", .reason = c.stop_reason});
    // This wall names the turn, which makes the scope "turn". 70,000,000 bytes are about 67 MiB
    // and are logged as gt64.
    payload_wall::record_payload_wall(thread, std::string(c.turn), 70'000'000,
                                      payload_wall::WallEvidence::payload_close);
    // The second round repeats the same request on the same thread: the answer must stay the same
    // while the logging drops from a warning to an info line.
    for (int round = 0; round < 2; ++round) {
      auto count = std::make_shared<int>(0);
      auto in = input(always(http_error(503), count));
      in.turn_id = c.turn;
      http::Response r = answer(upgrade({{"x-client-request-id", thread}}), std::move(in));
      EXPECT_EQ(r.status, 426u);
      // The wall is found before the connection is made, so the scripted attempt is not called.
      EXPECT_EQ(*count, 0);
    }
    const std::string line =
        "payload_wall_http_fallback route=/v1/responses transport=ws->http stage=handshake status=426 scope=turn "
        "size_bucket=gt64 wall_evidence=payload_close";
    // One warning, one info line and one report for two fallbacks show that only the first one of
    // a thread raises a report.
    EXPECT_EQ(fakes::ReportRecorder::get().log_count("WARN [agent-messages-ws] " + line), 1u);
    EXPECT_EQ(fakes::ReportRecorder::get().log_count("INFO [agent-messages-ws] " + line), 1u);
    EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "payload_wall_http_fallback"), 1u);
    bool stop_left = false;
    agent_messages_route::recorded_turn_stops().with(
        [&](agent_messages_route::RecordedTurnStops& stops) { stop_left = stops.table().items().contains(c.turn); });
    EXPECT_EQ(stop_left, !c.stop_taken);
    std::optional<agent_messages_route::TurnTransportNotice> notice;
    agent_messages_route::recorded_turn_transport_notices().with(
        [&](agent_messages_route::RecordedTurnTransportNotices& notices) {
          if (auto* n = notices.find(c.turn)) notice = *n;
        });
    EXPECT_EQ(notice, (agent_messages_route::TurnTransportNotice{
                          .kind = "payload_http_fallback", .scope = "turn", .size_bucket = "gt64"}));
  }
}

}  // namespace
}  // namespace app_lib::core::server::agent_messages_ws

namespace app_lib::core::server::agent_messages_ws {
namespace {

// The whole leg over real sockets: the test plays the loopback server (it
// writes the 101 and hands the socket to the upgrade handler), Beast plays
// the agent, the fake plays the service; liveness runs on a manual clock.
class Leg : public ::testing::Test {
 protected:
  void SetUp() override { relay_records::forget_all(); }

  pa::ManualClock clock;
  // Installed before the runtime is created and, as members are destroyed in reverse order,
  // removed after the runtime is gone, so the runtime's whole life is spent on the manual clock.
  pa::ClockOverride use{clock};
  pa::Runtime rt = pa::Runtime::create({.name = "ws-leg", .worker_threads = 2}).value();
  fakes::FakeModelService service;

  // The parts of a leg that tests vary; what is left out falls back to the fake service, no turn,
  // no extra headers and no retained process.
  struct Options {
    std::optional<std::string> api_base;  // the fake's when none
    std::optional<std::string> turn_id;
    std::vector<std::pair<std::string, std::string>> headers;  // more headers of the agent's upgrade
    std::optional<agent_messages_route::RetainedLeg> retained;
  };

  // Opens the leg; the agent is a Beast client over the returned socket pair.
  void open(SocketPair& sp, websocket::stream<tcp::socket&>& agent, std::thread& agent_thread, Options options = {}) {
    // The agent's handshake blocks until it has read the 101, which this thread writes only after
    // the relay has reached the service, so the two cannot share a thread. The reference arguments
    // must outlive the thread, which is joined before open() returns.
    agent_thread = std::thread([&] { agent.handshake("127.0.0.1", "/v1/responses"); });
    std::string head;
    asio::read_until(*sp.ours, asio::dynamic_buffer(head), "\r\n\r\n");
    auto at = head.find("Sec-WebSocket-Key: ");
    ASSERT_NE(at, std::string::npos) << head;
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    http::Request request;
    request.method = "GET";
    request.target = "/v1/responses";
    request.headers.add("upgrade", "websocket");
    request.headers.add("connection", "Upgrade");
    request.headers.add("sec-websocket-key", key);
    for (const auto& [k, v] : options.headers) request.headers.add(k, v);
    request.body = http::memory_body("");
    WsLegInput in;
    in.api_base = options.api_base ? *options.api_base : service.base_url();
    in.turn_id = std::move(options.turn_id);
    in.leg = std::move(options.retained);
    in.auth = agent_messages_route::UpstreamAuth::pass_through("pt-token-1");
    // The relay connects to the service in this call, so a failure upstream shows as a status
    // other than 101 before the agent has been answered.
    auto r = rt.block_on([](const http::Request& q, WsLegInput i) -> asio::awaitable<http::Response> {
      co_return co_await handle_responses_websocket(q, std::move(i));
    }(request, std::move(in)));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 101u) << r->body;
    // The headers of the relay's response go out as they are. Beast checks the accept value among
    // them and fails the agent's handshake if it does not fit its key.
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, v] : r->headers) answer += k + ": " + v + "\r\n";
    answer += "\r\n";
    asio::write(*sp.ours, asio::buffer(answer));
    // Once joined, the agent stream belongs to the test's thread alone and can be read and written
    // without locks.
    agent_thread.join();
    // The empty string says that no bytes were read beyond the request head; the agent sends no
    // frame before the 101. run() returns after taking over the socket, and the leg then goes on
    // in the runtime while the test talks through the agent.
    auto handed = rt.block_on([](std::shared_ptr<http::UpgradeHandler> h, tcp::socket s) -> asio::awaitable<void> {
      co_await h->run(std::move(s), "");
    }(r->upgrade, std::move(*sp.ours)));
    ASSERT_TRUE(handed.has_value());
  }

  // Whether the leg of `turn` left its relay summary yet.
  static bool summary_ready(const std::string& turn) {
    // Looks once without waiting, for loops that must keep moving the clock between looks. A slot
    // can exist without a summary, so both the pointer and its content are tested.
    bool ready = false;
    agent_messages_route::recorded_ws_relay_summaries().with(
        [&](agent_messages_route::RecordedWsRelaySummaries& table) {
          if (auto* slot = table.find(turn); slot && *slot) ready = true;
        });
    return ready;
  }

  // The relay summary the leg of `turn` left once it ended.
  static std::optional<agent_messages_route::WsRelaySummary> summary_of(const std::string& turn) {
    std::optional<agent_messages_route::WsRelaySummary> summary;
    // A leg writes its summary as it ends, on the runtime's threads, so the lookup is repeated
    // until it appears. A summary that stays away fails the test here and comes back as an empty
    // optional.
    bool found = test_support::eventually([&] {
      agent_messages_route::recorded_ws_relay_summaries().with(
          [&](agent_messages_route::RecordedWsRelaySummaries& table) {
            if (auto* slot = table.find(turn); slot && *slot) summary = **slot;
          });
      return summary.has_value();
    });
    EXPECT_TRUE(found) << turn;
    return summary;
  }
};

// The service is considered gone when 60 s pass after an unanswered ping. The manual clock makes
// both halves quick and keeps the 15 s and 75 s marks exact.
TEST_F(Leg, TheRelaysOwnPingIsAnsweredAndASilentServiceIsLeftAfterSixtySeconds) {
  using Out = fakes::WsOut;
  fakes::WsReply answering;
  answering.answers = {{{Out::Kind::text, "pong-seen"}}};
  fakes::WsReply silent{.not_reading = true};
  // Replies are handed out by connection: the first leg meets the service that answers, the second
  // the one that does not read.
  service.script_ws("/v1/responses", {answering, silent});

  {
    // A service that answers: the liveness pong stays with the relay.
    SocketPair sp(rt);
    websocket::stream<tcp::socket&> agent(sp.peer);
    std::thread t;
    open(sp, agent, t);
    // The leg's timer must be registered before the clock moves. If the clock were advanced first,
    // the timer would be set 15 s after the new time and no ping would come.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(15));            // no traffic since the start: a ping
    ASSERT_TRUE(service.wait_for_ws_received(1, 10s));  // the relay's ping (Beast answers it)
    agent.text(true);
    agent.write(asio::buffer(std::string("hello")));
    beast::flat_buffer buffer;
    agent.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "pong-seen");
    auto got = service.ws_received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].opcode, "ping");
    // The payload marks the ping as the relay's own and not one passed on from the agent.
    EXPECT_EQ(got[0].payload, kLivenessPayload);
    agent.close(websocket::close_code::normal);
  }
  {
    // A silent service: a ping at 15 s, the leg ends at 75 s.
    SocketPair sp(rt);
    websocket::stream<tcp::socket&> agent(sp.peer);
    std::thread t;
    open(sp, agent, t);
    std::atomic<bool> done{false};
    boost::system::error_code ec;
    // Reads on a thread of its own because the read returns only when the relay ends the
    // connection, and that needs this thread to move the clock.
    std::thread reader([&] {
      beast::flat_buffer buffer;
      agent.read(buffer, ec);
      done = true;
    });
    // Each wait's deadline in turn (the ticks, the ping's write limit) until the leg ends.
    const auto start = clock.now();
    // Bounded, so the clock does not run on without end when the leg fails to stop. A round
    // without sleepers is repeated, as the leg may be between two waits.
    for (int step = 0; step < 200 && !done; ++step) {
      if (!clock.wait_for_sleepers(1, 100ms)) continue;
      if (auto next = clock.next_deadline()) clock.advance(*next - clock.now());
    }
    reader.join();
    // The first ping goes out after 15 quiet seconds and 60 more pass without an answer: 15 + 60 =
    // 75. The check is a lower bound because the clock may have moved on before the reader
    // reported the end.
    EXPECT_GE(clock.now() - start, std::chrono::seconds(75));
    // The relay ended the agent's side (its code-less close frame, or the
    // connection's end when that comes first).
    EXPECT_TRUE(ec);
  }
}

// A frame of 1 MiB takes longer to write than the two short ones behind it. The service must still
// get them in the order sent, and the large payload byte for byte.
TEST_F(Leg, AMebibyteFrameGoesThroughTheWatchedUploadAndTheNextFramesFollowInOrder) {
  service.script_ws("/v1/responses", {fakes::WsReply{}});
  SocketPair sp(rt);
  websocket::stream<tcp::socket&> agent(sp.peer);
  std::thread t;
  open(sp, agent, t);
  const std::string heavy(1'048'576, 'h');
  agent.binary(true);
  agent.write(asio::buffer(heavy));
  agent.text(true);
  agent.write(asio::buffer(std::string("after-1")));
  agent.write(asio::buffer(std::string("after-2")));
  ASSERT_TRUE(service.wait_for_ws_received(3, 10s));
  auto got = service.ws_received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].opcode, "binary");
  EXPECT_EQ(got[0].payload, heavy);
  EXPECT_EQ(got[1].payload, "after-1");
  EXPECT_EQ(got[2].payload, "after-2");
  agent.close(websocket::close_code::normal);
}

// "wss": the connection to the service is TLS, its test CA trusted through
// the setting beside the compiled-in roots.
TEST_F(Leg, ATurnOverTls) {
  auto identity = fakes::make_self_signed_identity();
  fakes::FakeModelService tls_service(identity);
  fakes::WsOut answer{.kind = fakes::WsOut::Kind::text, .payload = "over-tls"};
  fakes::WsReply turn;
  turn.answers = {{answer}};
  tls_service.script_ws("/v1/responses", {turn});
  test_support::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  { std::ofstream(ca_file) << identity.cert_pem; }
  // The test's CA is trusted through the relay's own setting, the same way as in the accepted half
  // of the handshake test above.
  test_support::EnvOverride env("QUORREL_AGENT_WS_CA_FILE", ca_file.string());
  SocketPair sp(rt);
  websocket::stream<tcp::socket&> agent(sp.peer);
  std::thread t;
  const std::string base = tls_service.base_url();
  // Guards the point of the test: with an http base the relay would use plain "ws" and the rest
  // would pass without TLS.
  ASSERT_TRUE(base.starts_with("https://")) << base;
  open(sp, agent, t, {.api_base = base});
  agent.text(true);
  agent.write(asio::buffer(std::string("hello")));
  beast::flat_buffer buffer;
  agent.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "over-tls");
  agent.close(websocket::close_code::normal);
  // Two messages are awaited, the agent's text and the close that follows when the agent leaves.
  ASSERT_TRUE(tls_service.wait_for_ws_received(2, 10s));
  auto got = tls_service.ws_received();
  EXPECT_EQ(got[0].payload, "hello");
  EXPECT_EQ(got[1].opcode, "close");
}

// When the agent leaves, the service is told why: the user cancelled the turn
// (4020), the application is exiting (1001), or nothing (a code-less close).
TEST_F(Leg, TheCloseFrameTheServiceGetsWhenTheAgentLeaves) {
  // Which reason the service hears depends on state outside the connection, the recorded cancel
  // and the exiting flag, since the agent itself just disappears in each row.
  struct Case {
    const char* turn;
    bool cancelled;
    bool exiting;
    std::uint16_t code;  // 0: a close frame without code
    std::string reason;
  };
  const std::vector<Case> cases{
      {"turn-close-cancelled", true, false, 4020, "user_cancelled"},
      {"turn-close-exiting", false, true, 1001, "app_exit"},
      {"turn-close-plain", false, false, 0, ""},
  };
  std::vector<fakes::WsReply> replies(cases.size());
  service.script_ws("/v1/responses", replies);
  // The fake's list of received messages grows over all connections, so each row reads its own two
  // entries from this offset: 0 and 1, then 2 and 3, then 4 and 5.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    if (c.cancelled) agent_messages_route::record_turn_cancel(c.turn);
    // A flag of the whole process, set anew for each row and cleared after the loop so that later
    // tests do not run as if the application were exiting.
    agent_messages_route::APP_EXITING = c.exiting;
    SocketPair sp(rt);
    websocket::stream<tcp::socket&> agent(sp.peer);
    std::thread t;
    open(sp, agent, t, {.turn_id = c.turn});
    agent.text(true);
    agent.write(asio::buffer(std::string("one")));
    // The text has to reach the service before the agent's socket is cut, so that the next message
    // can only be the close.
    ASSERT_TRUE(service.wait_for_ws_received(seen + 1, 10s));
    // The agent's connection ends without a closing handshake.
    boost::system::error_code ec;
    sp.peer.shutdown(tcp::socket::shutdown_both, ec);
    sp.peer.close(ec);
    ASSERT_TRUE(service.wait_for_ws_received(seen + 2, 10s));
    auto got = service.ws_received();
    EXPECT_EQ(got[seen].payload, "one");
    EXPECT_EQ(got[seen + 1].opcode, "close");
    EXPECT_EQ(got[seen + 1].close_code, c.code);
    EXPECT_EQ(got[seen + 1].close_reason, c.reason);
    seen += 2;
    std::optional<agent_messages_route::WsRelaySummary> summary;
    ASSERT_TRUE(test_support::eventually([&] {
      agent_messages_route::recorded_ws_relay_summaries().with(
          [&](agent_messages_route::RecordedWsRelaySummaries& table) {
            if (auto* slot = table.find(c.turn); slot && *slot) summary = **slot;
          });
      return summary.has_value();
    }));
    EXPECT_EQ(summary->outcome, "rarur_eof");
    // The service sent nothing in these legs, so no frame went down to the agent. The agent sent
    // no close frame either, and so no close code of its side is recorded.
    EXPECT_EQ(summary->frames_down, 0u);
    EXPECT_FALSE(summary->close_code_rarur.has_value());
  }
  agent_messages_route::APP_EXITING = false;
}

// The service refuses a request whose image the relay re-encoded: the leg ends
// without relaying the refusal (the agent sends the request again), and the
// chat goes on in PNG. The retry's answer settles it: accepted, the chat stays
// with PNG for good; refused too, the WebP form was not the cause.
TEST_F(Leg, ARefusedWebpImageEndsTheLegAndThePngRetrySettlesTheChat) {
  // Removes the switch variable so that the default setting applies, whatever the environment of
  // the test run says.
  test_support::EnvOverride env(std::string(webp_transport::kSwitchEnv), std::nullopt);
  const std::string refusal =
      R"({"type":"error","error":{"message":"The image data you provided does not represent a valid image."}})";
  const std::string completed = R"({"type":"response.completed","response":{"id":"r-1"}})";
  struct Case {
    const char* chat;
    // The widths differ so that the two rows have images with different digests. The first row
    // leaves its image marked as refused, and the second must not meet that mark.
    std::uint32_t width;
    std::string retry_answer;
    bool chat_refused;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"chat-ws-webp-1", 96, completed, true, "[agent-messages] webp_provider_rejected transport=websocket swapped=1"},
      {"chat-ws-webp-2", 97, refusal, false, "[agent-messages] png_provider_rejected transport=websocket"},
  };
  const std::pair<std::string, std::string> advertised{"x-quorrel-relay-image-encoding", "webp-lossless"};
  // Two replies for each chat, one for each connection: the refusal of the rewritten request, then
  // the answer to the agent's retry. The service advertises lossless WebP both times, so sending
  // PNG on the retry is the relay's own decision.
  std::vector<fakes::WsReply> replies;
  for (const auto& c : cases) {
    replies.push_back(fakes::WsReply{.headers = {advertised}, .answers = {{{fakes::WsOut::Kind::text, refusal}}}});
    replies.push_back(
        fakes::WsReply{.headers = {advertised}, .answers = {{{fakes::WsOut::Kind::text, c.retry_answer}}}});
  }
  service.script_ws("/v1/responses", replies);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    fakes::ReportRecorder::get().clear();
    // A real PNG is made for each row because the relay has to decode it before it can re-encode
    // it.
    const std::string url =
        png_fixtures::png_url(png_fixtures::make_png(png_fixtures::Spec{.width = c.width, .height = 96}));
    const std::string frame =
        R"({"type":"response.create","model":"m","input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":")" +
        url + R"("}]}]})";
    const std::string turn = std::string("turn-of-") + c.chat;
    // Both legs carry the same chat id, which is what lets the second one find the decision left
    // by the first.
    const Options leg{.turn_id = turn, .headers = {{"x-client-request-id", c.chat}}};
    {
      // The rewritten request is refused: the agent gets a close, not the refusal.
      SocketPair sp(rt);
      websocket::stream<tcp::socket&> agent(sp.peer);
      std::thread t;
      open(sp, agent, t, leg);
      agent.text(true);
      agent.write(asio::buffer(frame));
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      agent.read(buffer, ec);
      // The relay's close frame without code (the connection's end may follow it at once).
      EXPECT_TRUE(ec);
      // The buffer is empty: the refusal was held back, and the agent saw only the end of its
      // connection.
      EXPECT_EQ(buffer.size(), 0u);
      EXPECT_EQ(agent.reason().code, websocket::close_code::none);
      // The service gets two messages from this leg, the request and the relay's close.
      ASSERT_TRUE(service.wait_for_ws_received(seen + 2, 10s));
      auto got = service.ws_received();
      EXPECT_NE(got[seen].payload.find("data:image/webp;base64,"), std::string::npos);
      EXPECT_EQ(got[seen].payload.find("data:image/png"), std::string::npos);
      EXPECT_EQ(got[seen + 1].opcode, "close");
      seen += 2;
      auto summary = summary_of(turn);
      ASSERT_TRUE(summary.has_value());
      EXPECT_EQ(summary->outcome, "webp_rejected");
      EXPECT_EQ(fakes::ReportRecorder::get().log_count("webp_refusal_pending transport=websocket swapped=1"), 1u);
      // After the first refusal the chat is only suspended from WebP; whether the WebP form was at
      // fault is still open until the retry has its answer.
      EXPECT_EQ(webp_transport::webp_decision(std::nullopt, std::string(c.chat), service.base_url()).off,
                webp_transport::WebpOff::chat_suspended);
    }
    {
      // The agent's retry goes as it was sent, and its answer reaches the agent.
      SocketPair sp(rt);
      websocket::stream<tcp::socket&> agent(sp.peer);
      std::thread t;
      open(sp, agent, t, leg);
      agent.text(true);
      agent.write(asio::buffer(frame));
      beast::flat_buffer buffer;
      agent.read(buffer);
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), c.retry_answer);
      ASSERT_TRUE(service.wait_for_ws_received(seen + 1, 10s));
      // The request must go up byte for byte as the agent wrote it, PNG included.
      EXPECT_EQ(service.ws_received()[seen].payload, frame);
      agent.close(websocket::close_code::normal);
      ASSERT_TRUE(service.wait_for_ws_received(seen + 2, 10s));
      seen += 2;
    }
    EXPECT_EQ(fakes::ReportRecorder::get().log_count(c.logged), 1u);
    // Only a PNG that the service accepts proves that the WebP form was refused. The image's
    // digest and the chat are then marked; if the PNG is refused as well, the suspension is lifted
    // and WebP is on again for the chat.
    EXPECT_EQ(webp_transport::digest_refused(webp_transport::image_digest(url)), c.chat_refused);
    auto decision = webp_transport::webp_decision(std::nullopt, std::string(c.chat), service.base_url());
    if (c.chat_refused) {
      EXPECT_EQ(decision.off, webp_transport::WebpOff::chat_refused);
    } else {
      EXPECT_TRUE(decision.enabled());
    }
  }
}

// The retained process's turn ends while its leg runs: both sides get a close
// saying so, unless the user cancelled the turn, which the service is told.
TEST_F(Leg, TheEndOfARetainedTurnClosesBothSides) {
  struct Case {
    const char* turn;
    bool cancelled;
    std::uint16_t api_code;
    std::string api_reason;
  };
  // The agent is told turn_end in both rows. The rows differ in what the service gets: a recorded
  // cancel takes precedence there and gives 4020.
  const std::vector<Case> cases{
      {"turn-retained-1", false, 1000, "turn_end"},
      {"turn-retained-2", true, 4020, "user_cancelled"},
  };
  service.script_ws("/v1/responses", std::vector<fakes::WsReply>(cases.size()));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    fakes::ReportRecorder::get().clear();
    if (c.cancelled) agent_messages_route::record_turn_cancel(c.turn);
    // The cell is shared with the leg, together with the generation that bind() returned.
    // Unbinding the cell later is the sole signal that ends the leg in this test.
    auto cell = std::make_shared<agent_messages_retained::BoundGeneration>();
    auto generation = cell->bind(c.turn);
    ASSERT_TRUE(generation.has_value());
    SocketPair sp(rt);
    websocket::stream<tcp::socket&> agent(sp.peer);
    std::thread t;
    open(sp, agent, t,
         {.turn_id = c.turn, .retained = agent_messages_route::RetainedLeg{"~rp.proc-7", cell, *generation, c.turn}});
    agent.text(true);
    agent.write(asio::buffer(std::string("one")));
    ASSERT_TRUE(service.wait_for_ws_received(seen + 1, 10s));
    // Done only after the service has the text, so the close is the next message it gets and the
    // indexes below hold.
    cell->unbind();
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    agent.read(buffer, ec);
    // The relay drops the connection right after its close frame: the reason came first.
    EXPECT_TRUE(ec);
    EXPECT_EQ(agent.reason().code, 1000);
    EXPECT_EQ(std::string(agent.reason().reason.c_str()), "turn_end");
    ASSERT_TRUE(service.wait_for_ws_received(seen + 2, 10s));
    auto got = service.ws_received();
    EXPECT_EQ(got[seen].payload, "one");
    EXPECT_EQ(got[seen + 1].opcode, "close");
    EXPECT_EQ(got[seen + 1].close_code, c.api_code);
    EXPECT_EQ(got[seen + 1].close_reason, c.api_reason);
    seen += 2;
    auto summary = summary_of(c.turn);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->outcome, "retained_turn_end");
    EXPECT_EQ(fakes::ReportRecorder::get().log_count("retained_leg_close reason=turn_end"), 1u);
  }
}

// The agent's frame ceiling, decided from the frame's head: a frame of exactly
// 128 MiB is taken (the agent then leaves halfway), one byte more ends the
// leg and records the turn's payload stop and the thread's wall.
TEST_F(Leg, TheAgentsFrameCeiling) {
  struct Case {
    const char* turn;
    std::uint64_t length;
    std::string outcome;
    bool over;
  };
  // The two lengths are one byte apart on either side of the limit. The allowed one is cut short
  // by the agent and ends as a lost connection, while the other is refused as soon as its length
  // is known.
  const std::vector<Case> cases{
      {"turn-ceiling-1", kFrameCeiling, "rarur_eof", false},
      {"turn-ceiling-2", kFrameCeiling + 1, "rarur_recv_error", true},
  };
  service.script_ws("/v1/responses", std::vector<fakes::WsReply>(cases.size()));
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    const std::string thread = std::string("thread-of-") + c.turn;
    SocketPair sp(rt);
    websocket::stream<tcp::socket&> agent(sp.peer);
    std::thread t;
    open(sp, agent, t, {.turn_id = c.turn, .headers = {{"x-client-request-id", thread}}});
    // A masked binary frame's head with a 64-bit length, and a few bytes of it.
    std::string head{static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
    // Writes the length as eight bytes, highest first. For the ceiling plus one, 134,217,729 or
    // 0x08000001, they are 00 00 00 00 08 00 00 01.
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((c.length >> shift) & 0xFF));
    // Four zero bytes as the mask leave the payload unchanged, and 1000 bytes of it follow.
    // Announcing 128 MiB and sending so little shows that the decision needs only the head.
    head += std::string(4, '\0') + std::string(1000, 'x');
    // Written straight to the socket, past the Beast stream, which would not send a frame that
    // stays unfinished like this.
    asio::write(sp.peer, asio::buffer(head));
    sp.peer.shutdown(tcp::socket::shutdown_send);
    auto summary = summary_of(c.turn);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->outcome, c.outcome);
    std::optional<agent_messages_route::RecordedTurnStop> stop;
    agent_messages_route::recorded_turn_stops().with([&](agent_messages_route::RecordedTurnStops& stops) {
      const auto& items = stops.table().items();
      if (auto it = items.find(c.turn); it != items.end()) stop = it->second.stop;
    });
    auto wall = payload_wall::live_payload_wall(thread);
    if (c.over) {
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->code, "payload_too_large");
      // This is the reason that keeps a stop in place when the turn falls back to HTTP, as the
      // payload wall test shows.
      EXPECT_EQ(stop->reason, std::optional<std::string>("http_body_limit"));
      ASSERT_TRUE(wall.has_value());
      EXPECT_EQ(wall->bytes, std::optional<std::uint64_t>(c.length));
      EXPECT_EQ(wall->evidence, payload_wall::WallEvidence::relay_ceiling);
    } else {
      EXPECT_FALSE(stop.has_value());
      EXPECT_FALSE(wall.has_value());
    }
    // The service never got any of the frame, only the relay's close.
    ASSERT_TRUE(service.wait_for_ws_received(++seen, 10s));
    EXPECT_EQ(service.ws_received().back().opcode, "close");
    boost::system::error_code ec;
    sp.peer.close(ec);
  }
  EXPECT_EQ(service.ws_received().size(), cases.size());
}

// A retained turn ends while the service takes nothing (over TLS, whose
// shutdown waits for the service's answer): the agent still gets its close at
// once, and the service's connection is dropped when the close bound passes.
TEST_F(Leg, TheAgentsCloseIsNotHeldBackByAServiceThatTakesNothing) {
  auto identity = fakes::make_self_signed_identity();
  fakes::FakeModelService tls_service(identity);
  // The service accepts the upgrade and then stops reading, so the relay's close to it is not
  // answered.
  tls_service.script_ws("/v1/responses", {fakes::WsReply{.not_reading = true}});
  test_support::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  { std::ofstream(ca_file) << identity.cert_pem; }
  test_support::EnvOverride env("QUORREL_AGENT_WS_CA_FILE", ca_file.string());
  const std::string turn = "turn-retained-stuck";
  auto cell = std::make_shared<agent_messages_retained::BoundGeneration>();
  auto generation = cell->bind(turn);
  ASSERT_TRUE(generation.has_value());
  SocketPair sp(rt);
  websocket::stream<tcp::socket&> agent(sp.peer);
  std::thread t;
  open(sp, agent, t,
       {.api_base = tls_service.base_url(),
        .turn_id = turn,
        .retained = agent_messages_route::RetainedLeg{"~rp.proc-8", cell, *generation, turn}});
  cell->unbind();
  std::atomic<bool> read_done{false};
  boost::system::error_code ec;
  // Reads in the background so that the test can first watch for the close with the clock at rest,
  // and move the clock only afterwards.
  std::thread reader([&] {
    beast::flat_buffer buffer;
    agent.read(buffer, ec);
    read_done = true;
  });
  // The clock stands still: only a close that does not wait for the service's arrives.
  const bool closed_at_once = test_support::eventually([&] { return read_done.load(); });
  // Then the waits' deadlines in turn: the bound of the closes ends the
  // service's side (and frees a reader still waiting, before the failure).
  for (int step = 0; step < 200 && !(read_done && summary_ready(turn)); ++step) {
    if (!clock.wait_for_sleepers(1, 100ms)) continue;
    if (auto next = clock.next_deadline()) clock.advance(*next - clock.now());
  }
  // The join also makes the close reason, filled in on the reader's thread, readable here.
  reader.join();
  EXPECT_TRUE(closed_at_once);
  EXPECT_EQ(agent.reason().code, 1000);
  EXPECT_EQ(std::string(agent.reason().reason.c_str()), "turn_end");
  auto summary = summary_of(turn);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->outcome, "retained_turn_end");
}

// Any local caller can send oversized requests: each is logged, one report a
// window goes out (the same window as the HTTP leg's), and each leg ends with
// the turn's payload stop.
TEST_F(Leg, OversizedRequestsAreLoggedEachAndReportedOnceAWindow) {
  test_support::EnvOverride env(std::string(webp_transport::kSwitchEnv), std::nullopt);
  // The service takes lossless WebP: the agent's frames may be read up to the
  // larger ceiling, the request is still held to the service's.
  const fakes::WsReply webp{.headers = {{"x-quorrel-relay-image-encoding", "webp-lossless"}}};
  struct Case {
    const char* turn;
    // Relative to the previous row, so the rows must run in this order.
    pa::Duration after;   // the clock moves on by this much before the frame
    std::size_t reports;  // reports sent so far once the leg ended
  };
  // The steps add up to 0, 1, 59, 61 and 91 s. The first request is reported, those at 1 and 59 s
  // fall into its window, the one at 61 s is reported again and opens a new window, and the one at
  // 91 s lies 30 s into that.
  const std::vector<Case> cases{
      {"turn-over-1", pa::Duration::zero(), 1},
      {"turn-over-2", std::chrono::seconds(1), 1},
      {"turn-over-3", std::chrono::seconds(58), 1},
      {"turn-over-4", std::chrono::seconds(2), 2},  // 61 s after the first report
      {"turn-over-5", std::chrono::seconds(30), 2},
  };
  service.script_ws("/v1/responses", std::vector<fakes::WsReply>(cases.size(), webp));
  fakes::ReportRecorder::get().clear();
  std::string frame = R"({"type":"response.create","pad":")";
  // Pads the message to one byte over the ceiling; the 2 leaves room for the closing quote and
  // brace added next.
  frame += std::string(kFrameCeiling + 1 - frame.size() - 2, 'x');
  frame += "\"}";
  ASSERT_EQ(frame.size(), kFrameCeiling + 1);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    const std::string turn = c.turn;
    clock.advance(c.after);
    SocketPair sp(rt);
    websocket::stream<tcp::socket&> agent(sp.peer);
    std::thread t;
    // Each turn has a chat of its own, because a payload wall left on a shared chat would send the
    // next leg back to HTTP at its handshake.
    open(sp, agent, t, {.turn_id = turn, .headers = {{"x-client-request-id", "chat-of-" + turn}}});
    agent.text(true);
    agent.write(asio::buffer(frame));
    auto summary = summary_of(turn);
    ASSERT_TRUE(summary.has_value());
    // The frame was read whole here, thanks to the larger reading limit, and then refused by the
    // size of the request. That is why the outcome differs from the frame ceiling test, where
    // reading itself stopped.
    EXPECT_EQ(summary->outcome, "relay_ceiling");
    std::optional<agent_messages_route::RecordedTurnStop> stop;
    agent_messages_route::recorded_turn_stops().with([&](agent_messages_route::RecordedTurnStops& stops) {
      const auto& items = stops.table().items();
      if (auto it = items.find(turn); it != items.end()) stop = it->second.stop;
    });
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->code, "payload_too_large");
    // The service got none of the request, only the relay's close.
    ASSERT_TRUE(service.wait_for_ws_received(++seen, 10s));
    EXPECT_EQ(service.ws_received().back().opcode, "close");
    boost::system::error_code ec;
    sp.peer.close(ec);
    EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "responses_body_over_ceiling"), c.reports);
  }
  // 128 MiB is 134,217,728 bytes and the request is one more. One line for each row shows that the
  // window holds back reports and not log lines.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("transport=websocket limit_bytes=134217728 body_bytes=134217729"),
            cases.size());
  // An oversized body on the HTTP leg inside the same window is logged, not reported again.
  http::Request request;
  request.method = "POST";
  request.target = "/v1/responses";
  auto answer =
      agent_messages_route::body_over_ceiling_response(request, std::nullopt, kFrameCeiling, kFrameCeiling + 1);
  EXPECT_EQ(answer.status, 413u);
  // The pattern leaves out the transport so that it matches the lines of both legs: one for each
  // WebSocket row and one for this HTTP request.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("limit_bytes=134217728 body_bytes=134217729"), cases.size() + 1);
  // Still two reports: the clock stands 30 s into the second window, and the HTTP leg counts
  // against the same one.
  EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "responses_body_over_ceiling"), 2u);
}

// The relay's guess of a request's kind, which sizes the turn's request.
TEST(ReplayKind, Guesses) {
  struct Case {
    std::string text;
    bool root;
    // Empty when the request does not come from the root, the last row, in which case no guess is
    // made even though the text alone would be "full".
    std::optional<std::string_view> kind;
  };
  // Only "generate": false at the top level of a well-formed request counts as "skip"; nested
  // inside an object or an input item it does not. Trailing blanks are accepted, but a stray
  // character after the object turns the guess back to "full". The row with a brace inside a
  // string checks that braces are not simply counted.
  const std::vector<Case> cases{
      {R"({"type":"response.create","generate":false,"input":[]})", true, "skip"},
      {R"({"type":"response.create","generate":false,"input":[]}  )", true, "skip"},
      {R"({"type":"response.create","x":{"generate":false},"input":[]})", true, "full"},
      {R"({"type":"response.create","input":[{"generate":false}]})", true, "full"},
      {R"({"type":"response.create","generate":false,"input":[]}x)", true, "full"},
      {R"({"type":"response.create","generate":false,"s":"}","input":[]})", true, "skip"},
      {R"({"type":"response.create","previous_response_id":"r1","input":[]})", true, "delta"},
      {R"({"type":"response.create","input":[]})", true, "full"},
      {R"({"type":"response.create","input":[]})", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_replay_kind(c.text, c.root), c.kind) << c.text;
}

// The service's frames against the turn's admission proof.
TEST(AdmissionFrames, EachFrameGetsItsVerdict) {
  // 64 characters of the form that parse() accepts; the frames below carry the same text, or one
  // of equal length that must not match.
  const std::string proof_text(64, 'c');
  auto proof = turn_admission::AdmissionProof::parse(proof_text);
  ASSERT_TRUE(proof.has_value());
  const std::string receipt =
      R"({"version":1,"kind":"admitted","period_start":"2025-05-01","profile":"orvex_high_v1","decision":"reserved",)"
      R"("model_call_index":1,"reservation_generation":7})";
  const std::string denial =
      R"({"version":1,"kind":"denied","period_start":"2025-05-01","profile":"orvex_high_v1","reason":"profile_request_mismatch","site":"fresh","rollback":"fresh_row_only"})";
  // Builds the service's admission frame from a proof and a receipt, so a row can spoil either one
  // alone.
  auto control = [&](const std::string& p, const std::string& r) {
    return R"({"type":"quorrel.turn_admission","turn_admission":)" + r + R"(,"proof":")" + p + "\"}";
  };
  // Builds a denial in which the profile appears twice, in the error and in the embedded receipt.
  // Passing another name here makes the two disagree, which must count as a violation.
  auto denied = [&](const std::string& profile) {
    return R"({"type":"error","status":409,"error":{"error_code":"turn_treatment_mismatch","profile":")" + profile +
           R"(","reason":"profile_request_mismatch","message":"m"},"turn_admission":)" + denial + R"(,"proof":")" +
           proof_text + "\"}";
  };
  struct Case {
    const char* name;
    Message frame;
    AdmissionVerdict verdict;
  };
  // The proof is a secret between relay and service. A frame without it passes as plain, even one
  // shaped like an admission with another proof, while a frame that carries it must be a
  // well-formed admission or denial. Anywhere else, be it in answer text, binary data, a close
  // reason or a text of more than 70,000 bytes, it is a violation, so it does not reach the agent.
  const std::vector<Case> cases{
      {"an answer frame", Message::text(R"({"type":"response.output_text.delta","delta":"hi"})"),
       AdmissionVerdict::plain},
      {"the admission frame", Message::text(control(proof_text, receipt)), AdmissionVerdict::admitted},
      {"an admission frame with another proof", Message::text(control(std::string(64, 'd'), receipt)),
       AdmissionVerdict::plain},
      {"the admission frame with an unreadable receipt", Message::text(control(proof_text, "{}")),
       AdmissionVerdict::violation},
      {"the denial", Message::text(denied("orvex_high_v1")), AdmissionVerdict::denied},
      {"a denial whose error names another profile", Message::text(denied("unknown")), AdmissionVerdict::violation},
      {"another type carrying the proof", Message::text(R"({"type":"response.created","proof":")" + proof_text + "\"}"),
       AdmissionVerdict::violation},
      {"the proof inside an answer's text",
       Message::text(R"({"type":"response.output_text.delta","delta":")" + proof_text + "\"}"),
       AdmissionVerdict::violation},
      {"the proof in a binary frame", Message::binary("x" + proof_text), AdmissionVerdict::violation},
      {"the proof in a close reason", Message::closing(CloseFrame{1000, proof_text}), AdmissionVerdict::violation},
      {"a close without code", Message::closing(std::nullopt), AdmissionVerdict::plain},
      {"a frame too large to read that carries the proof",
       Message::text(R"({"type":"quorrel.turn_admission","pad":")" + std::string(70'000, ' ') + "\",\"proof\":\"" +
                     proof_text + "\"}"),
       AdmissionVerdict::violation},
  };
  for (const auto& c : cases) {
    auto checked = check_admission_frame(c.frame, *proof);
    // Compared as integers so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(checked.verdict), static_cast<int>(c.verdict)) << c.name;
    if (c.verdict == AdmissionVerdict::admitted) {
      ASSERT_TRUE(checked.receipt.has_value()) << c.name;
      // The generation comes from the receipt inside the frame, which shows that the receipt was
      // parsed and not merely recognised.
      EXPECT_EQ(checked.receipt->reservation_generation, 7u);
    }
    if (c.verdict == AdmissionVerdict::denied) {
      // The agent gets the refusal without the receipt, the proof or the profile.
      EXPECT_EQ(
          checked.cleaned,
          R"({"error":{"error_code":"turn_treatment_mismatch","message":"m","reason":"profile_request_mismatch"},"status":409,"type":"error"})");
      // The parsed denial is kept for the relay's own use, although the cleaned text leaves it
      // out.
      EXPECT_TRUE(checked.denial.has_value());
    }
  }
}

}  // namespace
}  // namespace app_lib::core::server::agent_messages_ws
