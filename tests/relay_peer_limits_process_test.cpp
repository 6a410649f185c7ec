// What a hostile model service can make the running relay hold. Each row is
// a service past one of the relay's bounds: an event that never ends, a JSON
// answer of 256 MiB, a million frames each of a new name, a models list
// far past its ceiling, sent with or without its length. The program's peak
// resident memory stays within a stated margin of the peak a well-behaved
// service of the same kind left (a long stream, a response.completed frame
// of 32 MiB, a real models list), the agent gets the whole stream or the
// clear refusal, the log stays small, and /health, a good call and SIGTERM
// still answer.
#include <sys/types.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tests/fakes/generated_body_server.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Named, so that the unity build's other tests keep their own helpers.
namespace relay_peer_limits {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// What a bounded reader may add to the peak a well-behaved service left: the
// relay's windows and the allocator's slack. The peaks are compared in the
// developer build only: a sanitizer's allocator grows with the count of
// allocations a row churns through (a million small frames took the peak up
// by 500 MiB, six million in the developer build by none), so there the rows
// check the answers and the log.
constexpr std::uint64_t kMargin = 64 * kMiB;
// The developer build's ceiling for the whole run.
constexpr std::uint64_t kCeiling = 200 * kMiB;
constexpr std::uint64_t kModelsCeiling = 8 * kMiB;

// The peak resident memory of a process (VmHWM), in bytes.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    std::istringstream words(line.substr(6));
    std::uint64_t kib = 0;
    if (words >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// The coding agent's side of one request: the status, the first bytes of the
// answer's body and how many there were; the rest is read and dropped.
struct AgentAnswer {
  unsigned status = 0;
  std::string head_of_body;
  std::uint64_t body_bytes = 0;
  bool complete = false;
};

AgentAnswer ask(int port, bhttp::verb verb, const std::string& target, const std::string& body = {}) {
  asio::io_context io;
  tcp::socket socket{io};
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  req.set("authorization", "Bearer pt-token-1");
  if (!body.empty()) req.set("content-type", "application/json");
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code error;
  bhttp::read_header(socket, buffer, parser, error);
  AgentAnswer out;
  if (error) return out;
  out.status = parser.get().result_int();
  std::vector<char> chunk(1 << 16);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    bhttp::read_some(socket, buffer, parser, error);
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (out.head_of_body.size() < 4096) out.head_of_body.append(chunk.data(), std::min<std::size_t>(got, 4096));
    out.body_bytes += got;
    if (error) return out;
  }
  out.complete = true;
  return out;
}

constexpr std::string_view kTurn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";

fakes::GeneratedReply repeated(std::string first, std::string unit, std::uint64_t units, std::string last,
                               std::string content_type = "text/event-stream") {
  return fakes::GeneratedReply{
      .headers = {{"content-type", content_type}},
      .pieces = units + 2,
      .piece = [first = std::move(first), unit = std::move(unit), last = std::move(last), units](std::uint64_t i) {
        return i == 0 ? first : i <= units ? unit : last;
      }};
}

std::string frame(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

TEST(RelayPeerLimits, AHostileModelServiceIsHeldToTheRelaysBounds) {
  const std::string delta = frame("response.output_text.delta",
                                  R"({"type":"response.output_text.delta","delta":")" + std::string(1000, 'd') + "\"}");
  const std::string completed = frame("response.completed", R"({"type":"response.completed"})");
  const std::string padding(64 * 1024, 'p');
  struct Row {
    const char* name;
    bool hostile;
    bhttp::verb verb;
    const char* path;
    fakes::GeneratedReply reply;
    unsigned status;
    std::string refusal;  // the agent's whole body when refused
    std::string warning;  // a warning the log must hold
  };
  const std::uint64_t big_units = 256 * kMiB / padding.size();
  // Far past the 64 names counted either way; a thread sanitizer's build
  // relays a frame tens of times slower, and there a tenth of them passes the
  // bound as far without running past the program's time limit.
  const std::uint64_t names = test_support::kThreadSanitizerBuild ? 100'000 : 1'000'000;
  Row rows[] = {
      {"a long relay stream", false, bhttp::verb::post, "/v1/responses", repeated("", delta, 64 * 1024, completed), 200,
       "", ""},
      {"a response.completed frame of 32 MiB", false, bhttp::verb::post, "/v1/responses",
       repeated(R"(event: response.completed
data: {"type":"response.completed","response":{"output":")",
                padding, 512, "\"}}\n\n"),
       200, "", ""},
      {"a real models list", false, bhttp::verb::get, "/v1/models",
       repeated(R"({"models":[)", R"({"slug":"gpt-model","display_name":"A model","context_window":400000},)", 10'000,
                R"({"slug":"last"}]})", "application/json"),
       200, "", ""},
      {"an event that never ends", true, bhttp::verb::post, "/v1/responses",
       repeated(R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","delta":")",
                padding, big_units, ""),
       200, "", "upstream SSE ended before response.completed"},
      {"a JSON answer of 256 MiB", true, bhttp::verb::post, "/v1/responses",
       repeated(R"({"type":"response.completed","output":")", padding, big_units, "\"}", "application/json"), 200, "",
       ""},
      {"a new name in every frame", true, bhttp::verb::post, "/v1/responses",
       fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                             .pieces = names + 1,
                             .piece =
                                 [&](std::uint64_t i) {
                                   return i == names
                                              ? completed
                                              : frame(fmt::format("e{}", i), fmt::format(R"({{"type":"t{}"}})", i));
                                 }},
       200, "", ""},
      {"a models list past its ceiling", true, bhttp::verb::get, "/v1/models",
       repeated(R"({"models":[)", padding, big_units, "]}", "application/json"), 502,
       "AI server model metadata response failed before completion.",
       "upstream models body read failed: response body above 8388608 bytes"},
      {"a models list that declares 256 MiB", true, bhttp::verb::get, "/v1/models",
       [&] {
         auto r = repeated(R"({"models":[)", padding, big_units, "]}", "application/json");
         r.content_length = 256 * kMiB;
         return r;
       }(),
       502, "AI server model metadata response failed before completion.",
       "upstream models body read failed: response body above 8388608 bytes"},
  };

  fakes::GeneratedBodyServer service;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  test_support::RunningApp app(QUORREL_APP_PATH, home, {{"QUORREL_API_BASE_URL", service.base_url() + "/"}});
  ASSERT_TRUE(app.port()) << app.logs();
  auto pids = test_support::children_running(QUORREL_APP_PATH);
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids[0];

  std::uint64_t good_peak = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.route(row.path, row.reply);
    const std::uint64_t before = service.bytes_sent(row.path);
    AgentAnswer got = ask(*app.port(), row.verb, row.path, row.verb == bhttp::verb::post ? std::string(kTurn) : "");
    const std::uint64_t sent = service.bytes_sent(row.path) - before;
    EXPECT_EQ(got.status, row.status);
    if (row.refusal.empty()) {
      // Relayed whole, whatever it holds.
      EXPECT_TRUE(got.complete);
      EXPECT_EQ(got.body_bytes, sent);
      EXPECT_GT(sent, 0u);
    } else {
      EXPECT_EQ(got.head_of_body, row.refusal);
      // The relay stopped reading at its ceiling, give or take the transport's buffers.
      EXPECT_LT(sent, kModelsCeiling + 64 * kMiB);
    }
    auto peak = peak_resident_bytes(pid);
    ASSERT_TRUE(peak);
    if (!row.hostile) {
      good_peak = std::max(good_peak, *peak);
    } else if (!test_support::kSanitizerBuild) {
      EXPECT_LE(*peak, good_peak + kMargin) << *peak / kMiB << " MiB against " << good_peak / kMiB << " MiB";
    }
    if (!test_support::kSanitizerBuild) {
      EXPECT_LE(*peak, kCeiling) << *peak / kMiB << " MiB";
    }
    std::fprintf(stderr, "[ row ] %s: peak resident %llu MiB\n", row.name,
                 static_cast<unsigned long long>(*peak / kMiB));
  }

  const std::string logs = app.logs();
  for (const auto& row : rows) {
    if (!row.warning.empty()) {
      EXPECT_NE(logs.find(row.warning), std::string::npos) << row.warning;
    }
  }
  // A terminal frame of any size still counts: only the unended stream lacks one.
  std::size_t ended_early = 0;
  for (std::size_t at = logs.find("ended before response.completed"); at != std::string::npos;
       at = logs.find("ended before response.completed", at + 1)) {
    ++ended_early;
  }
  EXPECT_EQ(ended_early, 1u);
  // No record is longer than the bounded names make it.
  std::istringstream lines(logs);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 64u * 1024) << "a log record of " << longest << " bytes";
  EXPECT_LT(logs.size(), 16 * kMiB);

  AgentAnswer health = ask(*app.port(), bhttp::verb::get, "/health");
  EXPECT_EQ(health.status, 200u);
  service.route("/v1/models", repeated("", R"({"models":[]})", 1, "", "application/json"));
  AgentAnswer good = ask(*app.port(), bhttp::verb::get, "/v1/models");
  EXPECT_EQ(good.status, 200u);
  EXPECT_EQ(good.head_of_body, R"({"models":[]})");
  EXPECT_EQ(app.end().exit_code, 0) << app.logs().substr(0, 4096);
}

}  // namespace
}  // namespace relay_peer_limits
