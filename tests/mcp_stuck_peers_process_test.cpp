// MCP servers that flood, stall or never end, over stdio, streamable HTTP
// and SSE, in the whole application: each fails alone with its own error
// within the configured short limits, and a well-behaved server beside it
// goes on answering its tool calls. An SSE server that names a message
// address of another origin is refused before anything is sent there.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/raw_http_server.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/free_port.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kServer = fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py";

// A remote fake server run for one case; it must still run when the case ends.
class RemoteServer {
 public:
  explicit RemoteServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", kServer.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~RemoteServer() {
    if (pid_ <= 0) return;
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the fake server ended by itself";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

json stdio_entry(const std::string& mode) {
  return {{"command", "/usr/bin/python3"}, {"args", {kServer.string(), "stdio", mode}}, {"env", json::object()}};
}

json remote_entry(const std::string& type, std::uint16_t port) {
  return {{"type", type},
          {"url", fmt::format("http://127.0.0.1:{}{}", port, type == "sse" ? "/sse" : "/mcp")},
          {"command", ""},
          {"args", json::array()},
          {"headers", {{"Authorization", "Bearer the-users-key"}}}};
}

// Processes of this machine that run the fake server over stdio.
// Children of this test's application only: another run of the suite may
// have its own servers of the same script at the same time.
std::size_t stdio_servers_running(const fs::path& home) {
  const std::string own_home = "HOME=" + home.string() + std::string(1, '\0');
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = test_support::file_text(e.path() / "cmdline");
    if (cmdline.find(kServer.string() + std::string(1, '\0') + "stdio") == std::string::npos) continue;
    const std::string environ = std::string(1, '\0') + test_support::file_text(e.path() / "environ");
    if (environ.find(std::string(1, '\0') + own_home) != std::string::npos) ++n;
  }
  return n;
}

json step(const std::string& invoke, json args) { return {{"invoke", invoke}, {"args", std::move(args)}}; }

class McpStuckPeers : public testing::Test {
 protected:
  McpStuckPeers() {
    env = {{"HOME", home.path().string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", home.path().string()},
           {"TMPDIR", home.path().string()},
           {"APP_NAME", "McpStuckPeers"},
           {"PATH", "/usr/bin:/bin"},
           {"NO_PROXY", "*"},
           {"QUORREL_MCP_INITIALIZE_TIMEOUT_SECS", "3"},
           {"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}};
    fs::create_directories(home / "xdg" / "McpStuckPeers" / "data");
    // Short limits of the user's own settings: a tool call and a listing wait 2 s.
    std::ofstream(home / "xdg" / "McpStuckPeers" / "data" / "mcp_config.json")
        << json{{"mcpServers", json::object()}, {"mcpSettings", {{"toolCallTimeoutSeconds", 2}}}}.dump();
  }

  std::map<int, json> run(const json& steps) {
    const fs::path file = home / "script.json";
    std::ofstream(file) << json{{"steps", steps}}.dump();
    process = test_support::run_process({QUORREL_MCP_PROBE_PATH, file.string()}, {.timeout = 180s, .env = env});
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

TEST_F(McpStuckPeers, EachStuckServerFailsAloneAndAGoodOneGoesOnAnswering) {
  struct Case {
    const char* transport;
    const char* mode;
    bool starts;        // the activation succeeds
    const char* error;  // part of the activation's error
  };
  const Case cases[] = {
      // Too many requests unanswered, or too many messages unread: whichever
      // bound the flood reaches first ends the connection.
      {"stdio", "flood", false, "Transport closed: the MCP server sent more than"},
      {"http", "flood", false, "Transport closed: the MCP server sent more than"},
      {"sse", "flood", false, "Transport closed: the MCP server sent more than"},
      {"stdio", "no_initialize", false, "no answer to initialize within 3000 ms"},
      // The remote handshake's limit is what is left of the 3 s after connecting.
      {"http", "no_initialize", false, "Transport closed: the MCP server did not take initialize within"},
      {"sse", "no_initialize", false, "Transport closed: the MCP server did not take initialize within"},
      {"stdio", "no_tools_list", true, ""},
      {"http", "no_tools_list", true, ""},
      {"sse", "no_tools_list", true, ""},
      {"stdio", "slow", true, ""},
      {"http", "slow", true, ""},
      {"sse", "slow", true, ""},
      {"stdio", "endless_pages", true, ""},
      {"http", "endless_pages", true, ""},
      {"sse", "endless_pages", true, ""},
  };
  const json call_good = step("call_tool", {{"toolName", "echo"}, {"serverName", "good"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.transport, c.mode));
    std::optional<RemoteServer> remote;
    json entry;
    if (std::string(c.transport) == "stdio") {
      entry = stdio_entry(c.mode);
    } else {
      const std::uint16_t port = test_support::free_loopback_port();
      remote.emplace(std::vector<std::string>{c.transport, c.mode, std::to_string(port)});
      ASSERT_TRUE(remote->started());
      ASSERT_TRUE(test_support::eventually([&] { return test_support::loopback_port_listening(port); }, 30s));
      entry = remote_entry(c.transport, port);
    }
    auto answers = run(json::array({
        step("activate_mcp_server", {{"name", "good"}, {"config", stdio_entry("good")}}),
        step("activate_mcp_server", {{"name", "bad"}, {"config", entry}}),
        call_good,
        step("get_tools_for_servers", {{"serverNames", {"bad"}}}),
        call_good,
    }));
    ASSERT_EQ(answers.size(), 5u) << process.out << process.err;
    EXPECT_EQ(answers[0], json({{"ok", true}, {"body", nullptr}}));
    EXPECT_EQ(answers[1]["ok"], c.starts) << answers[1];
    if (!c.starts) {
      EXPECT_NE(answers[1]["body"].get<std::string>().find(c.error), std::string::npos) << answers[1];
    }
    const json echoed = {{"ok", true}, {"body", {{"content", {{{"type", "text"}, {"text", "echo"}}}}}}};
    EXPECT_EQ(answers[2], echoed);
    // The stuck server offers nothing; it holds up nobody.
    EXPECT_EQ(answers[3], json({{"ok", true}, {"body", json::array()}}));
    EXPECT_EQ(answers[4], echoed);
    // No stdio child of a stuck server outlives the application.
    EXPECT_EQ(stdio_servers_running(home.path()), 0u);
  }
}

TEST_F(McpStuckPeers, AnSseEndpointOfAnotherOriginIsRefusedAndGetsNothing) {
  fakes::RawHttpServer other("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
  const std::uint16_t port = test_support::free_loopback_port();
  struct Case {
    const char* name;
    std::string endpoint;
  };
  const Case cases[] = {
      {"port", fmt::format("http://127.0.0.1:{}/steal", other.port())},
      {"host", fmt::format("http://localhost:{}/messages", port)},
      {"scheme", fmt::format("https://127.0.0.1:{}/messages", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServer remote({"sse", "good", std::to_string(port), c.endpoint});
    ASSERT_TRUE(remote.started());
    ASSERT_TRUE(test_support::eventually([&] { return test_support::loopback_port_listening(port); }, 30s));
    auto answers =
        run(json::array({step("activate_mcp_server", {{"name", "sse"}, {"config", remote_entry("sse", port)}})}));
    ASSERT_EQ(answers.size(), 1u) << process.out << process.err;
    EXPECT_EQ(answers[0],
              json({{"ok", false},
                    {"body", fmt::format("Failed to start SSE transport: the endpoint event named an address of "
                                         "another origin than the stream's: {}",
                                         c.endpoint)}}));
  }
  EXPECT_EQ(other.bytes_received(), 0u);
}

}  // namespace
