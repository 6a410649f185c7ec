// The program's outgoing HTTP client against peers whose bytes are neither
// head nor body, or a body the protocol library would inflate on its own: one
// row per peer, each with a program of its own. A row lays out its model
// service's answers (the start-up uploads meet them at start), drives the
// program, then checks what the user gets (the answer, the log line that
// names the bound), the program's peak resident memory under the build's
// ceiling, /health still answered and SIGTERM ending the program with
// status 0.
#include <sys/types.h>
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fakes/generated_body_server.h"
#include "tests/support/eventually.h"
#include "tests/support/gzip.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Named, so that the unity build's other tests keep their own helpers.
namespace client_peer_bounds {
namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The developer build's ceiling for the whole run.
constexpr std::uint64_t kCeiling = 200 * kMiB;
constexpr std::string_view kTurn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";
constexpr std::string_view kHeadLineBound =
    "response status or header line above 102400 bytes (the likely cause; the protocol library reported it as "
    "running out of memory)";
// The start-up uploads' answers and the crash service's.
constexpr const char* kStartPaths[] = {"/v1/logs/installation", "/v1/device-events", "/api/42/envelope/"};

// A chunked answer whose first chunk-size line never ends: an extension of
// 64 KiB pieces without end, at the wire's pace.
fakes::GeneratedReply framing_alone() {
  const std::string extension(64 * 1024, 'e');
  return fakes::GeneratedReply{.headers = {{"content-type", "application/json"}},
                               .pieces = ~0ull,
                               .piece = [extension](std::uint64_t i) { return i == 0 ? "5;x=" : extension; },
                               .pieces_are_framing = true};
}

// About 2 MiB of gzip that inflates to 2 GiB of zeros.
fakes::GeneratedReply compressed_bomb(const test_support::ZeroBomb& bomb, std::string content_type) {
  return fakes::GeneratedReply{.headers = {{"content-type", std::move(content_type)}, {"content-encoding", "gzip"}},
                               .pieces = 2048,
                               .piece = [bomb](std::uint64_t i) { return i == 0 ? bomb.first : bomb.unit; },
                               .packed_bytes = 128 * 1024};
}

// A small JSON answer with one header line of 1 MiB.
fakes::GeneratedReply long_header_line(unsigned status = 200) {
  return fakes::GeneratedReply{.status = status,
                               .headers = {{"content-type", "application/json"}, {"x-long", std::string(kMiB, 'h')}},
                               .pieces = 1,
                               .piece = [](std::uint64_t) { return std::string(R"({"ok":true})"); }};
}

struct Program {
  fakes::GeneratedBodyServer& service;
  test_support::RunningApp& app;
  int port;
  pid_t pid;
};

// Waits for a log line that holds every text of `parts`; only a guard against
// a program that never writes it ends the wait, past the program's own limits.
void wait_for_line(Program& run, std::vector<std::string> parts) {
  auto found = [&] {
    std::istringstream lines(run.app.logs());
    for (std::string line; std::getline(lines, line);) {
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != line.npos; })) {
        return true;
      }
    }
    return false;
  };
  std::string wanted;
  for (const auto& p : parts) wanted += p + " … ";
  ASSERT_TRUE(test_support::eventually(found, 180s)) << wanted << "\n" << run.app.logs().substr(0, 8192);
}

struct Row {
  const char* name;
  // The model service's answers, laid out before the program starts.
  std::function<void(fakes::GeneratedBodyServer&)> serve;
  std::function<void(Program&)> drive;
};

std::vector<Row> rows() {
  return {
      // The start-up uploads' answers send framing alone: each upload ends
      // at its total limit, named, and nothing of the framing is held.
      {"startup_uploads_answered_with_framing_alone",
       [](fakes::GeneratedBodyServer& service) {
         for (const char* path : kStartPaths) service.route(path, framing_alone());
       },
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(
             wait_for_line(run, {"[logging] desktop-bootstrap upload failed: ", "(the total limit)"}));
         ASSERT_NO_FATAL_FAILURE(wait_for_line(run, {"[device-events] app_start failed: ", "(the total limit)"}));
         EXPECT_GT(run.service.bytes_sent("/v1/logs/installation"), 64 * kMiB);
       }},
      // Every reader that kept compression by default gets a body of 2 MiB
      // that inflates to 2 GiB: none asks for it now, so each takes the
      // bytes as they were sent, within its own bound.
      {"compressed_bombs_to_the_readers_that_asked_for_compression",
       [](fakes::GeneratedBodyServer& service) {
         const test_support::ZeroBomb bomb = test_support::gzip_zero_bomb();
         ASSERT_FALSE(bomb.unit.empty());
         for (const char* path : kStartPaths) service.route(path, compressed_bomb(bomb, "application/json"));
         service.route("/v1/models", compressed_bomb(bomb, "application/json"));
       },
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(wait_for_line(run, {"[logging] desktop-bootstrap logs uploaded (200"}));
         ASSERT_NO_FATAL_FAILURE(wait_for_line(run, {"[device-events] app_start recorded (200 OK)"}));
         const std::uint64_t before = run.service.bytes_sent("/v1/models");
         test_support::AgentAnswer got = test_support::ask(run.port, bhttp::verb::get, "/v1/models");
         EXPECT_EQ(got.status, 200u) << got.head_of_body.substr(0, 256);
         EXPECT_EQ(got.body_bytes, run.service.bytes_sent("/v1/models") - before);
         EXPECT_LT(got.body_bytes, 8 * kMiB);
         EXPECT_EQ(got.head_of_body.substr(0, 2), "\x1f\x8b");
         EXPECT_EQ(run.app.logs().find("Out of memory"), std::string::npos);
       }},
      // One header line of 1 MiB in the start-up uploads' answers and in a
      // relayed turn's: each request ends with the line's bound named.
      {"a_header_line_past_the_librarys_bound",
       [](fakes::GeneratedBodyServer& service) {
         for (const char* path : kStartPaths) service.route(path, long_header_line());
         service.route("/v1/responses", long_header_line());
       },
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(
             wait_for_line(run, {"[logging] desktop-bootstrap upload failed: " + std::string(kHeadLineBound)}));
         ASSERT_NO_FATAL_FAILURE(
             wait_for_line(run, {"[device-events] app_start failed: " + std::string(kHeadLineBound)}));
         test_support::AgentAnswer got =
             test_support::ask(run.port, bhttp::verb::post, "/v1/responses", std::string(kTurn));
         EXPECT_GE(got.status, 500u);
         ASSERT_NO_FATAL_FAILURE(
             wait_for_line(run, {"[agent-messages] upstream request failed: " + std::string(kHeadLineBound)}));
         EXPECT_EQ(run.app.logs().find("Out of memory"), std::string::npos);
       }},
  };
}

// Named by its row, so the test's name stays the same from run to run.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ClientPeerBounds : public testing::TestWithParam<Row> {};

TEST_P(ClientPeerBounds, EachPeerEndsAtTheClientsBoundNamed) {
  const Row& row = GetParam();
  fakes::GeneratedBodyServer service;
  row.serve(service);
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@" + service.base_url().substr(7) + "/42";
  test_support::RunningApp app(QUORREL_APP_PATH, home,
                               {{"QUORREL_API_BASE_URL", service.base_url() + "/"}, {"QUORREL_SENTRY_DSN", dsn}});
  ASSERT_TRUE(app.port()) << app.logs();
  auto pids = test_support::children_running(QUORREL_APP_PATH);
  ASSERT_EQ(pids.size(), 1u);
  Program run{service, app, *app.port(), pids[0]};

  row.drive(run);

  auto peak = test_support::peak_resident_bytes(run.pid);
  ASSERT_TRUE(peak);
  std::fprintf(stderr, "[ row ] %s: peak resident %llu MiB\n", row.name, static_cast<unsigned long long>(*peak / kMiB));
  if (!test_support::kSanitizerBuild) {
    EXPECT_LE(*peak, kCeiling) << *peak / kMiB << " MiB";
  }
  test_support::AgentAnswer health = test_support::ask(run.port, bhttp::verb::get, "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(app.end().exit_code, 0) << app.logs().substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientPeerBounds, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client_peer_bounds
