// HTTP/2 trailer fields on a request the application is already answering,
// run as a process: an outside agent's `/mcp` request whose body ends with a
// trailer frame of 24 fields, sent while the route reads the body, is
// answered as the same request without them, and the route's own log line
// still names the protocol version the request's head gave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/h2_agent.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace http2_trailers_process {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Http2TrailersProcess, TrailersDuringAnMcpBodyLeaveTheAnswerAsWithoutThem) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const std::string token(64, 'a');
  const fs::path app_data = home / "data" / "com.quorrel.app";
  fs::create_directories(app_data);
  fs::permissions(app_data, fs::perms(0700));
  std::ofstream(app_data / "external-agent-token") << token;
  test_support::RunningApp app(QUORREL_APP_PATH, home);
  ASSERT_TRUE(app.port()) << app.logs();
  const auto port = static_cast<std::uint16_t>(*app.port());

  const std::vector<std::pair<std::string, std::string>> head{
      {"authorization", "Bearer " + token},
      {"content-type", "application/json"},
      {"mcp-protocol-version", "2025-06-18"},
  };
  // Blanks between the members make the body long enough that the route
  // gives the stream's window back while it reads, before the rest is sent.
  const std::string body = R"({"jsonrpc":"2.0","id":1,)" + std::string(700'000, ' ') + R"("method":"tools/list"})";
  const std::size_t first_part = 600'000;
  std::vector<std::pair<std::string, std::string>> trailers;
  for (int i = 0; i < 24; ++i) trailers.emplace_back(fmt::format("x-trailer-{}", i), std::string(40, 'v'));

  struct Case {
    const char* name;
    bool with_trailers;
  } cases[] = {{"without trailers", false}, {"with trailers", true}};
  std::vector<test_support::H2Agent::StreamEnd> ends;
  for (const auto& c : cases) {
    test_support::H2Agent agent(port);
    ASSERT_TRUE(agent.post("/mcp", head, "", /*ended=*/false)) << c.name;
    // The server's settings (its larger window) hold once we acknowledged them.
    ASSERT_TRUE(agent.read_settings_ack()) << c.name;
    ASSERT_TRUE(agent.send_body(body.substr(0, first_part), /*ended=*/false)) << c.name;
    ASSERT_TRUE(agent.read_until_stream_window_update()) << c.name;
    if (c.with_trailers) {
      ASSERT_TRUE(agent.send_body(body.substr(first_part), /*ended=*/false)) << c.name;
      ASSERT_TRUE(agent.send_trailers(trailers)) << c.name;
    } else {
      ASSERT_TRUE(agent.send_body(body.substr(first_part), /*ended=*/true)) << c.name;
    }
    auto end = agent.read_to_stream_end();
    ASSERT_TRUE(end) << c.name;
    EXPECT_FALSE(end->reset) << c.name;
    ends.push_back(*end);
  }
  EXPECT_EQ(ends[0].status, "200");
  EXPECT_EQ(ends[1].status, ends[0].status);
  EXPECT_EQ(ends[1].body, ends[0].body);
  const json answer = json::parse(ends[0].body, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << ends[0].body;
  EXPECT_EQ(answer["result"]["tools"][0]["name"], "quorrel") << ends[0].body;

  // Both requests' lines name the version of their heads.
  EXPECT_TRUE(test_support::eventually([&] {
    return count_of(app.logs(), "[mcp] tools/list client=unknown protocol=2025-06-18 -> 200") == 2;
  })) << app.logs();
}

}  // namespace http2_trailers_process
}  // namespace
