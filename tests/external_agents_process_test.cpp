// Outside agent access in the whole application, run as a process: the page
// turns external agents on, a wrong token is refused, the real MCP SDK client
// connects, lists and pings, and its tool call returns the reply the chat
// wrote into the thread; the real Claude Code CLI sees the server connected
// over the modern protocol; clearing the token turns the endpoint off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSdkClient = fs::path(QUORREL_MCP_PEERS_DIR) / "quorrel_tool_client.mjs";
// Whether this folder exists decides if the SDK part of the test runs.
const fs::path kAgentsSdk = fs::path(QUORREL_MCP_PEERS_DIR) / "node_modules/@modelcontextprotocol/sdk";
const fs::path kAgentsClaude = QUORREL_CLAUDE_PEER_PATH;

// Built into the same folder as this test program.
fs::path agents_probe_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "external_agents_probe"; }

// The probe's printed lines sorted by their first word. Each vector keeps the order of printing,
// so index 0 is a command's first answer. `claude` holds an exit status and the printed text, and
// stays empty if no such line came.
struct ProbeOutput {
  test_support::ProcessResult process;
  std::map<std::string, std::vector<json>> answers;  // by command
  std::vector<json> curls;
  std::vector<json> sdk;
  std::vector<json> prompts;
  std::optional<std::pair<int, std::string>> claude;
};

TEST(ExternalAgentsProcess, OutsideClientsUseMcpWithTheConnectionToken) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  const bool have_sdk = fs::exists(kAgentsSdk);
  const bool have_claude = fs::exists(kAgentsClaude);
  // PATH is taken from the caller, with a fixed fallback because a std::string cannot be built
  // from the null that getenv() returns for an unset name.
  std::map<std::string, std::string> env = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "xdg").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", home.path().string()},
      {"APP_NAME", "AgentsTest"},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()},
  };
  // An empty path stands for a client that is not installed.
  const json script{{"sdk_client", have_sdk ? kSdkClient.string() : ""},
                    {"claude", have_claude ? kAgentsClaude.string() : ""},
                    {"home", (home / "claude-home").string()}};
  std::ofstream(home / "script.json") << script.dump();

  ProbeOutput r;
  r.process = test_support::run_process({agents_probe_path().string(), (home / "script.json").string()},
                                        {.timeout = 180s, .env = env});
  std::istringstream lines(r.process.out);
  std::string line;
  // Each line is a kind, a space and the rest. Lines without a space are passed over.
  while (std::getline(lines, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    if (kind == "answer") {
      // An answer reads like "external_agent_token ok null". After the two words are extracted,
      // getline() takes what remains, including the leading space, which the JSON parser skips. A
      // body may therefore contain spaces itself.
      std::istringstream words(rest);
      std::string name, ok;
      words >> name >> ok;
      std::string body;
      std::getline(words, body);
      r.answers[name].push_back(json{{"ok", ok == "ok"}, {"body", json::parse(body)}});
    } else if (kind == "curl") {
      r.curls.push_back(json::parse(rest));
    } else if (kind == "sdk") {
      // Parsed without exceptions: a line that is not JSON becomes a discarded value, which the
      // is_object() test below leaves out.
      r.sdk.push_back(json::parse(rest, nullptr, false));
    } else if (kind == "prompt") {
      r.prompts.push_back(json::parse(rest));
    } else if (kind == "claude") {
      // Split at the first space only: a number, then the CLI's output as one JSON string, so its
      // line breaks survive the line-by-line reading.
      auto gap = rest.find(' ');
      r.claude = {std::stoi(rest.substr(0, gap)), json::parse(rest.substr(gap + 1)).get<std::string>()};
    }
  }
  ASSERT_EQ(r.process.exit_code, 0) << r.process.out << r.process.err;

  // External agents were off until the page rotated the token.
  ASSERT_EQ(r.answers["external_agent_token"].size(), 1u) << r.process.out;
  // Asked before the rotation, so there is no token yet.
  EXPECT_EQ(r.answers["external_agent_token"][0]["body"], nullptr);
  // at() throws if the command never answered, where [] on an empty vector would be undefined.
  const json token = r.answers["external_agent_rotate_token"].at(0)["body"];
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>().size(), 64u);

  // In order: a wrong token, the right one, and the right one again after it was cleared. The
  // indexes below rely on that.
  ASSERT_EQ(r.curls.size(), 3u) << r.process.out;
  EXPECT_EQ(r.curls[0]["status"], "401") << "a wrong token";
  // The response body is itself JSON text inside the probe's JSON line, so it is parsed a second
  // time.
  EXPECT_EQ(json::parse(r.curls[0]["body"].get<std::string>())["error"]["code"], -32001);
  EXPECT_EQ(r.curls[1]["status"], "200");
  EXPECT_EQ(json::parse(r.curls[1]["body"].get<std::string>())["result"]["tools"][0]["name"], "quorrel");
  EXPECT_EQ(r.curls[2]["status"], "401") << "the cleared token turns the endpoint off";

  if (have_sdk) {
    std::map<std::string, json> steps;
    for (const auto& s : r.sdk) {
      // Indexed by step name, so the checks do not depend on the order of printing.
      if (s.is_object()) steps[s.value("step", "")] = s["value"];
    }
    // Comes first, so that a client failure is shown with its own message and not as a row of
    // missing steps.
    ASSERT_FALSE(steps.contains("error")) << steps["error"];
    EXPECT_EQ(steps["connect"]["name"], "quorrel");
    EXPECT_EQ(steps["tools"], json::array({"quorrel"}));
    EXPECT_EQ(steps["ping"], json::object());
    EXPECT_EQ(steps["call"]["result"]["content"], json::parse(R"([{"type":"text","text":"Made a red cube."}])"));
    // One tool call must reach the chat as exactly one prompt.
    ASSERT_EQ(r.prompts.size(), 1u);
    EXPECT_EQ(r.prompts[0]["prompt"], "make a red cube");
    // The call named no thread.
    EXPECT_EQ(r.prompts[0]["threadId"], nullptr);
  } else {
    GTEST_LOG_(WARNING) << "MCP SDK not installed (scripts/bootstrap): its part is skipped";
  }
  if (have_claude) {
    ASSERT_TRUE(r.claude);
    // Looked for as a substring, since the CLI prints other text around it.
    EXPECT_NE(r.claude->second.find("✔ Connected"), std::string::npos) << r.claude->second;
  } else {
    GTEST_LOG_(WARNING) << "Claude Code CLI not installed (scripts/bootstrap): its part is skipped";
  }

  // The clients were recorded as connected apps.
  const json connections = r.answers["external_agent_connections"].at(0)["body"];
  // A set, as one app may be listed more than once.
  std::set<std::string> apps;
  for (const auto& c : connections) apps.insert(c["app"].get<std::string>());
  if (have_sdk) {
    // The SDK client is recorded under the general name, while the CLI below has one of its own.
    EXPECT_TRUE(apps.contains("other")) << connections;
  }
  if (have_claude) {
    EXPECT_TRUE(apps.contains("claudeCode")) << connections;
  }
  EXPECT_TRUE(r.answers["external_agent_clear_token"].at(0)["ok"]);
}

}  // namespace
