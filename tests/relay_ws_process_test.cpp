// The running application relays a coding agent's WebSocket turn on
// "/v1/responses" to the model service's WebSocket and back: frames both ways,
// pings and pongs forwarded, the agent's close reaching the service; an
// upgrade the service refuses is answered with its status, and one without a
// WebSocket key is sent back to HTTP.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "tests/fakes/fake_model_service.h"
#include "tests/support/eventually.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Opens one WebSocket to the program and keeps the outcome for the test to check. A refused
// upgrade does not throw: `error` is set and `answer` still holds the response, which is how the
// 403 below is read.
struct AgentSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;
  boost::system::error_code error;
  // Filled while a read is running, because Beast calls the control callback from there. A pong
  // that has already arrived does not show up here until the next read.
  std::vector<std::string> pongs;

  AgentSocket(int port, const std::string& target, std::map<std::string, std::string> headers) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    // The handshake sends the request, so the extra headers must be in place before it. They are
    // captured by copy because the stream keeps the decorator.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ws.handshake(answer, "127.0.0.1:" + std::to_string(port), target, error);
  }
  // Reads one whole message into a fresh buffer, so two messages cannot run together. On failure
  // `error` is set and the text is whatever had arrived, possibly nothing.
  std::string read_text() {
    beast::flat_buffer buffer;
    ws.read(buffer, error);
    return beast::buffers_to_string(buffer.data());
  }
};

TEST(RelayWsProcess, AWebSocketTurnGoesThroughTheRunningProgram) {
  fakes::FakeModelService service;
  using Out = fakes::WsOut;
  fakes::WsReply turn;
  turn.headers = {{"x-quorrel-relay-image-encoding", "png"}};
  turn.answers = {
      {{Out::Kind::text, R"({"type":"response.created"})"}, {Out::Kind::text, R"({"type":"response.completed"})"}},
      {{Out::Kind::text, R"({"type":"response.output_text.delta","delta":"h\u00e9"})"}}};
  fakes::WsReply refused{.status = 403, .body = "forbidden"};
  // The first upgrade is accepted and the second refused. The requests answered with 426 further
  // down must not use up a reply.
  service.script_ws("/v1/responses", {turn, refused});

  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SHELL", shell.string()},
                                         {"QUORREL_API_BASE_URL", service.base_url() + "/"}};
  test_support::ProcessResult app;
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    app = test_support::run_process(
        {QUORREL_APP_PATH},
        {.timeout = 120s, .env = env, .stop = &stop, .expect = test_support::ChildEnd::runs_until_stopped()});
  });

  // Ends the program on an early return too, where destroying a joinable thread would terminate
  // the test process. The flag comes first, since the join waits for the program to end.
  struct StopApp {
    std::atomic<bool>& stop;
    std::thread& runner;
    ~StopApp() {
      stop = true;
      if (runner.joinable()) runner.join();
    }
  } stop_app{stop, runner};

  std::optional<int> port;
  ASSERT_TRUE(test_support::eventually(
      [&] { return (port = test_support::fallback_port_in_logs(home.path())).has_value(); }, 60s))
      << app.out << app.err;

  const std::string create = R"({"type":"response.create","model":"m","input":[]})";
  {
    AgentSocket agent(
        *port, "/v1/responses?client=1",
        {{"authorization", "Bearer pt-token-1"}, {"x-request-id", "agent-req"}, {"x-client-request-id", "thread-1"}});
    ASSERT_FALSE(agent.error) << agent.error.message() << " status=" << agent.answer.result_int();
    EXPECT_EQ(agent.answer.result_int(), 101u);
    agent.ws.text(true);
    agent.ws.write(asio::buffer(create));
    EXPECT_EQ(agent.read_text(), R"({"type":"response.created"})");
    EXPECT_EQ(agent.read_text(), R"({"type":"response.completed"})");
    // The agent's ping reaches the service; the service's pong comes back.
    agent.ws.ping(websocket::ping_data("p1"));
    // Sent straight after the ping, without waiting for the pong, so the service must record the
    // ping first and this text second.
    agent.ws.write(asio::buffer(std::string(R"({"type":"response.create","previous_response_id":"r1","input":[]})")));
    // This read also handles the pong that arrives ahead of the text frame; without it `pongs`
    // would still be empty at the next check.
    EXPECT_EQ(agent.read_text(), R"({"type":"response.output_text.delta","delta":"h\u00e9"})") << agent.error.message();
    EXPECT_EQ(agent.pongs, std::vector<std::string>{"p1"});
    // close() sends the close frame and waits for the other side's, so a clear error means that
    // the closing handshake completed both ways.
    agent.ws.close(websocket::close_reason(websocket::close_code::normal, "bye"), agent.error);
    EXPECT_FALSE(agent.error) << agent.error.message();
    // An EXPECT does not stop the test. Without this return, a failed close could leave the wait
    // below running its full 30 seconds for the fourth frame.
    if (agent.error) return;
  }
  // The four frames are the first create, the ping, the second create and the close. The service
  // may record them a little after the agent has finished.
  ASSERT_TRUE(service.wait_for_ws_received(4, 30s));
  auto got = service.ws_received();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].opcode, "text");
  EXPECT_EQ(got[0].payload, create);
  EXPECT_EQ(got[1].opcode, "ping");
  EXPECT_EQ(got[1].payload, "p1");
  EXPECT_EQ(got[2].opcode, "text");
  EXPECT_EQ(got[3].opcode, "close");
  EXPECT_EQ(got[3].close_code, 1000);
  EXPECT_EQ(got[3].close_reason, "bye");
  auto upgrades = service.requests_to("/v1/responses");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].method, "GET");
  EXPECT_EQ(upgrades[0].target, "/v1/responses?client=1");
  EXPECT_EQ(upgrades[0].headers["authorization"], "Bearer pt-token-1");
  EXPECT_EQ(upgrades[0].headers["x-request-id"], "agent-req");
  EXPECT_EQ(upgrades[0].headers["x-client-request-id"], "thread-1");
  // The agent set neither this header nor the next one, so both come from the relay.
  EXPECT_EQ(upgrades[0].headers["x-quorrel-payload-fallback"], "v1");
  EXPECT_EQ(upgrades[0].headers["x-quorrel-upload-keepalive"], "v1");
  // The agent's key is not the one that went upstream.
  EXPECT_FALSE(upgrades[0].headers["sec-websocket-key"].empty());

  {
    // The service refuses the upgrade: its status reaches the agent.
    AgentSocket agent(*port, "/v1/responses", {{"authorization", "Bearer pt-token-1"}});
    EXPECT_TRUE(agent.error);
    EXPECT_EQ(agent.answer.result_int(), 403u);
  }
  {
    // No WebSocket key: the agent is sent back to HTTP without a connection upstream.
    tcp::iostream raw("127.0.0.1", std::to_string(*port));
    // Written by hand because Beast's client puts a Sec-WebSocket-Key into its handshake, and this
    // request must lack one.
    raw << "GET /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" << *port
        << "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer pt-token-1\r\n\r\n"
        << std::flush;
    std::string status_line;
    std::getline(raw, status_line);
    EXPECT_TRUE(status_line.starts_with("HTTP/1.1 426")) << status_line;
    std::vector<std::string> upgrade_headers;
    std::vector<std::string> connection_headers;
    // getline drops "\n" but leaves "\r", so the blank line that ends the headers reads as "\r".
    for (std::string line; std::getline(raw, line) && line != "\r";) {
      std::string lower = line;
      // Header names ignore case. The value is lowered along with the name, which is why the
      // expected lines below are in lower case.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("upgrade:")) upgrade_headers.push_back(lower);
      if (lower.starts_with("connection:")) connection_headers.push_back(lower);
    }
    EXPECT_EQ(upgrade_headers, std::vector<std::string>{"upgrade: websocket\r"}) << "the 426 names the protocol";
    EXPECT_EQ(connection_headers, std::vector<std::string>{"connection: upgrade\r"})
        << "and lists its Upgrade header as one for this connection";
  }
  {
    // The same, from an agent that ends the connection: "close" beside it.
    tcp::iostream raw("127.0.0.1", std::to_string(*port));
    raw << "GET /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" << *port
        << "\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer pt-token-1\r\n\r\n"
        << std::flush;
    std::string status_line;
    std::getline(raw, status_line);
    EXPECT_TRUE(status_line.starts_with("HTTP/1.1 426")) << status_line;
    std::vector<std::string> connection_headers;
    for (std::string line; std::getline(raw, line) && line != "\r";) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("connection:")) connection_headers.push_back(lower);
    }
    // Comparing the whole list means that "close" sent in a second Connection header would fail
    // here.
    EXPECT_EQ(connection_headers, std::vector<std::string>{"connection: upgrade, close\r"});
  }
  // The completed turn and the refused upgrade make two. A third would mean that a request without
  // a key had opened a connection upstream.
  EXPECT_EQ(service.requests_to("/v1/responses").size(), 2u);
}

}  // namespace
