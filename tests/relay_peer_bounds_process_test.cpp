// What the relay's agents cost the running program when they leave or stop
// reading: a request abandoned while the model service has not answered is
// cancelled upstream (the service sees its connection close, the program's
// descriptors come back), over HTTP/1.1 and HTTP/2, for a turn and for the
// models list; relay requests past the cap on those in flight are answered
// 503 while the ones running go on, /health still answers and the memory
// they held comes back once they leave; and a request body at its ceiling
// costs about twice its size.
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/generated_body_server.h"
#include "tests/support/eventually.h"
#include "tests/support/h2_agent.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace relay_peer_bounds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::connect_to;
using test_support::count_of;
using test_support::status_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBodyCeiling = 128 * kMiB;
constexpr std::size_t kInFlight = 16;
constexpr std::string_view kTurn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
constexpr std::string_view kLeftLine = "[local-server] client left before its answer";

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string http1_request(int port, std::string_view method, std::string_view path, std::string_view body) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n{}Content-Length: {}\r\n\r\n{}",
      method, path, port, body.empty() ? "" : "Content-Type: application/json\r\n", body.size(), body);
}

// Everything the program sends until it closes the connection.
std::string read_to_close(int fd) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One whole request on a connection of its own, and the program's answer.
std::string exchange(int port, std::string_view method, std::string_view path, std::string_view body = {}) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::string request = http1_request(port, method, path, body);
  request.insert(request.find("\r\n\r\n"), "\r\nConnection: close");
  std::string answer = send_all(fd, request) ? read_to_close(fd) : std::string();
  ::close(fd);
  return answer;
}

// The program on its own home, relaying to `base_url`.
struct Program {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  std::optional<test_support::RunningApp> app;
  int port = 0;
  pid_t pid = 0;

  explicit Program(const std::string& base_url) {
    app.emplace(QUORREL_APP_PATH, home, std::map<std::string, std::string>{{"QUORREL_API_BASE_URL", base_url + "/"}});
    if (!app->port()) return;
    port = *app->port();
    auto pids = test_support::children_running(QUORREL_APP_PATH);
    if (pids.size() == 1) pid = pids[0];
  }
  bool running() const { return port != 0 && pid != 0; }
  // Waits until the log says `what` at least `n` times; its count then.
  std::size_t logged(std::string_view what, std::size_t n) {
    std::size_t seen = 0;
    (void)test_support::eventually([&] { return (seen = count_of(app->logs(), what)) >= n; }, 60s);
    return seen;
  }
};

// --- Agents that leave before the service answers ---------------------------------------------

struct Abandoned {
  const char* name;
  bool http2;
  const char* method;
  const char* path;
};

void PrintTo(const Abandoned& row, std::ostream* out) { *out << row.name; }

class RelayAbandoned : public testing::TestWithParam<Abandoned> {};

// Each agent sends its whole request and leaves once the service holds it:
// over HTTP/1.1 it closes its connection, over HTTP/2 it resets the stream
// and keeps the connection open, so that the reset alone must end the work.
TEST_P(RelayAbandoned, AnAgentThatLeavesBeforeTheServiceAnswersEndsItsUpstreamRequest) {
  const Abandoned& row = GetParam();
  constexpr std::size_t kAgents = 24;
  fakes::FakeModelService service;
  // The service takes every request and never answers.
  service.script(row.path, {fakes::ModelReply{.head_after_gate = "never"}});
  Program run(service.base_url());
  ASSERT_TRUE(run.running()) << run.app->logs();

  ASSERT_NE(exchange(run.port, "GET", "/health").find("200 OK"), std::string::npos);
  const std::size_t baseline = descriptors_of(run.pid);

  std::vector<std::unique_ptr<test_support::H2Agent>> streams;
  const std::string body = std::string(row.method) == "POST" ? std::string(kTurn) : std::string();
  for (std::size_t i = 0; i < kAgents; ++i) {
    SCOPED_TRACE(i);
    if (row.http2) {
      auto agent = std::make_unique<test_support::H2Agent>(static_cast<std::uint16_t>(run.port));
      std::vector<std::pair<std::string, std::string>> headers = {{"authorization", "Bearer pt-token-1"}};
      if (!body.empty()) headers.emplace_back("content-type", "application/json");
      ASSERT_TRUE(agent->request(row.method, row.path, headers, body));
      ASSERT_TRUE(service.wait_for_requests_to(row.path, i + 1, 60s));
      ASSERT_TRUE(agent->reset_stream());
      streams.push_back(std::move(agent));
      // Its place among the relay's requests in flight comes back with it:
      // more agents leave here than the relay serves at once.
      ASSERT_TRUE(service.wait_for_client_gone(i + 1, 60s)) << service.clients_gone();
    } else {
      int fd = connect_to(run.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, http1_request(run.port, row.method, row.path, body)));
      ASSERT_TRUE(service.wait_for_requests_to(row.path, i + 1, 60s));
      ::close(fd);
      ASSERT_TRUE(service.wait_for_client_gone(i + 1, 60s)) << service.clients_gone();
    }
  }
  // The service saw every upstream request's connection close; the
  // program's descriptors come back too. The limits only end a hang.
  EXPECT_EQ(service.clients_gone(), kAgents);
  // The HTTP/2 agents' connections are still open: one descriptor each.
  const std::size_t held = row.http2 ? kAgents : 0;
  std::size_t now = 0;
  EXPECT_TRUE(test_support::eventually([&] { return (now = descriptors_of(run.pid)) <= baseline + held + 2; }, 60s))
      << now << " descriptors against " << baseline << " + " << held;
  EXPECT_EQ(run.logged(kLeftLine, kAgents), kAgents);
  streams.clear();

  EXPECT_NE(exchange(run.port, "GET", "/health").find("200 OK"), std::string::npos);
  EXPECT_EQ(run.app->end().exit_code, 0) << run.app->logs().substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayAbandoned,
                         testing::Values(Abandoned{"turn_over_http1", false, "POST", "/v1/responses"},
                                         Abandoned{"turn_over_http2", true, "POST", "/v1/responses"},
                                         Abandoned{"models_over_http1", false, "GET", "/v1/models"},
                                         Abandoned{"models_over_http2", true, "GET", "/v1/models"}),
                         [](const testing::TestParamInfo<Abandoned>& info) { return std::string(info.param.name); });

// --- The relay's requests in flight, and a body at its ceiling --------------------------------

// A stream of 1 GiB, which an agent that does not read never takes.
fakes::GeneratedReply endless_stream() {
  return fakes::GeneratedReply{
      .headers = {{"content-type", "text/event-stream"}}, .pieces = 16 * 1024, .piece = [](std::uint64_t) {
        return "event: response.output_text.delta\ndata: {\"delta\":\"" + std::string(65536 - 64, 'd') + "\"}\n\n";
      }};
}

TEST(RelayInFlight, StreamsPastTheCapAreAnswered503AndWhatTheHeldOnesCostComesBackWhenTheyLeave) {
  fakes::GeneratedBodyServer service;
  service.route("/v1/responses", endless_stream());
  Program run(service.base_url());
  ASSERT_TRUE(run.running()) << run.app->logs();
  ASSERT_NE(exchange(run.port, "GET", "/health").find("200 OK"), std::string::npos);
  const auto resident_before = status_bytes(run.pid, "VmRSS:");
  ASSERT_TRUE(resident_before);

  // Agents that send their turn and never read the answer, far past the cap.
  constexpr std::size_t kAgents = 200;
  std::vector<int> agents;
  for (std::size_t i = 0; i < kAgents; ++i) {
    int fd = connect_to(run.port);
    ASSERT_GE(fd, 0);
    // Their own receive buffers stay small, so the program holds what they do not take.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(fd, http1_request(run.port, "POST", "/v1/responses", kTurn)));
    agents.push_back(fd);
  }
  // The service is asked for the cap's worth of turns and no more.
  ASSERT_TRUE(test_support::eventually([&] { return service.requests("/v1/responses") >= kInFlight; }, 120s))
      << service.requests("/v1/responses");
  // The rest are answered 503 at once, and /health still answers.
  std::size_t refused = 0;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        refused = 0;
        for (int fd : agents) {
          char head[16] = {};
          const ssize_t n = ::recv(fd, head, sizeof head - 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0 && std::string_view(head, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503")) ++refused;
        }
        return refused == kAgents - kInFlight;
      },
      120s))
      << refused << " answered 503";
  const std::string busy = exchange(run.port, "POST", "/v1/responses", kTurn);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy.substr(0, 256);
  EXPECT_NE(busy.find("The relay is serving 16 requests at once, its most; try again shortly."), std::string::npos);
  EXPECT_NE(exchange(run.port, "GET", "/health").find("200 OK"), std::string::npos);
  EXPECT_EQ(service.requests("/v1/responses"), kInFlight);
  const auto peak = status_bytes(run.pid, "VmHWM:");
  ASSERT_TRUE(peak);
  std::fprintf(stderr, "[ row ] %zu agents that do not read: peak resident %llu MiB\n", kAgents,
               static_cast<unsigned long long>(*peak / kMiB));
  if (!test_support::kSanitizerBuild) {
    EXPECT_LE(*peak, 200 * kMiB) << *peak / kMiB << " MiB";
  }

  for (int fd : agents) ::close(fd);
  // Once they have left, the relay serves again and gives their memory back.
  service.route("/v1/responses",
                fakes::GeneratedReply{
                    .headers = {{"content-type", "text/event-stream"}}, .pieces = 1, .piece = [](std::uint64_t) {
                      return std::string("event: response.completed\ndata: {}\n\n");
                    }});
  std::string served;
  EXPECT_TRUE(test_support::eventually(
      [&] { return (served = exchange(run.port, "POST", "/v1/responses", kTurn)).starts_with("HTTP/1.1 200"); }, 60s))
      << served.substr(0, 256);
  // A sanitizer's allocator keeps what was freed in its quarantine, so only a plain build shows it given back.
  if (!test_support::kSanitizerBuild) {
    std::uint64_t resident = 0;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          resident = status_bytes(run.pid, "VmRSS:").value_or(0);
          return resident <= *resident_before + 48 * kMiB;
        },
        60s))
        << resident / kMiB << " MiB against " << *resident_before / kMiB << " before";
  }
  EXPECT_EQ(run.app->end().exit_code, 0) << run.app->logs().substr(0, 4096);
}

struct BodyRow {
  const char* name;
  std::vector<std::string> curl;  // how the agent sends it
};

void PrintTo(const BodyRow& row, std::ostream* out) { *out << row.name; }

class RelayRequestBody : public testing::TestWithParam<BodyRow> {};

TEST_P(RelayRequestBody, ABodyAtItsCeilingCostsAboutTwiceItsSize) {
  fakes::GeneratedBodyServer service;
  service.route("/v1/responses",
                fakes::GeneratedReply{
                    .headers = {{"content-type", "text/event-stream"}}, .pieces = 1, .piece = [](std::uint64_t) {
                      return std::string("event: response.completed\ndata: {}\n\n");
                    }});
  Program run(service.base_url());
  ASSERT_TRUE(run.running()) << run.app->logs();
  ASSERT_TRUE(exchange(run.port, "POST", "/v1/responses", kTurn).starts_with("HTTP/1.1 200"));
  const auto before = status_bytes(run.pid, "VmHWM:");
  ASSERT_TRUE(before);

  // A turn whose one message fills the body to exactly its ceiling.
  const fs::path file = run.home.path() / "tmp" / "turn.json";
  {
    const std::string open = R"({"model":"m","stream":true,"input":[{"type":"message","content":")";
    const std::string close = R"("}]})";
    std::ofstream out(file, std::ios::binary);
    out << open;
    const std::string block(kMiB, 'x');
    std::uint64_t left = kBodyCeiling - open.size() - close.size();
    for (; left >= block.size(); left -= block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.write(block.data(), static_cast<std::streamsize>(left));
    out << close;
  }
  ASSERT_EQ(fs::file_size(file), kBodyCeiling);
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-sS",
                                   "-o",
                                   "/dev/null",
                                   "-w",
                                   "%{http_code}",
                                   "-H",
                                   "Authorization: Bearer pt-token-1",
                                   "-H",
                                   "Content-Type: application/json"};
  argv.insert(argv.end(), GetParam().curl.begin(), GetParam().curl.end());
  argv.insert(argv.end(),
              {"--data-binary", "@" + file.string(), fmt::format("http://127.0.0.1:{}/v1/responses", run.port)});
  auto sent = test_support::run_process(argv, {.timeout = 120s});
  EXPECT_EQ(sent.out, "200") << sent.err;
  EXPECT_EQ(service.requests("/v1/responses"), 2u);

  const auto peak = status_bytes(run.pid, "VmHWM:");
  ASSERT_TRUE(peak);
  std::fprintf(stderr, "[ row ] a body of 128 MiB, %s: peak resident %llu MiB, %llu MiB before\n", GetParam().name,
               static_cast<unsigned long long>(*peak / kMiB), static_cast<unsigned long long>(*before / kMiB));
  if (!test_support::kSanitizerBuild) {
    EXPECT_LE(*peak - *before, 2 * kBodyCeiling + 32 * kMiB) << (*peak - *before) / kMiB << " MiB for the body";
  }
  EXPECT_EQ(run.app->end().exit_code, 0) << run.app->logs().substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RelayRequestBody,
    testing::Values(BodyRow{"http1_declared", {}}, BodyRow{"http1_chunked", {"-H", "Transfer-Encoding: chunked"}},
                    BodyRow{"http2_declared", {"--http2-prior-knowledge"}},
                    BodyRow{"http2_without_length", {"--http2-prior-knowledge", "-H", "Transfer-Encoding: chunked"}}),
    [](const testing::TestParamInfo<BodyRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relay_peer_bounds
