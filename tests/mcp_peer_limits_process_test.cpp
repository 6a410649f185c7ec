// What a remote MCP server can make the running application hold, and whom it
// trusts to be that server: a small compressed answer of very many values,
// which the program never asked for, is refused as sent, never inflated, and a server entry on a loopback port is
// served only by a listener of the program's own user or of root. (An event that never ends is a row of the peer-bounds
// suite.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/raw_http_server.h"
#include "tests/support/gzip.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string http_reply(const std::string& headers, const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n", headers, body.size()) +
         body;
}

// An MCP server's answer to initialize, as one JSON body.
std::string initialize_reply() {
  return http_reply("Content-Type: application/json\r\n",
                    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{},)"
                    R"("serverInfo":{"name":"fake","version":"1"}}})");
}

json remote_entry(const std::string& type, std::uint16_t port, const std::string& path) {
  return {{"type", type},
          {"url", fmt::format("http://127.0.0.1:{}{}", port, path)},
          {"command", ""},
          {"args", json::array()},
          {"headers", {{"Authorization", "Bearer the-users-key"}}}};
}

json activate(const std::string& name, const json& entry) {
  return {{"invoke", "activate_mcp_server"}, {"args", {{"name", name}, {"config", entry}}}};
}

class McpPeerLimits : public testing::Test {
 protected:
  McpPeerLimits() {
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"TMPDIR", home.path().string()},
           {"APP_NAME", "McpPeerLimits"},
           {"PATH", "/usr/bin:/bin"},
           {"NO_PROXY", "*"},
           {"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}};
    fs::create_directories(home / "xdg" / "McpPeerLimits" / "data");
    // No server starts by itself: each case activates its own.
    std::ofstream(home / "xdg" / "McpPeerLimits" / "data" / "mcp_config.json")
        << json{{"mcpServers", json::object()}}.dump();
  }

  // Each step's answer, {"ok": …, "body": …}, by index.
  std::map<int, json> run(const json& steps, bool as_other_user = false) {
    const fs::path file = home / "script.json";
    std::ofstream(file) << json{{"steps", steps}}.dump();
    std::vector<std::string> argv{QUORREL_MCP_PROBE_PATH, file.string()};
    if (as_other_user) {
      EXPECT_TRUE(test_support::give_to_other_user(home.path()));
      const std::string nobody = std::to_string(test_support::kNobody);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", "--"});
    }
    process = test_support::run_process(argv, {.timeout = 180s, .env = env});
    std::map<int, json> answers;
    std::istringstream lines(process.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, index, verdict;
      words >> kind >> index >> verdict;
      if (kind != "answer") continue;
      std::string rest;
      std::getline(words, rest);
      answers[std::stoi(index)] = json{{"ok", verdict == "ok"}, {"body", json::parse(rest)}};
    }
    return answers;
  }

  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  std::map<std::string, std::string> env;
  test_support::ProcessResult process;
};

// The program asks no MCP server for a compressed answer, so one sent anyway
// is taken as the bytes it is: not JSON, and nothing is inflated to hold.
TEST_F(McpPeerLimits, ASmallCompressedAnswerItNeverAskedForIsRefusedUninflated) {
  std::string many = "[0";
  many.reserve(60'000'002);
  while (many.size() < 60'000'000) many += ",0";
  many += "]";
  const std::string packed = test_support::gzip(many);
  ASSERT_LT(packed.size(), 100'000u);
  fakes::RawHttpServer server(http_reply("Content-Type: application/json\r\nContent-Encoding: gzip\r\n", packed));
  fakes::RawHttpServer plain(initialize_reply());
  auto answers = run(json::array({activate("many", remote_entry("http", server.port(), "/mcp")),
                                  activate("plain", remote_entry("http", plain.port(), "/mcp"))}));
  ASSERT_EQ(answers.size(), 2u) << process.out << process.err;
  EXPECT_EQ(answers[0], json({{"ok", false},
                              {"body", "Failed to connect to server: the server answered with text that is not JSON"}}))
      << process.out;
  EXPECT_EQ(answers[1], json({{"ok", true}, {"body", nullptr}})) << process.out;
}

// A server that sends ping requests whose ids are objects of about a million
// values before its initialize answer: each is answered invalid-request with
// id null, none is kept or copied, and the server goes on serving. The
// program's peak stays within a margin of the peak a well-behaved server of
// the same size leaves: one whose listing is the largest message a client
// takes.
TEST_F(McpPeerLimits, PingIdsThatAreTreesAreAnsweredWithIdNullAndNotKept) {
  const fs::path server = fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py";
  auto entry = [&](const char* mode) {
    return json{{"command", "/usr/bin/python3"}, {"args", {server.string(), "stdio", mode}}, {"env", json::object()}};
  };
  auto answers = run(json::array({
      activate("heavy", entry("heavy")),
      {{"invoke", "get_tools_for_servers"}, {"args", {{"serverNames", {"heavy"}}}}},
  }));
  ASSERT_EQ(answers.size(), 2u) << process.out << process.err;
  ASSERT_EQ(answers[0], json({{"ok", true}, {"body", nullptr}})) << process.out;
  const long well_behaved_kb = process.peak_rss_kb;

  answers = run(json::array({
      activate("trees", entry("tree_ids_checked")),
      {{"invoke", "get_tools_for_servers"}, {"args", {{"serverNames", {"trees"}}}}},
      {{"invoke", "call_tool"}, {"args", {{"toolName", "echo"}, {"serverName", "trees"}}}},
  }));
  ASSERT_EQ(answers.size(), 3u) << process.out << process.err;
  EXPECT_EQ(answers[0], json({{"ok", true}, {"body", nullptr}})) << process.out;
  // The server names its tool after the answers it read: all twenty null.
  EXPECT_NE(answers[1].dump().find("null_ids_20_other_0"), std::string::npos) << answers[1];
  EXPECT_EQ(answers[2], json({{"ok", true}, {"body", {{"content", {{{"type", "text"}, {"text", "echo"}}}}}}}));
  // The margin: the two largest messages the unread queue may hold while the
  // reader is behind, and in a sanitizer build the quarantine of freed
  // memory (256 MiB). Kept, the twenty trees would cost several times that.
  const long margin_kb = (256 + (test_support::kSanitizerBuild ? 256 : 0)) * 1024;
  EXPECT_LE(process.peak_rss_kb, well_behaved_kb + margin_kb)
      << process.peak_rss_kb / 1024 << " MB against " << well_behaved_kb / 1024 << " MB";
  std::fprintf(stderr, "[ row ] tree ids: peak %ld MB, a largest listing %ld MB\n", process.peak_rss_kb / 1024,
               well_behaved_kb / 1024);
}

// The program runs as nobody (uid A). Its server entries point at three
// loopback ports: one held by A, one by root, one by another uid B, which
// must not see a byte (the entry's key among them).
TEST_F(McpPeerLimits, ALoopbackServerIsServedOnlyByAListenerOfThisUserOrRoot) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  constexpr uid_t kOtherUid = 4242;
  fakes::RawHttpServer of_a(initialize_reply(), test_support::listener_of_other_user(test_support::kNobody));
  fakes::RawHttpServer of_root(initialize_reply());
  fakes::RawHttpServer of_b(initialize_reply(), test_support::listener_of_other_user(kOtherUid));
  struct Case {
    const char* name;
    const fakes::RawHttpServer* server;
    json answer;
  };
  const Case cases[] = {
      {"of_a", &of_a, json{{"ok", true}, {"body", nullptr}}},
      {"of_root", &of_root, json{{"ok", true}, {"body", nullptr}}},
      {"of_b", &of_b,
       json{{"ok", false},
            {"body", fmt::format("Failed to connect to server: loopback port {} is held by uid {}, not by this user "
                                 "(uid {}); nothing was sent",
                                 of_b.port(), kOtherUid, test_support::kNobody)}}},
  };
  json steps = json::array();
  for (const Case& c : cases) steps.push_back(activate(c.name, remote_entry("http", c.server->port(), "/mcp")));
  auto answers = run(steps, /*as_other_user=*/true);
  ASSERT_EQ(answers.size(), std::size(cases)) << process.out << process.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[static_cast<int>(i)], cases[i].answer) << process.out;
    EXPECT_GE(cases[i].server->connections(), 1u);
  }
  EXPECT_GT(of_a.bytes_received(), 0u);
  EXPECT_GT(of_root.bytes_received(), 0u);
  EXPECT_EQ(of_b.bytes_received(), 0u);
}

}  // namespace
