// The loopback server over real sockets: requests go through the listener,
// the connection code and the route table, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/text/ascii.h"
#include "src/core/blender/types.h"
#include "src/core/server/http_server.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/env_override.h"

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

  explicit RunningServer(LocalServerContext ctx = minimal_context(), ServerLimits limits = {}) {
    auto bound = bind_addr(io.get_executor(), "127.0.0.1:0");
    if (!bound) throw std::runtime_error("bind failed");
    server = LocalServer::serve(std::move(*bound), std::move(ctx), limits);
    loop = std::thread([this] { io.run(); });
  }
  ~RunningServer() {
    server->shutdown(std::chrono::milliseconds(1000));
    work.reset();
    io.stop();
    loop.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }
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
                     {"Origin: http://localhost:1421", "Access-Control-Request-Method: POST"});
    ASSERT_EQ(pre.code, CURLE_OK) << p.name;
    EXPECT_EQ(pre.status, 204) << p.name;
    EXPECT_TRUE(has_header(pre.headers, "access-control-allow-origin: http://localhost:1421")) << pre.headers;

    auto foreign = fetch(s.url("/v1/blender"), p.option, "POST",
                         {"Origin: http://evil.example", "Content-Type: application/json"},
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
    auto r = fetch(s.url("/v1/blender"), p.option, "POST",
                   {"Origin: http://localhost:1420", "Content-Type: application/json"},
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
  const std::string h1 = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto started = std::chrono::steady_clock::now();
  s.server->shutdown(std::chrono::milliseconds(3000));
  // Generous bound: only catches a shutdown that waits out the grace or hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  for (int fd : {kept, silent, h2}) {
    std::string rest;
    EXPECT_TRUE(read_until_closed(fd, rest)) << "connection still open after shutdown";
    ::close(fd);
  }
  // No new connection is accepted.
  int late = connect_raw(s.server->port());
  if (late >= 0) {
    std::string rest;
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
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
                 {"Origin: http://localhost:1420", "Content-Type: application/json"},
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
  fake.script("get_scene_info",
              fakes::BlenderAction::reply(json{{"status", "success"}, {"result", "late"}}, std::chrono::milliseconds(400)));
  test_support::EnvOverride env(blender::types::kBridgePortVariable, std::to_string(fake.port()));
  RunningServer s;
  auto pending = std::async(std::launch::async, [&] {
    return fetch(s.url("/v1/blender"), CURL_HTTP_VERSION_1_1, "POST",
                 {"Origin: http://localhost:1420", "Content-Type: application/json"},
                 R"({"type":"get_scene_info","params":{}})");
  });
  ASSERT_TRUE(fake.wait_for("get_scene_info", 1, std::chrono::seconds(5)));
  s.server->shutdown(std::chrono::milliseconds(5000));
  auto r = pending.get();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("result", json()), "late") << r.body;
}

}  // namespace
}  // namespace app_lib::core::server::http_server
