// The loopback server over real sockets: requests go through the listener,
// the connection code and the route table, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/text/ascii.h"
#include "src/core/blender/types.h"
#include "src/core/runtime.h"
#include "src/core/server/agent_messages_http.h"
#include "src/core/server/http_server.h"
#include "src/core/server_runtime.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/h2_agent.h"
#include "tests/support/other_user.h"

namespace app_lib::core::server::http_server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A server on a free loopback port, its event loop on a thread of its own.
struct RunningServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<LocalServer> server;
  std::thread loop;

  explicit RunningServer(LocalServerContext ctx = minimal_context(), ServerLimits limits = {},
                         LocalServer::Dispatch dispatch = {}) {
    auto bound = bind_addr(io.get_executor(), "127.0.0.1:0");
    if (!bound) throw std::runtime_error("bind failed");
    server = LocalServer::serve(std::move(*bound), std::move(ctx), limits, std::move(dispatch));
    loop = std::thread([this] { io.run(); });
  }
  ~RunningServer() {
    server->shutdown(std::chrono::milliseconds(1000));
    work.reset();
    io.stop();
    loop.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }
  // Returns once the event loop's one thread has finished the work it was
  // doing when called.
  void sync_with_loop() {
    std::promise<void> reached;
    asio::post(io, [&] { reached.set_value(); });
    reached.get_future().wait();
  }
};

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
  std::string headers;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CurlReply fetch(const std::string& url, long http_version, const std::string& method = "GET",
                std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt) {
  CurlReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http_version);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.version);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

bool has_header(const std::string& raw, std::string_view line) {
  // Header names arrive lower-case over HTTP/2 and as sent over HTTP/1.1.
  return platform::text::to_ascii_lower(raw).find(platform::text::to_ascii_lower(line) + "\r\n") != std::string::npos;
}

struct Protocol {
  const char* name;
  long option;
  long expected;
};
constexpr Protocol kProtocols[] = {
    {"http1.1", CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1},
    {"h2 prior knowledge", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, CURL_HTTP_VERSION_2_0},
};

TEST(LoopbackServer, HealthOverBothProtocols) {
  RunningServer s;
  for (const auto& p : kProtocols) {
    auto r = fetch(s.url("/health"), p.option);
    ASSERT_EQ(r.code, CURLE_OK) << p.name << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.version, p.expected) << p.name;
    EXPECT_EQ(r.status, 200) << p.name;
    EXPECT_EQ(r.body, R"({"status":"ok","service":"quorrel-local"})") << p.name;
    EXPECT_TRUE(has_header(r.headers, "access-control-allow-origin: *")) << p.name << r.headers;
    // A path without a route is 404 on the same connection kind.
    auto missing = fetch(s.url("/no-such-route"), p.option);
    EXPECT_EQ(missing.status, 404) << p.name;
    EXPECT_EQ(missing.body, "Not Found") << p.name;
  }
}

TEST(LoopbackServer, OriginGateOverBothProtocols) {
  RunningServer s;
  for (const auto& p : kProtocols) {
    auto pre = fetch(s.url("/v1/blender"), p.option, "OPTIONS",
                     {"Origin: app://localhost", "Access-Control-Request-Method: POST"});
    ASSERT_EQ(pre.code, CURLE_OK) << p.name;
    EXPECT_EQ(pre.status, 204) << p.name;
    EXPECT_TRUE(has_header(pre.headers, "access-control-allow-origin: app://localhost")) << pre.headers;

    auto foreign =
        fetch(s.url("/v1/blender"), p.option, "POST", {"Origin: http://evil.example", "Content-Type: application/json"},
              R"({"type":"get_scene_info","params":{}})");
    EXPECT_EQ(foreign.status, 403) << p.name;
    EXPECT_FALSE(has_header(foreign.headers, "access-control-allow-origin: http://evil.example")) << foreign.headers;

    auto no_origin = fetch(s.url("/v1/blender"), p.option, "POST", {"Content-Type: application/json"},
                           R"({"type":"get_scene_info","params":{}})");
    EXPECT_EQ(no_origin.status, 403) << p.name;
  }
}

TEST(LoopbackServer, BlenderCommandReachesTheExtensionAndBack) {
  fakes::FakeBlenderExtension fake;
  test_support::EnvOverride env(blender::types::kBridgePortVariable, std::to_string(fake.port()));
  RunningServer s;  // the context reads the bridge port now
  for (const auto& p : kProtocols) {
    auto r =
        fetch(s.url("/v1/blender"), p.option, "POST", {"Origin: app://localhost", "Content-Type: application/json"},
              R"({"type":"execute_code","params":{"code":"x = 1"}})");
    ASSERT_EQ(r.code, CURLE_OK) << p.name;
    EXPECT_EQ(r.status, 200) << p.name;
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << r.body;
    EXPECT_EQ(body.value("status", ""), "success") << r.body;
    EXPECT_EQ(body["result"]["type"], "execute_code") << r.body;
    EXPECT_EQ(body["result"]["params"]["code"], "x = 1") << r.body;
  }
  EXPECT_TRUE(fake.wait_for("execute_code", 2, std::chrono::seconds(5)));
}

// A raw client socket with a receive timeout, so a hang fails instead of blocking.
int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes; false when the receive timeout ran out first.
bool read_until_closed(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(LoopbackServer, ShutdownEndsOpenConnections) {
  RunningServer s;
  const std::string h1 = "GET /health HTTP/1.1\r\n\r\n";
  const std::string h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A kept-alive HTTP/1.1 connection after one answer, one that sent nothing
  // yet, and an HTTP/2 connection that sent only the preface.
  int kept = connect_raw(s.server->port());
  int silent = connect_raw(s.server->port());
  int h2 = connect_raw(s.server->port());
  ASSERT_GE(kept, 0);
  ASSERT_GE(silent, 0);
  ASSERT_GE(h2, 0);
  ASSERT_EQ(::send(kept, h1.data(), h1.size(), 0), static_cast<ssize_t>(h1.size()));
  char first[512];
  ASSERT_GT(::recv(kept, first, sizeof first, 0), 0);
  ASSERT_EQ(::send(h2, h2_preface.data(), h2_preface.size(), 0), static_cast<ssize_t>(h2_preface.size()));
  // The server's own SETTINGS frame: it has taken the connection as HTTP/2.
  char settings[64];
  ASSERT_GT(::recv(h2, settings, sizeof settings, 0), 0);

  // Idle connections end at once: a shutdown that waited out its grace would
  // hold this test until its time limit.
  s.server->shutdown(std::chrono::hours(1));
  for (int fd : {kept, silent, h2}) {
    std::string rest;
    EXPECT_TRUE(read_until_closed(fd, rest)) << "connection still open after shutdown";
    ::close(fd);
  }
  // No new connection is accepted.
  int late = connect_raw(s.server->port());
  if (late >= 0) {
    std::string rest;
    const std::string req = "GET /health HTTP/1.1\r\n\r\n";
    (void)::send(late, req.data(), req.size(), MSG_NOSIGNAL);
    read_until_closed(late, rest);
    EXPECT_EQ(rest.find("200"), std::string::npos) << rest;
    ::close(late);
  }
}

TEST(LoopbackServer, ManagedWorkKeepsDirectCommandsOut) {
  fakes::FakeBlenderExtension fake({.managed = true});
  fake.set_foreign_active(1);
  test_support::EnvOverride env(blender::types::kBridgePortVariable, std::to_string(fake.port()));
  RunningServer s;
  auto r = fetch(s.url("/v1/blender"), CURL_HTTP_VERSION_1_1, "POST",
                 {"Origin: app://localhost", "Content-Type: application/json"},
                 R"({"type":"execute_code","params":{"code":"x = 1"}})");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  auto body = json::parse(r.body, nullptr, false);
  EXPECT_EQ(body["result"]["delivery"], "not_submitted") << r.body;
  EXPECT_EQ(body["result"]["code"], "managed_operation_busy") << r.body;
  for (const auto& type : fake.received_types()) EXPECT_NE(type, "execute_code");
}

TEST(LoopbackServer, ShutdownLetsARequestUnderWayFinish) {
  fakes::FakeBlenderExtension fake;
  fake.script("get_scene_info", fakes::BlenderAction::reply(json{{"status", "success"}, {"result", "late"}},
                                                            std::chrono::milliseconds(400)));
  test_support::EnvOverride env(blender::types::kBridgePortVariable, std::to_string(fake.port()));
  RunningServer s;
  auto pending = std::async(std::launch::async, [&] {
    return fetch(s.url("/v1/blender"), CURL_HTTP_VERSION_1_1, "POST",
                 {"Origin: app://localhost", "Content-Type: application/json"},
                 R"({"type":"get_scene_info","params":{}})");
  });
  ASSERT_TRUE(fake.wait_for("get_scene_info", 1, std::chrono::seconds(5)));
  s.server->shutdown(std::chrono::milliseconds(5000));
  auto r = pending.get();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("result", json()), "late") << r.body;
}

using test_support::H2Agent;

// Over HTTP/2 the bytes a service gave before it cut its answer off still
// reach the agent ahead of the reset, however long they wait for the
// agent's window: here the agent opens it only once the service has
// written them and cut off.
TEST(LoopbackServer, ABrokenRelayedStreamsBytesGoOutBeforeItsResetOverHttp2) {
  fakes::FakeModelService service;
  test_support::EnvOverride base("QUORREL_API_BASE_URL", service.base_url());
  RunningServer s;
  auto cut = fakes::FakeModelService::sse({{"response.created", {{"type", "response.created"}}}});
  cut.cut_after_pieces = true;
  service.script("/v1/responses", {cut});
  H2Agent agent(s.server->port());
  ASSERT_TRUE(agent.post("/v1/responses", {{"x-api-key", "tok"}, {"content-type", "application/json"}},
                         R"({"model":"m","input":[]})", true, true, /*initial_window=*/0));
  ASSERT_TRUE(service.wait_for_pieces_written(1, std::chrono::seconds(30)));
  ASSERT_TRUE(agent.open_window(1, 1 << 20));
  auto end = agent.read_to_stream_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, "200");
  EXPECT_EQ(end->body, cut.pieces[0].bytes);
  EXPECT_TRUE(end->reset);
}

// A relayed answer the service cuts off reaches the agent broken, over both
// protocols; an agent that goes away mid-answer (HTTP/1.1: closes the
// connection; HTTP/2: resets the stream on a connection it keeps) is
// noticed, and the service's answer dropped.
TEST(LoopbackServer, RelayedStreamsEndBrokenAndNoticeTheAgentLeavingOverBothProtocols) {
  fakes::FakeModelService service;
  test_support::EnvOverride base("QUORREL_API_BASE_URL", service.base_url());
  RunningServer s;
  const std::string body = R"({"model":"m","input":[]})";
  auto cut = fakes::FakeModelService::sse({{"response.created", {{"type", "response.created"}}}});
  cut.cut_after_pieces = true;
  {
    service.script("/v1/responses", {cut});
    auto broken = fetch(s.url("/v1/responses"), CURL_HTTP_VERSION_1_1, "POST",
                        {"x-api-key: tok", "content-type: application/json"}, body);
    EXPECT_NE(broken.code, CURLE_OK);
    EXPECT_EQ(broken.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(broken.body, cut.pieces[0].bytes);
  }
  {
    // curl 7.88 drops the bytes of a stream whose reset arrives in the same
    // read, so the frames are read by hand: the bytes, then the reset.
    service.script("/v1/responses", {cut});
    H2Agent agent(s.server->port());
    ASSERT_TRUE(agent.post("/v1/responses", {{"x-api-key", "tok"}, {"content-type", "application/json"}}, body));
    auto end = agent.read_to_stream_end();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->reset);
    EXPECT_EQ(end->body, cut.pieces[0].bytes);
  }

  auto held = fakes::FakeModelService::sse(
      {{"response.created", {{"type", "response.created"}}}, {"response.completed", {{"type", "response.completed"}}}});
  held.pieces[1].after_gate = "never";
  service.script("/v1/responses", {held});
  {
    // HTTP/1.1: the agent closes at its first bytes.
    CURL* c = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, "x-api-key: tok");
    curl_easy_setopt(c, CURLOPT_URL, s.url("/v1/responses").c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; });
    EXPECT_EQ(curl_easy_perform(c), CURLE_WRITE_ERROR);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    EXPECT_TRUE(service.wait_for_client_gone(1, std::chrono::seconds(20)));
  }
  {
    H2Agent agent(s.server->port());
    ASSERT_TRUE(agent.post("/v1/responses", {{"x-api-key", "tok"}}, body));
    ASSERT_TRUE(agent.read_until_body());
    ASSERT_TRUE(agent.reset_stream());
    EXPECT_TRUE(service.wait_for_client_gone(2, std::chrono::seconds(20)));
  }
}

// Echoes a POST body (with its length in "x-length") and leaves everything
// else to the real route table.
LocalServer::Dispatch echo_dispatch() {
  return [](http::Request& request, const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
    if (request.method != "POST") co_return co_await dispatch_with_connection(request, ctx);
    auto body = co_await http::read_body(request, 1 << 20);
    http::Response r;
    if (!body) {
      r.status = body.error().status;
      co_return r;
    }
    r.header("x-length", std::to_string(body->size()));
    r.body = std::move(*body);
    co_return r;
  };
}

struct RawReply {
  std::string head;
  std::string body;
};

// One answer off a kept-alive connection (a head and a Content-Length body);
// `pending` holds bytes read past it.
std::optional<RawReply> read_reply(int fd, std::string& pending) {
  char buf[16384];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end = 0;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawReply reply{pending.substr(0, end + 4), {}};
  std::string lower = platform::text::to_ascii_lower(reply.head);
  auto at = lower.find("content-length: ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t length = std::stoul(lower.substr(at + 16));
  while (pending.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return reply;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Many requests on one kept-alive connection share its buffers: bodies of
// every size (beyond one 64 KiB chunk, then small again, so stale bytes of a
// longer body would show), answers in between, and the header limit still
// holds for a late request on the same connection.
TEST(LoopbackServer, KeepAliveConnectionReusesBuffersAndKeepsTheHeaderLimit) {
  ServerLimits limits;
  limits.header_limit = 4096;
  RunningServer s(minimal_context(), limits, echo_dispatch());
  int fd = connect_raw(s.server->port());
  ASSERT_GE(fd, 0);
  std::string pending;
  const std::size_t sizes[] = {0, 1, 70000, 5, 65536, 3, 200000, 17};
  for (int round = 0; round < 40; ++round) {
    const std::size_t size = sizes[round % std::size(sizes)];
    std::string body(size, static_cast<char>('a' + round % 26));
    if (!body.empty()) body.back() = '#';
    ASSERT_TRUE(send_all(fd, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body));
    auto echo = read_reply(fd, pending);
    ASSERT_TRUE(echo) << "round " << round;
    EXPECT_TRUE(echo->head.starts_with("HTTP/1.1 200 OK\r\n")) << echo->head;
    EXPECT_TRUE(has_header(echo->head, "x-length: " + std::to_string(size))) << echo->head;
    EXPECT_EQ(echo->body, body) << "round " << round;
    // A request without a body, sent together with the next one's head.
    ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n\r\n"));
    auto health = read_reply(fd, pending);
    ASSERT_TRUE(health) << "round " << round;
    EXPECT_EQ(health->body, R"({"status":"ok","service":"quorrel-local"})");
    EXPECT_TRUE(has_header(health->head, "content-type: application/json")) << health->head;
    EXPECT_EQ(platform::text::to_ascii_lower(health->head).find("connection: close"), std::string::npos);
  }
  // An unknown route is still reported and answered on the same connection.
  ASSERT_TRUE(send_all(fd, "GET /no-such-route HTTP/1.1\r\n\r\n"));
  auto missing = read_reply(fd, pending);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->head.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing->head;
  EXPECT_EQ(missing->body, "Not Found");

  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n"));
  std::string rest = pending;
  EXPECT_TRUE(read_until_closed(fd, rest));
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 431 ")) << rest.substr(0, 200);
  ::close(fd);
}

// A chunked request body's trailers, and its chunk framing, count against
// the header limit as an HTTP/2 request's trailers do: a few are read past
// (the body reaches the route whole), and a client that sends them without
// end is answered 431 with the bound named, and its connection closed.
TEST(LoopbackServer, ARequestsTrailersAndChunkFramingAreBoundedByTheHeaderLimit) {
  ServerLimits limits;
  limits.header_limit = 4096;
  RunningServer s(minimal_context(), limits, echo_dispatch());
  const std::string head = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string refusal = "request chunk framing or trailers above 69632 bytes";
  struct Case {
    const char* name;
    std::string start;                             // after the head
    std::function<std::string(std::size_t)> more;  // sent after it until the server closes; none: nothing
    std::string end;                               // sent last when there is no `more`
    bool refused;
  };
  const std::string pad(200, 't');
  const Case cases[] = {
      {"a few trailers", "5\r\nhello\r\n0\r\n", nullptr, "X-One: 1\r\nX-Two: " + pad + "\r\n\r\n", false},
      {"trailers without end", "5\r\nhello\r\n0\r\n",
       [&](std::size_t i) { return "X-T" + std::to_string(i) + ": " + pad + "\r\n"; }, "", true},
      {"a chunk extension without end", "5;", [&](std::size_t) { return pad; }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head + c.start));
    std::thread writer;
    if (c.more) {
      writer = std::thread([fd, &c] {
        // Until the server closes; 64 MiB is far past any bound it could have.
        for (std::size_t i = 0, sent = 0; sent < (64u << 20); ++i) {
          const std::string line = c.more(i);
          if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) return;
          sent += line.size();
        }
      });
    } else {
      ASSERT_TRUE(send_all(fd, c.end));
    }
    std::string pending;
    if (c.refused) {
      std::string answer;
      EXPECT_TRUE(read_until_closed(fd, answer));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
      EXPECT_TRUE(answer.ends_with(refusal)) << answer.substr(0, 400);
    } else {
      auto echo = read_reply(fd, pending);
      ASSERT_TRUE(echo);
      EXPECT_TRUE(echo->head.starts_with("HTTP/1.1 200 OK\r\n")) << echo->head;
      EXPECT_EQ(echo->body, "hello");
      // The connection serves its next request.
      ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n\r\n"));
      auto health = read_reply(fd, pending);
      ASSERT_TRUE(health);
      EXPECT_EQ(health->body, R"({"status":"ok","service":"quorrel-local"})");
    }
    ::shutdown(fd, SHUT_RDWR);
    if (writer.joinable()) writer.join();
    ::close(fd);
  }
}

// Answers are written in-line as far as the socket takes them, and the rest
// afterwards. An answer far larger than the socket can hold (the client reads
// through a small receive buffer) arrives whole and in order over both
// protocols, with a small answer behind it on the same connection.
std::string big_body() {
  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return body;
}

LocalServer::Dispatch big_dispatch(const std::string& big) {
  return [&big](http::Request& request, const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
    if (request.path() != "/big") co_return co_await dispatch_with_connection(request, ctx);
    http::Response r;
    r.body = big;
    co_return r;
  };
}

TEST(LoopbackServer, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  const std::string big = big_body();
  RunningServer s(minimal_context(), {}, big_dispatch(big));
  const std::string health = R"({"status":"ok","service":"quorrel-local"})";
  {
    // Both requests in one send: the second answer waits for the whole first one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string pending;
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(send_all(fd, "GET /big HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n"));
      auto first = read_reply(fd, pending);
      ASSERT_TRUE(first) << "round " << round;
      EXPECT_TRUE(first->head.starts_with("HTTP/1.1 200 OK\r\n")) << first->head;
      EXPECT_TRUE(first->body == big) << "round " << round << ": " << first->body.size() << " bytes";
      auto second = read_reply(fd, pending);
      ASSERT_TRUE(second) << "round " << round;
      EXPECT_EQ(second->body, health);
    }
    EXPECT_TRUE(pending.empty());
    ::close(fd);
  }
  // HTTP/2 (curl 7.88 cannot reuse a prior-knowledge connection, so each
  // answer has its own); a small socket receive buffer keeps the server's
  // socket full. Not curl's read buffer: with one of 1 KiB, curl 7.88 can
  // leave the last kilobytes of an answer it has already read undelivered
  // and wait on a socket that has nothing more to give.
  auto small_receive_buffer = [](void*, curl_socket_t fd, curlsocktype) -> int {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return CURL_SOCKOPT_OK;
  };
  for (const auto& [path, expected] : {std::pair{"/big", &big}, std::pair{"/health", &health}}) {
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, s.url(path).c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, +small_receive_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << path;
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    EXPECT_EQ(version, CURL_HTTP_VERSION_2_0) << path;
    EXPECT_TRUE(body == *expected) << path << ": " << body.size() << " bytes";
    curl_easy_cleanup(c);
  }
}

// A connection's parser is remade in place for each request: a body source
// a route kept past its own request cannot read the next request's body.
TEST(LoopbackServer, AKeptBodySourceCannotReadTheNextRequest) {
  auto kept = std::make_shared<std::shared_ptr<http::BodySource>>();
  LocalServer::Dispatch dispatch = [kept](http::Request& request,
                                          const LocalServerContext&) -> asio::awaitable<http::Response> {
    http::Response r;
    if (request.path() == "/keep") {
      *kept = request.body;
      co_return r;
    }
    auto stale = co_await (*kept)->next_chunk();
    r.body = stale ? "read " + *stale : "refused";
    auto own = co_await http::read_body(request, 1024);
    r.header("x-own", own ? *own : "failed");
    co_return r;
  };
  RunningServer s(minimal_context(), {}, dispatch);
  auto exchange = [&] {
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(send_all(fd, "GET /keep HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(read_reply(fd, pending));
    ASSERT_TRUE(send_all(fd, "POST /next HTTP/1.1\r\nContent-Length: 6\r\n\r\nsecret"));
    auto next = read_reply(fd, pending);
    ::close(fd);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "refused");
    EXPECT_TRUE(has_header(next->head, "x-own: secret")) << next->head;
  };
  exchange();
  // The kept source holds its connection, whose socket must be gone before
  // the server's runtime is.
  kept->reset();
}

// A request body framed by a coding other than a final "chunked" cannot be
// measured: the request is answered 400 and the connection closes, so the
// body is never read as a request of its own. A final "chunked" still works.
TEST(LoopbackServer, ATransferCodingOtherThanAFinalChunkedIsRefusedAndCloses) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  LocalServer::Dispatch dispatch = [seen, mu](http::Request& request,
                                              const LocalServerContext&) -> asio::awaitable<http::Response> {
    {
      std::lock_guard lock(*mu);
      seen->emplace_back(request.path());
    }
    auto body = co_await http::read_body(request, 1024);
    http::Response r;
    r.body = body ? *body : "unread";
    co_return r;
  };
  RunningServer s(minimal_context(), {}, dispatch);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
    bool served;
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", smuggled, false},
      {"chunked_then_gzip", "chunked, gzip", smuggled, false},
      {"identity", "identity", smuggled, false},
      {"final_chunked", "gzip, chunked", "4\r\nabcd\r\n0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(*mu);
      seen->clear();
    }
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /framed HTTP/1.1\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + c.body));
    if (c.served) {
      std::string pending;
      auto reply = read_reply(fd, pending);
      ::close(fd);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 ")) << reply->head;
      EXPECT_EQ(reply->body, "abcd");
      continue;
    }
    std::string all;
    EXPECT_TRUE(read_until_closed(fd, all));
    ::close(fd);
    EXPECT_EQ(all, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    std::lock_guard lock(*mu);
    EXPECT_TRUE(seen->empty()) << seen->front();
  }
}

// n bytes of a fixed pattern that `seed` shifts, so that bodies differ.
std::string filler(std::size_t n, int seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
  return out;
}

// A POST of `body` with its declared length.
std::string post(std::string_view path, const std::string& body) {
  return fmt::format("POST {} HTTP/1.1\r\ncontent-length: {}\r\n\r\n", path, body.size()) + body;
}

// A body of declared length read into the route's own memory (append_to),
// alone or with next_chunk after it: every byte arrives in order, what came
// in with the head included, and a request sent right behind it on the same
// connection is left whole for its own turn. A body cut short fails the read.
TEST(LoopbackServer, DeclaredLengthBodiesReadIntoTheRoutesMemoryLeaveTheNextRequestAlone) {
  LocalServer::Dispatch dispatch = [](http::Request& request,
                                      const LocalServerContext&) -> asio::awaitable<http::Response> {
    http::Response r;
    std::string body;
    body.reserve(1000);  // the first reads stay within this much
    for (;;) {
      if (request.path() == "/mixed" && body.size() >= 5000) {
        auto chunk = co_await request.body->next_chunk();
        if (!chunk) {
          r.status = 400;
          r.body = "error: " + chunk.error();
          co_return r;
        }
        if (chunk->empty()) break;
        body += *chunk;
        continue;
      }
      auto got = co_await request.body->append_to(body, 70000);
      if (!got) {
        r.status = 400;
        r.body = "error: " + got.error();
        co_return r;
      }
      if (*got == 0) break;
    }
    r.body = std::move(body);
    co_return r;
  };
  RunningServer s(minimal_context(), {}, dispatch);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> requests;  // path, body; all sent in one write
  } cases[] = {
      {"one body larger than a read", {{"/append", filler(300'000, 1)}}},
      {"a small request right behind a large body", {{"/append", filler(300'000, 2)}, {"/append", "abc"}}},
      {"next_chunk after append_to", {{"/mixed", filler(200'000, 3)}, {"/mixed", filler(7000, 4)}}},
      {"an empty body, then one", {{"/append", ""}, {"/append", filler(10, 5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    std::string all;
    for (const auto& [path, body] : c.requests) all += post(path, body);
    ASSERT_TRUE(send_all(fd, all));
    std::string pending;
    for (const auto& [path, body] : c.requests) {
      auto reply = read_reply(fd, pending);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 ")) << reply->head;
      EXPECT_TRUE(reply->body == body) << path << ": " << reply->body.size() << " of " << body.size() << " bytes";
    }
    ::close(fd);
  }

  int fd = connect_raw(s.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /append HTTP/1.1\r\ncontent-length: 100\r\n\r\n0123456789"));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  EXPECT_TRUE(read_until_closed(fd, reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  EXPECT_TRUE(reply.ends_with("error: partial message")) << reply;
  ::close(fd);
}

// A body's size and FNV-1a hash.
std::string fingerprint(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{} bytes, {:016x}", bytes.size(), h);
}

// Large declared-length bodies read into memory the route reserved, as the
// relay reserves a body's declared length: whether the reservation is exact,
// roomier than the body, or too small so that the buffer moves while the body
// arrives, every byte arrives in order, and the next request on the
// connection is read whole.
TEST(LoopbackServer, LargeBodiesReadIntoReservedMemoryArriveWhole) {
  LocalServer::Dispatch dispatch = [](http::Request& request,
                                      const LocalServerContext&) -> asio::awaitable<http::Response> {
    std::size_t length = 0;
    const std::string declared(request.headers.get("content-length").value_or("0"));
    std::from_chars(declared.data(), declared.data() + declared.size(), length);
    std::string body;
    if (request.path() == "/exact") body.reserve(length);
    if (request.path() == "/roomy") body.reserve(length + 3 * 1024 * 1024);
    if (request.path() == "/moving") body.reserve(length / 3);
    http::Response r;
    for (;;) {
      auto got = co_await request.body->append_to(body, length + 1);
      if (!got) {
        r.status = 400;
        r.body = "error: " + got.error();
        co_return r;
      }
      if (*got == 0) break;
    }
    // The answer names the bytes instead of echoing them: a large echo would
    // wait for a client that is still sending the next request.
    r.body = fingerprint(body);
    co_return r;
  };
  RunningServer s(minimal_context(), {}, dispatch);
  constexpr std::size_t kLarge = 5 * 1024 * 1024 + 4097;  // not a whole number of pages
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> requests;  // path, body; all sent in one write
  } cases[] = {
      {"reserved to its length", {{"/exact", filler(kLarge, 1)}}},
      {"reserved past its end", {{"/roomy", filler(kLarge, 2)}}},
      {"a buffer that moves under the reads", {{"/moving", filler(kLarge, 3)}}},
      {"two large bodies on one connection", {{"/exact", filler(kLarge, 4)}, {"/exact", filler(kLarge - 1, 5)}}},
      {"a small request right behind a large body", {{"/exact", filler(kLarge, 6)}, {"/exact", "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    std::string all;
    for (const auto& [path, body] : c.requests) {
      all += post(path, body);
    }
    ASSERT_TRUE(send_all(fd, all));
    std::string pending;
    for (const auto& [path, body] : c.requests) {
      auto reply = read_reply(fd, pending);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 ")) << reply->head;
      EXPECT_EQ(reply->body, fingerprint(body)) << path;
    }
    ::close(fd);
  }
}

// A request that asks to close gets "Connection: close" and the close.
TEST(LoopbackServer, ClosingRequestIsAnsweredThenClosed) {
  RunningServer s;
  int fd = connect_raw(s.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string all;
  EXPECT_TRUE(read_until_closed(fd, all));
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_TRUE(has_header(all, "connection: close")) << all;
  EXPECT_TRUE(all.ends_with(R"({"status":"ok","service":"quorrel-local"})")) << all;
  ::close(fd);
}

// A 426 names the protocol to switch to in Upgrade, itself a header of this
// connection only, so HTTP/1.1 lists it in Connection ("close" beside it when
// the connection ends). HTTP/2 has no such headers: none of them is sent.
TEST(LoopbackServer, A426ListsItsUpgradeHeaderInConnectionOverHttp1Only) {
  RunningServer s(minimal_context(), {},
                  [](http::Request&, const LocalServerContext&) -> asio::awaitable<http::Response> {
                    http::Response r;
                    r.status = 426;
                    r.header("upgrade", "websocket");
                    r.header("keep-alive", "timeout=5");
                    r.body = "use HTTP";
                    co_return r;
                  });
  const struct {
    const char* name;
    long protocol;
    std::vector<std::string> request_headers;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"http1.1, kept open",
       CURL_HTTP_VERSION_1_1,
       {},
       {"upgrade: websocket", "connection: upgrade"},
       {"keep-alive: timeout=5", "connection: close"}},
      {"http1.1, closing",
       CURL_HTTP_VERSION_1_1,
       {"Connection: close"},
       {"upgrade: websocket", "connection: upgrade, close"},
       {"keep-alive: timeout=5"}},
      {"h2",
       CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE,
       {},
       {},
       {"upgrade: websocket", "connection: upgrade", "keep-alive: timeout=5"}},
  };
  for (const auto& c : cases) {
    auto r = fetch(s.url("/v1/responses"), c.protocol, "GET", c.request_headers);
    ASSERT_EQ(r.code, CURLE_OK) << c.name << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 426) << c.name;
    EXPECT_EQ(r.body, "use HTTP") << c.name;
    for (const auto& h : c.present) EXPECT_TRUE(has_header(r.headers, h)) << c.name << ": " << h << "\n" << r.headers;
    for (const auto& h : c.absent) EXPECT_FALSE(has_header(r.headers, h)) << c.name << ": " << h << "\n" << r.headers;
    if (c.protocol != CURL_HTTP_VERSION_1_1) {
      EXPECT_EQ(platform::text::to_ascii_lower(r.headers).find("\r\nconnection:"), std::string::npos) << r.headers;
      EXPECT_EQ(platform::text::to_ascii_lower(r.headers).find("\r\nupgrade:"), std::string::npos) << r.headers;
    }
  }
}

// The time limits count on the async toolkit's clock, which these tests move
// by hand: a server made under the override sleeps on it.
struct ManualClockServer {
  static ServerLimits limits() {
    ServerLimits l;
    l.idle_timeout = std::chrono::seconds(30);
    l.write_timeout = std::chrono::seconds(10);
    return l;
  }
  explicit ManualClockServer(LocalServer::Dispatch dispatch = {})
      : s(minimal_context(), limits(), std::move(dispatch)) {}
  platform::async::ManualClock clock;
  platform::async::ClockOverride use{clock};
  RunningServer s;
};

// The idle limit times waiting for a request, not a route at work: a route
// that takes several idle limits still answers, over both protocols.
TEST(LoopbackServer, IdleLimitSparesARouteAtWork) {
  const auto idle = ManualClockServer::limits().idle_timeout;
  const auto work = 3 * idle;
  std::atomic<int> started{0};
  ManualClockServer m([&](http::Request& request, const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
    if (request.path() != "/slow") co_return co_await dispatch_with_connection(request, ctx);
    const auto until = platform::async::now() + work;
    ++started;
    co_await platform::async::sleep_until(until);
    http::Response r;
    r.body = "slow";
    co_return r;
  });
  int round = 0;
  for (const auto& p : kProtocols) {
    auto pending = std::async(std::launch::async, [&] { return fetch(m.s.url("/slow"), p.option); });
    ++round;
    ASSERT_TRUE(test_support::eventually([&] { return started.load() == round; })) << p.name;
    // What the connection starts beside the route (its next read, its
    // watch) starts at the present time too.
    m.s.sync_with_loop();
    // One idle limit at a time, each step seen through by the server before
    // the next: a read re-armed by frames the client sent late is past its
    // limit a step later.
    for (int step = 0; step < 3; ++step) {
      m.clock.advance(idle);
      m.s.sync_with_loop();
    }
    auto r = pending.get();
    ASSERT_EQ(r.code, CURLE_OK) << p.name << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200) << p.name;
    EXPECT_EQ(r.body, "slow") << p.name;
  }
}

bool still_open(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A connection that sends nothing more while the server waits for its next
// request is closed, unanswered, once the clock passes the idle limit, and not
// before: the limits of a request under way (here shorter) count only from
// its first byte.
TEST(LoopbackServer, IdleLimitClosesAConnectionThatStopsSending) {
  ManualClockServer m;
  const auto idle = ManualClockServer::limits().idle_timeout;
  ASSERT_GT(idle, ManualClockServer::limits().byte_timeout);
  const struct {
    const char* name;
    std::string after_answer;
  } cases[] = {
      {"kept alive after an answer", ""},
  };
  for (const auto& c : cases) {
    int fd = connect_raw(m.s.server->port());
    ASSERT_GE(fd, 0) << c.name;
    // One send, so the server holds what follows the request by the time it
    // answers.
    ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n\r\n" + c.after_answer)) << c.name;
    std::string pending;
    ASSERT_TRUE(read_reply(fd, pending)) << c.name;
    // The answer is written in the same turn of the event loop that starts
    // the wait for the next request: once that turn is over, the wait has
    // begun at the clock's present time.
    m.s.sync_with_loop();

    m.clock.advance(idle - std::chrono::milliseconds(1));
    // A watch the clock woke has gone back to sleep rather than close.
    ASSERT_TRUE(m.clock.wait_for_sleepers(1)) << c.name;
    EXPECT_TRUE(still_open(fd)) << c.name << ": closed before the idle limit";

    m.clock.advance(std::chrono::milliseconds(1));
    std::string rest = pending;
    EXPECT_TRUE(read_until_closed(fd, rest)) << c.name << ": still open past the idle limit";
    EXPECT_EQ(rest, "") << c.name;
    ::close(fd);
  }
}

// An HTTP/2 connection with no request under way is closed once the clock
// passes the idle limit, and not before.
TEST(LoopbackServer, IdleLimitClosesAnHttp2ConnectionWithNoRequest) {
  ManualClockServer m;
  const auto idle = ManualClockServer::limits().idle_timeout;
  int fd = connect_raw(m.s.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  // Up to the server's acknowledgement of our settings, which it writes
  // after starting its first wait for frames; then the rest of that write.
  for (;;) {
    char head[9];
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 9);
    const std::size_t length = (static_cast<unsigned char>(head[0]) << 16) |
                               (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
    std::string payload(length, '\0');
    if (length > 0) {
      ASSERT_EQ(::recv(fd, payload.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
    }
    if (head[3] == 0x4 && (head[4] & 0x1)) break;
  }
  char more[256];
  while (::recv(fd, more, sizeof more, MSG_DONTWAIT) > 0) {
  }
  m.s.sync_with_loop();

  m.clock.advance(idle - std::chrono::milliseconds(1));
  ASSERT_TRUE(m.clock.wait_for_sleepers(1));
  EXPECT_TRUE(still_open(fd)) << "closed before the idle limit";

  m.clock.advance(std::chrono::milliseconds(1));
  std::string rest;
  EXPECT_TRUE(read_until_closed(fd, rest)) << "still open past the idle limit";
  ::close(fd);
}

// An HTTP/2 request body that does not come fails the route's read once the
// clock passes the byte limit, and the stream is answered 408 whatever the
// route made of it; one that comes just before it is read.
TEST(LoopbackServer, Http2BodyReadWaitsUpToTheByteLimit) {
  std::atomic<int> reading{0};
  ManualClockServer m([&](http::Request& request, const LocalServerContext&) -> asio::awaitable<http::Response> {
    ++reading;
    auto body = co_await http::read_body(request, 1 << 20);
    http::Response r;
    r.status = body ? 200 : body.error().status;
    r.body = body ? "read " + *body : body.error().message;
    co_return r;
  });
  const auto limit = ManualClockServer::limits().byte_timeout;
  const struct {
    const char* name;
    std::chrono::milliseconds wait;
    std::optional<std::string> rest;
    std::string status;
    std::string answer;
  } cases[] = {
      {"comes just before the limit", std::chrono::milliseconds(limit) - std::chrono::milliseconds(1), "rest", "200",
       "read rest"},
      {"does not come", limit, std::nullopt, "408", ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    H2Agent agent(m.s.server->port());
    // The head and no body yet: nothing wakes the route's read but the clock.
    ASSERT_TRUE(agent.post("/upload", {}, "", false)) << c.name;
    ++round;
    ASSERT_TRUE(test_support::eventually([&] { return reading.load() == round; })) << c.name;
    // The route began its wait in the turn that started it.
    m.s.sync_with_loop();
    m.clock.advance(c.wait);
    if (c.rest) {
      ASSERT_TRUE(agent.finish_body(*c.rest)) << c.name;
    }
    auto end = agent.read_to_stream_end();
    ASSERT_TRUE(end) << c.name;
    EXPECT_FALSE(end->reset) << c.name;
    EXPECT_EQ(end->status, c.status) << c.name;
    EXPECT_EQ(end->body, c.answer) << c.name;
  }
}

// A route that reads its body a chunk at a time and counts what came; the
// answer it would give is never seen when the body stops coming.
struct CountingRoute {
  std::atomic<std::size_t> received{0};
  std::atomic<int> dispatched{0};
  LocalServer::Dispatch dispatch() {
    return [this](http::Request& request, const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
      if (request.method != "POST") co_return co_await dispatch_with_connection(request, ctx);
      ++dispatched;
      http::Response r;
      for (;;) {
        auto chunk = co_await request.body->next_chunk();
        if (!chunk) {
          r.status = 400;
          r.body = "the route's own answer: " + chunk.error();
          co_return r;
        }
        if (chunk->empty()) break;
        received += chunk->size();
      }
      r.body = "read " + std::to_string(received.load());
      co_return r;
    };
  }
};

// From a request's first byte, each further byte of its head and body must
// come within the byte limit, and the whole request within the request limit;
// else it is answered 408 and the connection closed, just then and not
// before. A client sending a byte now and then holds the connection no longer.
TEST(LoopbackServer, AStalledRequestIsAnswered408AndClosed) {
  CountingRoute route;
  ManualClockServer m(route.dispatch());
  const auto byte = ManualClockServer::limits().byte_timeout;
  const auto whole = ManualClockServer::limits().request_timeout;
  const std::string kTimeout = "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  const std::string post_head = "POST /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
  const struct {
    const char* name;
    std::string first_send;
    // Bytes then sent one at a time, each just before the byte limit.
    int trickled = 0;
    // The route has read this much of the body when it stalls (none: the
    // head stalls, and no route sees the request).
    std::optional<std::size_t> body_read;
    // From the last byte to the limit that ends the request.
    std::chrono::milliseconds stall;
  } cases[] = {
      {"the head stops mid-way", "GET /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\nHo", 0, std::nullopt, byte},
      {"the body stops after two bytes", post_head + "ab", 0, 2, byte},
      // Six bytes 9 s apart: 54 s gone, the whole request's end 6 s on.
      {"the body trickles in past the whole limit", post_head + "ab", 6, 8,
       whole - 6 * (byte - std::chrono::seconds(1))},
  };
  for (const auto& c : cases) {
    route.received = 0;
    const int dispatched_before = route.dispatched.load();
    int fd = connect_raw(m.s.server->port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.first_send)) << c.name;
    std::string pending;
    // Each step ends once the server has taken in what was sent and waits
    // for the next byte again (the route's count, else the answer written in
    // the same turn that starts that wait), and that turn is over.
    if (c.body_read) {
      ASSERT_TRUE(test_support::eventually([&] { return route.received.load() == 2; })) << c.name;
    } else {
      ASSERT_TRUE(read_reply(fd, pending)) << c.name;
    }
    m.s.sync_with_loop();
    for (int i = 0; i < c.trickled; ++i) {
      m.clock.advance(byte - std::chrono::seconds(1));
      ASSERT_TRUE(m.clock.wait_for_sleepers(1)) << c.name;
      ASSERT_TRUE(still_open(fd)) << c.name << ": closed after " << i << " bytes";
      ASSERT_TRUE(send_all(fd, "x")) << c.name;
      ASSERT_TRUE(test_support::eventually([&] { return route.received.load() == 3u + i; })) << c.name;
      m.s.sync_with_loop();
    }
    m.clock.advance(c.stall - std::chrono::milliseconds(1));
    ASSERT_TRUE(m.clock.wait_for_sleepers(1)) << c.name;
    EXPECT_TRUE(still_open(fd)) << c.name << ": closed before the limit";

    m.clock.advance(std::chrono::milliseconds(1));
    std::string rest = pending;
    EXPECT_TRUE(read_until_closed(fd, rest)) << c.name << ": still open past the limit";
    EXPECT_EQ(rest, kTimeout) << c.name;
    if (c.body_read) {
      EXPECT_EQ(route.received.load(), *c.body_read) << c.name;
      EXPECT_EQ(route.dispatched.load(), dispatched_before + 1) << c.name;
    } else {
      EXPECT_EQ(route.dispatched.load(), dispatched_before) << c.name;
    }
    ::close(fd);
  }
}

// The same over HTTP/2, for a head that stops after its first frame: that
// stream is answered 408 and ended, no route sees it, and the connection,
// whose header block can no longer end, is closed after the answer.
TEST(LoopbackServer, AStalledHttp2HeadIsAnswered408) {
  CountingRoute route;
  ManualClockServer m(route.dispatch());
  const auto byte = ManualClockServer::limits().byte_timeout;
  H2Agent agent(m.s.server->port());
  ASSERT_TRUE(agent.post("/upload", {}, "", /*ended=*/false, /*whole_head=*/false));
  ASSERT_TRUE(agent.read_settings_ack(/*ack_theirs=*/false));
  m.s.sync_with_loop();
  m.clock.advance(byte - std::chrono::milliseconds(1));
  ASSERT_TRUE(m.clock.wait_for_sleepers(1));
  m.s.sync_with_loop();
  m.clock.advance(std::chrono::milliseconds(1));
  auto end = agent.read_to_stream_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, "408");
  EXPECT_EQ(end->body, "");
  EXPECT_TRUE(agent.connection_ends());
  EXPECT_EQ(route.dispatched.load(), 0);
}

// A source that ends with an error before its first byte.
class FailingStream final : public http::ResponseStream {
 public:
  asio::awaitable<std::string> next_chunk() override { co_return std::string(); }
  bool ended_with_error() const override { return true; }
};

// The reset that follows an HTTP/2 answer goes out after the answer's head
// and last frame, also while the connection's output is backed up (here by
// a large answer on another stream that the client does not read yet), when
// the answer waits in the session's queue, where a reset submitted beside
// it drops it. A stalled body's 408 ends its stream, and a reset with no
// error then asks the client to stop sending; an answer whose source fails
// before its first byte is its head, then a reset with an error.
TEST(LoopbackServer, TheResetAfterAnHttp2AnswerFollowsItsLastFrame) {
  const struct {
    const char* name;
    const char* path;
    bool body_ended;
    std::string status;
    // The stream ends with the answer (END_STREAM), then a reset comes;
    // else the reset ends it.
    bool ends_first;
    std::uint32_t reset_code;
  } cases[] = {
      {"a stalled body's 408", "/upload", false, "408", true, NGHTTP2_NO_ERROR},
      {"an answer cut before its first byte", "/cut", true, "200", false, NGHTTP2_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    CountingRoute route;
    auto counting = route.dispatch();
    // Far more than the two sockets' buffers hold.
    const std::string big(32 << 20, 'b');
    std::atomic<bool> big_answered{false};
    std::atomic<int> cut_waiting{0};
    const auto cut_wait = std::chrono::seconds(1);
    ManualClockServer m([&](http::Request& request, const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
      http::Response r;
      if (request.path() == "/big") {
        r.body = big;
        big_answered = true;
        co_return r;
      }
      if (request.path() == "/cut") {
        const auto until = platform::async::now() + cut_wait;
        ++cut_waiting;
        co_await platform::async::sleep_until(until);
        r.stream = std::make_shared<FailingStream>();
        co_return r;
      }
      co_return co_await counting(request, ctx);
    });
    H2Agent agent(m.s.server->port());
    ASSERT_TRUE(agent.post(c.path, {}, "", c.body_ended, /*whole_head=*/true, /*initial_window=*/0x7fffffff)) << c.name;
    ASSERT_TRUE(test_support::eventually([&] { return route.dispatched.load() + cut_waiting.load() == 1; })) << c.name;
    ASSERT_TRUE(agent.open_window(0, 0x7fffffff - 65535)) << c.name;
    ASSERT_TRUE(agent.get(3, "/big")) << c.name;
    ASSERT_TRUE(test_support::eventually([&] { return big_answered.load(); })) << c.name;
    // The large answer written as far as the socket takes it and the rest
    // handed to the writer; the route's wait begun in the turn that started it.
    m.s.sync_with_loop();
    m.s.sync_with_loop();
    m.clock.advance(c.body_ended ? cut_wait : ManualClockServer::limits().byte_timeout);
    auto end = agent.read_to_stream_end();
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->status, c.status) << c.name;
    EXPECT_EQ(end->body, "") << c.name;
    EXPECT_EQ(end->reset, !c.ends_first) << c.name;
    if (c.ends_first && !end->reset) {
      EXPECT_EQ(agent.read_reset(), std::optional<std::uint32_t>(c.reset_code)) << c.name << ": no reset after it";
    } else if (end->reset) {
      EXPECT_EQ(end->reset_code, c.reset_code) << c.name;
    }
  }
}

// What a route sees of the runtime under it. Routes hand heavy work to "the
// runtime I run on" and fall back to doing it in-line when there is none, so
// the server's runtime must be a real one with a blocking pool, and a route
// must still reach the application's shared runtime.
bool on_server_runtime() {
  auto here = platform::async::Handle::try_current();
  return here && *here == app_lib::server_runtime();
}

// The first route call of a test leaves a task running, which tells where it ran.
struct DetachedProbe {
  std::promise<bool> ran;
  std::atomic<bool> spawned{false};
};

DetachedProbe& detached_probe() {
  static DetachedProbe probe;
  return probe;
}

asio::awaitable<void> note_detached() {
  detached_probe().ran.set_value(on_server_runtime());
  co_return;
}

asio::awaitable<http::Response> runtime_probe(http::Request&, const LocalServerContext&) {
  http::Response answer;
  auto here = platform::async::Handle::try_current();
  if (!here) {
    answer.body = "none";
    co_return answer;
  }
  auto own_job = here->spawn_blocking([] { return on_server_runtime(); });
  auto own = co_await own_job.join();
  auto shared_job = app_lib::async_runtime().spawn_blocking([] { return !on_server_runtime(); });
  auto shared = co_await shared_job.join();
  if (!detached_probe().spawned.exchange(true)) here->spawn(note_detached());
  answer.body = std::string("route=") + (on_server_runtime() ? "true" : "false") +
                " own_pool=" + (own && *own ? "true" : "false") +
                " shared_pool=" + (shared && *shared ? "true" : "false");
  co_return answer;
}

TEST(LoopbackServer, RoutesOnTheServerRuntimeKeepARuntimeOfTheirOwn) {
  ASSERT_FALSE(app_lib::server_runtime() == app_lib::async_runtime());
  // Whatever an earlier run of this test in the program left.
  detached_probe().ran = std::promise<bool>();
  detached_probe().spawned = false;
  auto bound = bind_addr(app_lib::server_runtime().executor(), "127.0.0.1:0");
  ASSERT_TRUE(bound);
  auto server = LocalServer::serve(std::move(*bound), minimal_context(), {}, &runtime_probe);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/probe";
  for (const auto& p : kProtocols) {
    auto r = fetch(url, p.option);
    ASSERT_EQ(r.code, CURLE_OK) << p.name << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, "route=true own_pool=true shared_pool=true") << p.name;
  }
  // A task a route leaves running (a relay, a mint, a watch) runs on it too.
  EXPECT_TRUE(detached_probe().ran.get_future().get());
  server->shutdown(std::chrono::milliseconds(1000));
}

// A site whose name was pointed at 127.0.0.1 names itself as the host: no
// route sees it, over either protocol (HTTP/2 carries it as :authority).
TEST(LoopbackServer, OnlyOurOwnHostNamesReachARoute) {
  std::atomic<int> dispatched{0};
  RunningServer s(minimal_context(), {}, [&](http::Request& r, const LocalServerContext& c) {
    ++dispatched;
    return dispatch_with_connection(r, c);
  });
  const std::string port = std::to_string(s.server->port());
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},
      {"LocalHost:" + port, 200}, {"evil.example:" + port, 421},
      {"evil.example:1337", 421}, {"127.0.0.1", 421},
      {"127.0.0.1:1", 421},       {"localhost.evil.example:" + port, 421},
  };
  for (const auto& p : kProtocols) {
    for (const auto& c : cases) {
      const int before = dispatched;
      auto r = fetch(s.url("/health"), p.option, "GET", {"Host: " + c.host});
      ASSERT_EQ(r.code, CURLE_OK) << p.name << " " << c.host;
      EXPECT_EQ(r.status, static_cast<long>(c.status)) << p.name << " " << c.host;
      EXPECT_EQ(dispatched - before, c.status == 200 ? 1 : 0) << p.name << " " << c.host;
      if (c.status == 421) {
        EXPECT_EQ(r.body, "Misdirected Request");
      }
    }
  }
  // HTTP/1.0 names no host at all: served.
  int fd = connect_raw(s.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.0\r\n\r\n"));
  std::string reply;
  EXPECT_TRUE(read_until_closed(fd, reply));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200") || reply.starts_with("HTTP/1.1 200")) << reply;
  // Two hosts, one of them another site's: refused.
  fd = connect_raw(s.server->port());
  ASSERT_TRUE(send_all(
      fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
  reply.clear();
  EXPECT_TRUE(read_until_closed(fd, reply));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 421")) << reply;
}

// Another account of the machine reaches 127.0.0.1 too: its connection is
// closed before a byte is read, logged and reported once.
TEST(LoopbackServer, AnotherUsersConnectionIsClosedUnanswered) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  reset_refusal_notes_for_tests();
  std::atomic<int> dispatched{0};
  RunningServer s(minimal_context(), {}, [&](http::Request& r, const LocalServerContext& c) {
    ++dispatched;
    return dispatch_with_connection(r, c);
  });
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server->port()) + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    auto seen = test_support::exchange_as_other_user(s.server->port(), request);
    EXPECT_TRUE(seen.connected);
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.answer, "");
  }
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(rec.log_count("WARN [local-server] refused a connection from another user (uid 65534)"), 1u);
  EXPECT_EQ(rec.count("local_server", "other_user_connection_refused"), 1u);
  // Our own user is still served.
  auto ours = fetch(s.url("/health"), CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(ours.status, 200);
  EXPECT_EQ(dispatched, 1);
}

// Each account has its own minute and its own report: one account's
// refusals never hide another's, and the refusals a minute held back are
// counted in that account's next line, or at exit. Whose owner is unknown is
// an account, and its line and report call it no other user.
TEST(LoopbackServer, RefusalsAreLoggedOncePerMinuteAndReportedOncePerAccount) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  platform::async::ManualClock clock;
  platform::async::ClockOverride use(clock);
  reset_refusal_notes_for_tests();
  struct Step {
    std::chrono::seconds after;  // since the step before
    std::optional<uid_t> owner;
    std::string logged;  // what the line says of it; empty: no line
  } steps[] = {
      {std::chrono::seconds(0), 65534, "(uid 65534)"},
      {std::chrono::seconds(1), 1001, "(uid 1001)"},
      {std::chrono::seconds(5), 1001, ""},
      {std::chrono::seconds(53), 1001, ""},
      {std::chrono::seconds(0), std::nullopt, "whose owner could not be told (not_found)"},
      {std::chrono::seconds(0), 65534, ""},
      {std::chrono::seconds(1), 65534, "from another user (uid 65534), and 1 more since its last line"},
      {std::chrono::seconds(1), 1001, "from another user (uid 1001), and 2 more since its last line"},
      {std::chrono::seconds(1), 1001, ""},
      {std::chrono::seconds(1), std::nullopt, ""},
      {std::chrono::seconds(1), std::nullopt, ""},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    clock.advance(step.after);
    refuse_for_tests(step.owner);
    if (!step.logged.empty()) {
      const bool plain = step.logged.starts_with("(");
      expected.push_back("WARN [local-server] refused a connection " +
                         (plain ? "from another user " + step.logged : step.logged));
    }
  }
  // The exit says what the minutes still held, per account.
  log_held_refusals_at_exit();
  expected.push_back(
      "WARN [local-server] refused 2 more connections whose owner could not be told (not_found) since its last line");
  expected.push_back("WARN [local-server] refused 1 more connections from another user (uid 1001) since its last line");
  log_held_refusals_at_exit();  // said once
  std::vector<std::string> lines;
  for (const auto& l : rec.log_lines()) {
    if (l.find("[local-server] refused ") != std::string::npos) lines.push_back(l);
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rec.count("local_server", "other_user_connection_refused"), 2u);
  EXPECT_EQ(rec.count("local_server", "unknown_owner_connection_refused"), 1u);
}

// A streamed answer whose source hands several chunks over at once: they go
// out as one HTTP chunk, the last chunk ends the body, and the kept-alive
// connection answers its next request.
class BatchedStream final : public http::ResponseStream {
 public:
  explicit BatchedStream(std::vector<std::vector<std::string>> batches) : batches_(std::move(batches)) {}
  asio::awaitable<std::string> next_chunk() override {
    std::string joined;
    for (const auto& c : take()) joined += c;
    co_return joined;
  }
  asio::awaitable<std::vector<std::string>> next_chunks() override { co_return take(); }

 private:
  std::vector<std::string> take() {
    if (next_ == batches_.size()) return {std::string()};
    return batches_[next_++];
  }
  std::vector<std::vector<std::string>> batches_;
  std::size_t next_ = 0;
};

LocalServer::Dispatch batched_dispatch() {
  return [](http::Request& request, const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
    if (request.path() != "/batched") co_return co_await dispatch_with_connection(request, ctx);
    http::Response r;
    r.header("content-type", "text/event-stream");
    r.stream = std::make_shared<BatchedStream>(
        std::vector<std::vector<std::string>>{{"data: a\n\n", "data: bc\n\n"}, {std::string(70'000, 'x')}});
    co_return r;
  };
}

TEST(LoopbackServer, ChunksHandedOverTogetherGoOutAsOneHttpChunk) {
  RunningServer s(minimal_context(), {}, batched_dispatch());
  const std::string whole = "data: a\n\ndata: bc\n\n" + std::string(70'000, 'x');
  {
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /batched HTTP/1.1\r\n\r\n"));
    std::string got;
    const std::string tail = "\r\n0\r\n\r\n";
    char buf[16384];
    while (!got.ends_with(tail)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << got.size() << " bytes before the end";
      got.append(buf, static_cast<std::size_t>(n));
    }
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(has_header(got.substr(0, head_end + 2), "transfer-encoding: chunked")) << got.substr(0, head_end);
    EXPECT_EQ(got.substr(head_end + 4), "13\r\ndata: a\n\ndata: bc\n\n\r\n11170\r\n" + std::string(70'000, 'x') + tail);
    std::string pending;
    ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n\r\n"));
    auto health = read_reply(fd, pending);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status":"ok","service":"quorrel-local"})");
    ::close(fd);
  }
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    auto r = fetch(s.url("/batched"), p.option);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.version, p.expected);
    EXPECT_TRUE(r.body == whole) << r.body.size() << " bytes";
  }
}

// A source that hands over a batch of many pieces, small and large, sends
// every byte in order, in HTTP chunks of at most about a mebibyte, its short
// pieces joined into chunks of at most 64 KiB, and no empty chunk but the last.
TEST(LoopbackServer, AStreamedBatchOfManyPiecesGoesOutInBoundedChunksInOrder) {
  std::vector<std::string> singles;
  for (int i = 0; i < 200'000; ++i) singles.emplace_back(1, static_cast<char>('a' + i % 26));
  std::vector<std::string> mixed = {
      std::string(8192, 'A'),  "b", "", "c", std::string(4095, 'D'), std::string(4096, 'E'), "", "f",
      std::string(20'000, 'G')};
  std::vector<std::string> many_large;
  for (int i = 0; i < 70; ++i) many_large.push_back(std::string(20'000, static_cast<char>('H' + i % 10)));
  const std::vector<std::vector<std::string>> batches = {singles, mixed, many_large};
  std::string whole;
  for (const auto& batch : batches) {
    for (const auto& piece : batch) whole += piece;
  }
  LocalServer::Dispatch dispatch = [&batches](http::Request& request,
                                              const LocalServerContext& ctx) -> asio::awaitable<http::Response> {
    if (request.path() != "/pieces") co_return co_await dispatch_with_connection(request, ctx);
    http::Response r;
    r.stream = std::make_shared<BatchedStream>(batches);
    co_return r;
  };
  RunningServer s(minimal_context(), {}, dispatch);
  int fd = connect_raw(s.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /pieces HTTP/1.1\r\n\r\n"));
  std::string got;
  char buf[65536];
  while (!got.ends_with("\r\n0\r\n\r\n")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got.size() << " bytes before the end";
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  at += 4;
  std::string body;
  std::vector<std::size_t> sizes;
  for (;;) {
    const std::size_t line_end = got.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos);
    std::size_t size = 0;
    std::from_chars(got.data() + at, got.data() + line_end, size, 16);
    at = line_end + 2;
    if (size == 0) break;
    body.append(got, at, size);
    at += size + 2;
    sizes.push_back(size);
  }
  EXPECT_TRUE(body == whole) << body.size() << " of " << whole.size() << " bytes";
  for (std::size_t size : sizes) EXPECT_LE(size, (1u << 20) + 20'000);
  // The 200,000 single bytes alone: in joined chunks, not one of 200,000 buffers.
  std::size_t singles_seen = 0;
  for (std::size_t i = 0; singles_seen < singles.size(); ++i) {
    ASSERT_LT(i, sizes.size());
    EXPECT_LE(sizes[i], 64u * 1024);
    singles_seen += sizes[i];
  }
  EXPECT_EQ(singles_seen, singles.size());
}

// A relayed request body reaches the service byte for byte, with a declared
// length and chunked; one byte past the ceiling is refused after it was read.
TEST(LoopbackServer, RelayedRequestBodiesArriveWholeAndTheCeilingHoldsOverTheSocket) {
  fakes::FakeModelService service;
  test_support::EnvOverride base("QUORREL_API_BASE_URL", service.base_url());
  RunningServer s;
  service.script("/v1/responses", {{.status = 200, .headers = {{"content-type", "application/json"}}, .body = "{}"},
                                   {.status = 200, .headers = {{"content-type", "application/json"}}, .body = "{}"}});
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024 + 17; ++i)
    text += std::to_string(static_cast<std::uint64_t>(i) * 7919) + ' ';
  const std::string body = R"({"model":"m","input":[{"type":"message","content":")" + text + R"("}]})";
  {
    auto r = fetch(s.url("/v1/responses"), CURL_HTTP_VERSION_1_1, "POST",
                   {"x-api-key: tok", "content-type: application/json"}, body);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
  }
  {
    int fd = connect_raw(s.server->port());
    ASSERT_GE(fd, 0);
    std::string request =
        "POST /v1/responses HTTP/1.1\r\nx-api-key: tok\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100'003) {
      std::string piece = body.substr(at, 100'003);
      request += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    request += "0\r\n\r\n";
    ASSERT_TRUE(send_all(fd, request));
    std::string reply;
    EXPECT_TRUE(read_until_closed(fd, reply));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    ::close(fd);
  }
  auto sent = service.requests_to("/v1/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].body == body) << sent[0].body.size() << " of " << body.size() << " bytes";
  EXPECT_TRUE(sent[1].body == body) << sent[1].body.size() << " of " << body.size() << " bytes";
  service.forget_requests();

  const std::string over(agent_messages_route::kBodyCeiling + 1, 'a');
  int fd = connect_raw(s.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, fmt::format("POST /v1/responses HTTP/1.1\r\nx-api-key: tok\r\n"
                                       "connection: close\r\ncontent-length: {}\r\n\r\n",
                                       over.size()) +
                               over));
  std::string reply;
  EXPECT_TRUE(read_until_closed(fd, reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("request body too large")) << reply.substr(0, 200);
  ::close(fd);
  EXPECT_TRUE(service.requests_to("/v1/responses").empty());
}

// Past what all its connections may hold together, a request that begins is
// answered 503 with the bound named, while one already under way reads the
// rest of its body and is answered, and one that fits is served.
TEST(LoopbackServer, PastWhatItsConnectionsHoldANewRequestIs503AndOneUnderWayFinishes) {
  LocalServer::Dispatch dispatch = [](http::Request& request,
                                      const LocalServerContext&) -> asio::awaitable<http::Response> {
    http::Response r;
    std::string body;
    for (;;) {
      auto got = co_await request.body->append_to(body, 1 << 20);
      if (!got) {
        r.status = 400;
        co_return r;
      }
      if (*got == 0) break;
    }
    r.body = std::to_string(body.size());
    co_return r;
  };
  ServerLimits limits;
  limits.held_limit = 100'000;
  RunningServer s(minimal_context(), limits, dispatch);
  const std::uint16_t port = s.server->port();
  const std::string refusal = "the loopback server's connections hold more than 100000 bytes";

  int running = connect_raw(port);
  ASSERT_GE(running, 0);
  ASSERT_TRUE(send_all(running, "POST /read HTTP/1.1\r\ncontent-length: 10\r\n\r\n01234"));
  // Heads of 60 KB that never end: any one fits, no two do, so whichever
  // comes second and third is refused.
  std::vector<int> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(connect_raw(port));
    ASSERT_GE(holders.back(), 0);
    ASSERT_TRUE(send_all(holders.back(), "GET /held HTTP/1.1\r\nx-pad: " + std::string(60'000, 'p')));
  }
  std::vector<std::string> answers(holders.size());
  auto answered = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      char buf[512];
      const ssize_t got = ::recv(holders[i], buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
      if (got > 0) answers[i].assign(buf, static_cast<std::size_t>(got));
      n += got > 0;
    }
    return n;
  };
  EXPECT_TRUE(test_support::eventually([&] { return answered() == 2; }));
  std::size_t refused = 0;
  for (const std::string& answer : answers) {
    if (answer.empty()) continue;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_TRUE(answer.ends_with(refusal)) << answer;
    ++refused;
  }
  EXPECT_EQ(refused, 2u);

  ASSERT_TRUE(send_all(running, "56789"));
  std::string pending;
  auto finished = read_reply(running, pending);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->head.starts_with("HTTP/1.1 200 ")) << finished->head;
  EXPECT_EQ(finished->body, "10");
  ::close(running);

  // A request that fits beside the one left holding is served.
  int fd = connect_raw(port);
  ASSERT_GE(fd, 0);
  std::string served;
  ASSERT_TRUE(send_all(fd, "GET /new HTTP/1.1\r\nconnection: close\r\n\r\n"));
  EXPECT_TRUE(read_until_closed(fd, served));
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 ")) << served;
  ::close(fd);
  for (int holder : holders) ::close(holder);
}

}  // namespace
}  // namespace app_lib::core::server::http_server
