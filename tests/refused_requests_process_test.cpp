// What the application keeps of requests it refuses, run as a process: a
// flood of paths that match no route, as any web page can send, costs one
// privacy-minimal report a minute and ten log lines a minute plus one that
// counts the rest, so a line written before the flood is still in the log;
// the refusals of `/v1/prompt` and the media routes are answered as always
// and reported at most once a minute per kind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_crash_service.h"
#include "tests/support/eventually.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace refused_requests_process {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer ask(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, request);
  const std::string reply = read_to_end(fd);
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || end == std::string::npos) return {0, reply, ""};
  return {std::stoi(reply.substr(9, 3)), reply.substr(0, end + 2), reply.substr(end + 4)};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The events of one area and code the fake service received.
std::vector<fakes::Envelope> events_of(const fakes::FakeCrashService& crash, const std::string& kind) {
  std::vector<fakes::Envelope> out;
  for (const auto& e : crash.envelopes()) {
    const json event = e.event();
    if (event.is_object() && event.value("message", "").ends_with(": " + kind)) out.push_back(e);
  }
  return out;
}

// At most one a minute: how many a span of this length can hold.
std::size_t minutes_in(Clock::duration span) {
  return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::minutes>(span).count()) + 1;
}

TEST(RefusedRequestsProcess, AFloodOfUnmatchedPathsLeavesTheLogAndTheReportsBounded) {
  fakes::FakeCrashService crash;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  test_support::RunningApp app(QUORREL_APP_PATH, home, {{"QUORREL_SENTRY_DSN", crash.dsn()}});
  ASSERT_TRUE(app.port()) << app.logs();
  const int port = *app.port();
  auto get = [&](const std::string& path, bool close) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, port,
                       close ? "Connection: close\r\n" : "");
  };

  const auto began = Clock::now();
  const Answer before = ask(port, get("/before-the-flood", true));
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.body, "Not Found");
  const std::string before_line =
      "[app_lib::core::server::http_server][WARN] [local-server] unmatched route: GET /before-the-flood";
  ASSERT_TRUE(test_support::eventually([&] { return app.logs().find(before_line) != std::string::npos; }))
      << app.logs();

  // 100,000 paths on one connection, one after another without waiting.
  constexpr int kPaths = 100'000;
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kPaths; ++i) {
      batch += get("/flood/" + std::to_string(i), i + 1 == kPaths);
      if (batch.size() > (1 << 20) || i + 1 == kPaths) {
        if (!send_all(fd, batch)) break;
        batch.clear();
      }
    }
  });
  const std::string replies = read_to_end(fd);
  sender.join();
  ::close(fd);
  const auto flood_span = Clock::now() - began;
  EXPECT_EQ(count_of(replies, "HTTP/1.1 404 Not Found\r\n"), static_cast<std::size_t>(kPaths));
  EXPECT_EQ(count_of(replies, "\r\n\r\nNot Found"), static_cast<std::size_t>(kPaths));

  // Every refused request is in the log: as its own line or counted in a
  // summary, which comes when its minute ends.
  static const std::regex summary(R"(\[local-server\] … and (\d+) more refused requests)");
  const std::string line_prefix = "[app_lib::core::server::http_server][WARN] [local-server] unmatched route: GET /";
  std::size_t lines = 0;
  std::size_t summaries = 0;
  std::size_t counted = 0;
  auto tally = [&] {
    const std::string logs = app.logs();
    lines = count_of(logs, line_prefix);
    summaries = 0;
    counted = 0;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), summary); it != std::sregex_iterator(); ++it) {
      ++summaries;
      counted += std::stoul((*it)[1]);
    }
    return lines + counted == kPaths + 1;
  };
  EXPECT_TRUE(test_support::eventually(tally, 180s)) << lines << " lines, " << counted << " counted";
  const std::size_t minutes = minutes_in(Clock::now() - began);
  EXPECT_LE(lines, 10 * minutes);
  EXPECT_GE(summaries, 1u);
  EXPECT_LE(summaries, minutes);
  EXPECT_NE(app.logs().find(before_line), std::string::npos);

  // One report a minute, without the log or anything else of the scope.
  ASSERT_TRUE(test_support::eventually([&] { return !events_of(crash, "local_server.unmatched_route").empty(); }, 60s));
  const auto reports = events_of(crash, "local_server.unmatched_route");
  EXPECT_LE(reports.size(), minutes_in(flood_span));
  const json first = reports.front().event();
  EXPECT_EQ(first["extra"].value("detail", ""), "GET /before-the-flood") << first.dump();
  EXPECT_TRUE(reports.front().attachments().empty());
  EXPECT_FALSE(first.contains("user")) << first.dump();
  EXPECT_FALSE(first.value("tags", json::object()).contains("diagnostic_logs")) << first.dump();
}

TEST(RefusedRequestsProcess, PromptAndMediaRefusalsAreAnsweredAsAlwaysAndReportedOnceAMinute) {
  fakes::FakeCrashService crash;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path app_data = home / "data" / "com.quorrel.app";
  fs::create_directories(app_data);
  fs::permissions(app_data, fs::perms(0700));
  std::ofstream(app_data / "external-agent-token") << std::string(64, 'a');
  test_support::RunningApp app(QUORREL_APP_PATH, home, {{"QUORREL_SENTRY_DSN", crash.dsn()}});
  ASSERT_TRUE(app.port()) << app.logs();
  const int port = *app.port();

  struct Case {
    const char* path;
    const char* header;  // what a page sends that the route refuses
    int status;
    const char* body;
    const char* kind;
  } cases[] = {
      {"/v1/prompt", "Authorization: Bearer wrong", 401,
       R"({"error":"invalid_token","message":"The connection token is missing or wrong. Copy it again from Settings."})",
       "external_agent_prompt.invalid_token"},
      {"/v1/media/image", "Origin: https://page.example", 403, "", "media_image_bridge.cors_origin_denied"},
      {"/v1/media/image/jobs", "Origin: https://page.example", 403, "", "media_image_bridge.cors_origin_denied"},
      {"/v1/media/video", "Origin: https://page.example", 403, "", "media_video_bridge.cors_origin_denied"},
  };
  constexpr int kRepeats = 40;
  const std::string body = R"({"prompt":"a cat"})";
  const auto began = Clock::now();
  for (const auto& c : cases) {
    for (int i = 0; i < kRepeats; ++i) {
      const Answer a = ask(port, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n"
                                             "Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                             c.path, port, c.header, body.size(), body));
      ASSERT_EQ(a.status, c.status) << c.path << "\n" << a.head << a.body;
      ASSERT_EQ(a.body, c.body) << c.path;
      if (c.status == 403) {
        EXPECT_NE(a.head.find("access-control-allow-methods: POST, OPTIONS\r\n"), std::string::npos) << a.head;
      }
    }
  }
  const std::size_t minutes = minutes_in(Clock::now() - began);
  for (const auto& c : cases) {
    EXPECT_TRUE(test_support::eventually([&] { return !events_of(crash, c.kind).empty(); }, 60s)) << c.kind;
  }
  for (const std::string kind : {"external_agent_prompt.invalid_token", "media_image_bridge.cors_origin_denied",
                                 "media_video_bridge.cors_origin_denied"}) {
    EXPECT_LE(events_of(crash, kind).size(), minutes) << kind;
  }
}

// Any web page can make Origins without end (an iframe each): a thousand
// distinct ones at the two Blender routes are answered as always and cost the
// same as any other flood of refusals.
TEST(RefusedRequestsProcess, AThousandOriginsAtTheBlenderRoutesLeaveTheLogAndTheReportsBounded) {
  fakes::FakeCrashService crash;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  test_support::RunningApp app(QUORREL_APP_PATH, home, {{"QUORREL_SENTRY_DSN", crash.dsn()}});
  ASSERT_TRUE(app.port()) << app.logs();
  const int port = *app.port();

  constexpr int kOrigins = 1000;
  const std::string body = R"({"type":"get_scene_info"})";
  const auto began = Clock::now();
  for (int i = 0; i < kOrigins; ++i) {
    const char* path = i % 2 == 0 ? "/v1/blender" : "/v1/blender/managed";
    const Answer a = ask(port, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                           "Origin: https://evil{}.example\r\nContent-Type: text/plain\r\n"
                                           "Content-Length: {}\r\n\r\n{}",
                                           path, port, i, body.size(), body));
    ASSERT_EQ(a.status, 403) << path << " " << i << "\n" << a.head << a.body;
    ASSERT_EQ(a.body, "") << path;
    ASSERT_NE(a.head.find("access-control-allow-methods: POST, OPTIONS\r\n"), std::string::npos) << a.head;
    ASSERT_EQ(a.head.find("access-control-allow-origin"), std::string::npos) << a.head;
  }
  const auto span = Clock::now() - began;

  // Ten lines a minute, the rest counted in the summary when the minute ends.
  static const std::regex summary(R"(\[local-server\] … and (\d+) more refused requests)");
  const std::string line_prefix =
      "[app_lib::core::server::cors][WARN] [blender] denied CORS origin for /v1/blender: https://evil";
  std::size_t lines = 0;
  std::size_t summaries = 0;
  std::size_t counted = 0;
  auto tally = [&] {
    const std::string logs = app.logs();
    lines = count_of(logs, line_prefix);
    summaries = 0;
    counted = 0;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), summary); it != std::sregex_iterator(); ++it) {
      ++summaries;
      counted += std::stoul((*it)[1]);
    }
    return lines + counted == kOrigins;
  };
  EXPECT_TRUE(test_support::eventually(tally, 180s)) << lines << " lines, " << counted << " counted";
  const std::size_t minutes = minutes_in(Clock::now() - began);
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, 10 * minutes);
  EXPECT_GE(summaries, 1u);
  EXPECT_LE(summaries, minutes);
  EXPECT_NE(app.logs().find(line_prefix + "0.example"), std::string::npos);

  // At most one report a minute, without the log tail or the user.
  ASSERT_TRUE(
      test_support::eventually([&] { return !events_of(crash, "blender_bridge.cors_origin_denied").empty(); }, 60s));
  const auto reports = events_of(crash, "blender_bridge.cors_origin_denied");
  EXPECT_LE(reports.size(), minutes_in(span));
  for (const auto& report : reports) {
    const json event = report.event();
    EXPECT_TRUE(report.attachments().empty()) << event.dump();
    EXPECT_FALSE(event.contains("user")) << event.dump();
    EXPECT_FALSE(event.value("tags", json::object()).contains("diagnostic_logs")) << event.dump();
  }
  EXPECT_EQ(reports.front().event()["extra"].value("detail", ""), "https://evil0.example");
}

// The refusals any page can send without a credential, no-cors, at the MCP
// route and the relay's routes (no token) and the plugin routes (a page's
// Origin): each is answered as always, and the log keeps ten lines a minute
// of all of them, then counts; a refused relay request writes no other line.
TEST(RefusedRequestsProcess, McpAndPluginRefusalsShareTheTenLinesAMinute) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  test_support::RunningApp app(QUORREL_APP_PATH, home);
  ASSERT_TRUE(app.port()) << app.logs();
  const int port = *app.port();

  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string line;  // the refusal's log line, as far as it is the same each time
  } cases[] = {
      {"POST", "/mcp", 401,
       "[app_lib::core::server::mcp_route][INFO] [mcp] POST client=unknown protocol=none -> 401 rejected"},
      {"POST", "/v1/plugins/some-plugin", 403,
       "[app_lib::core::server::plugins_route][WARN] [plugins-route] denied CORS origin"},
      {"POST", "/v1/responses", 401,
       "[agent-messages] rejecting request with missing/invalid scoped token: method=POST path=/v1/responses"},
      {"GET", "/v1/models", 401,
       "[agent-messages] rejecting request with missing/invalid scoped token: method=GET path=/v1/models"},
  };
  constexpr int kRepeats = 300;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const auto began = Clock::now();
  for (int i = 0; i < kRepeats; ++i) {
    for (const auto& c : cases) {
      const Answer a = ask(port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                             "Origin: https://page.example\r\nContent-Type: text/plain\r\n"
                                             "Content-Length: {}\r\n\r\n{}",
                                             c.method, c.path, port, body.size(), body));
      ASSERT_EQ(a.status, c.status) << c.path << " " << i << "\n" << a.head << a.body;
    }
  }
  static const std::regex summary(R"(\[local-server\] … and (\d+) more refused requests)");
  std::size_t lines = 0;
  std::size_t counted = 0;
  auto tally = [&] {
    const std::string logs = app.logs();
    lines = 0;
    for (const auto& c : cases) lines += count_of(logs, c.line);
    counted = 0;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), summary); it != std::sregex_iterator(); ++it) {
      counted += std::stoul((*it)[1]);
    }
    return lines + counted == std::size(cases) * kRepeats;
  };
  EXPECT_TRUE(test_support::eventually(tally, 180s)) << lines << " lines, " << counted << " counted";
  const std::size_t minutes = minutes_in(Clock::now() - began);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10 * minutes);
  EXPECT_EQ(count_of(app.logs(), "[agent-messages] inbound request: "), 0u) << "a refused relay request's own line";
}

}  // namespace refused_requests_process
}  // namespace
