// Setting up outside agent apps from the page of the running application:
// the real Claude Code CLI, a Grok stand-in that logs its arguments, Rarur's
// config.toml, the ComfyUI node (run through its own client against /mcp)
// and the Claude Desktop bundle (unpacked and validated by the real bundle
// tool, its relay run against /mcp); then forget, rotate and clear undo them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/file_text.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSetupClaude = QUORREL_CLAUDE_PEER_PATH;
const fs::path kMcpb = fs::path(QUORREL_MCPB_PEER_DIR) / "node_modules/.bin/mcpb";
const fs::path kComfyRunner = QUORREL_COMFY_RUNNER_PATH;

fs::path setup_probe_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "agent_setup_probe"; }

void write_setup_script(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

struct Output {
  std::map<std::string, std::vector<json>> answers;  // by command, in order
  std::map<std::string, json> files, runs, exists;
};

Output parse(const std::string& out) {
  Output r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space), rest = line.substr(space + 1);
    if (kind == "answer") {
      std::istringstream words(rest);
      std::string name, ok, body;
      words >> name >> ok;
      std::getline(words, body);
      r.answers[name].push_back(json{{"ok", ok == "ok"}, {"body", json::parse(body)}});
    } else if (kind == "file" || kind == "run" || kind == "exists") {
      json v = json::parse(rest);
      (kind == "file" ? r.files : kind == "run" ? r.runs : r.exists)[v["name"]] = v;
    }
  }
  return r;
}

TEST(AgentSetupProcess, EachSetupLetsItsAppReachMcpAndForgetRotateClearUndoIt) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  const bool have_claude = fs::exists(kSetupClaude);
  const bool have_mcpb = fs::exists(kMcpb);
  // The outside apps the setups look for: the real Claude Code CLI, a Grok
  // that logs its arguments, and a system opener that logs what it opens.
  fs::create_directories(home / "bin");
  if (have_claude) fs::create_symlink(kSetupClaude, home / "bin" / "claude");
  // Both also record the environment they were started with.
  write_setup_script(home / "bin" / "grok",
                     "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$HOME/grok-argv.log\"\necho >> \"$HOME/grok-argv.log\"\n"
                     "env >> \"$HOME/grok-env.log\"\n");
  write_setup_script(home / "bin" / "xdg-open",
                     "#!/bin/sh\necho \"$1\" >> \"$HOME/opened.log\"\nenv >> \"$HOME/opener-env.log\"\n");
  fs::create_directories(home / "ComfyUI" / "custom_nodes");
  std::ofstream(home / "ComfyUI" / "main.py") << "# ComfyUI\n";

  const std::string path =
      (home / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::map<std::string, std::string> env = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "xdg").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", home.path().string()},
      {"APP_NAME", "AgentSetupTest"},
      {"PATH", path},
      {"RARUR_HOME", (home / "rarur").string()},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()},
      // Our own secrets, which neither an agent's `mcp add` nor the opener may inherit.
      {"QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours"},
      {"QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours"},
  };
  const json script{{"home", home.path().string()},
                    {"claude", have_claude ? (home / "bin" / "claude").string() : ""},
                    {"mcpb", have_mcpb ? kMcpb.string() : ""},
                    {"comfy_runner", kComfyRunner.string()},
                    {"comfy_root", (home / "ComfyUI").string()}};
  std::ofstream(home / "script.json") << script.dump();

  auto process = test_support::run_process({setup_probe_path().string(), (home / "script.json").string()},
                                           {.timeout = 180s, .env = env});
  ASSERT_EQ(process.exit_code, 0) << "signal " << process.term_signal << (process.timed_out ? " (timed out)" : "")
                                  << process.out << process.err;
  const Output r = parse(process.out);
  auto answer = [&](const std::string& name, std::size_t i) {
    auto it = r.answers.find(name);
    if (it == r.answers.end() || it->second.size() <= i) return json{{"ok", false}, {"body", "no answer"}};
    return it->second[i];
  };

  // Off: the setup is refused and writes nothing.
  EXPECT_EQ(answer("external_agent_setup_rarur", 0)["body"],
            json::parse(R"({"code": "external_agents_disabled", "kind": "failed"})"));
  EXPECT_FALSE(r.exists.at("rarur home before")["value"]);
  const json token = answer("external_agent_rotate_token", 0)["body"];
  ASSERT_TRUE(token.is_string()) << process.out;
  const std::string bearer = "Bearer " + token.get<std::string>();

  // Claude Code: the real CLI stored our server and reaches it.
  if (have_claude) {
    EXPECT_TRUE(answer("external_agent_setup_claude_code", 0)["ok"]) << answer("external_agent_setup_claude_code", 0);
    const json config = json::parse(r.files.at("claude.json")["text"].get<std::string>());
    const json server = config["mcpServers"]["quorrel"];
    EXPECT_EQ(server["type"], "http");
    EXPECT_TRUE(server["url"].get<std::string>().starts_with("http://127.0.0.1:")) << server;
    EXPECT_EQ(server["headers"], json({{"Authorization", bearer}}));
    EXPECT_NE(r.runs.at("claude mcp list")["out"].get<std::string>().find("✔ Connected"), std::string::npos)
        << r.runs.at("claude mcp list");
    const json after = json::parse(r.files.at("claude.json after forget")["text"].get<std::string>());
    EXPECT_FALSE(after.contains("mcpServers") && after["mcpServers"].contains("quorrel")) << after;
  } else {
    GTEST_LOG_(WARNING) << "Claude Code CLI not installed (scripts/bootstrap): its part is skipped";
  }

  // Grok: remove then add at setup, remove at forget.
  EXPECT_TRUE(answer("external_agent_setup_grok", 0)["ok"]);
  const std::string url = json::parse(r.files.at("connection.json")["text"].get<std::string>())["url"];
  EXPECT_EQ(r.files.at("grok argv")["text"],
            "mcp|remove|quorrel|-s|user|\n"
            "mcp|add|quorrel|" +
                url + "|-t|http|-H|Authorization: " + bearer +
                "|-s|user|\n"
                "mcp|remove|quorrel|-s|user|\n");

  // Neither the agent's CLI nor the system opener got our secrets.
  for (const char* log : {"grok-env.log", "opener-env.log"}) {
    const std::string seen = test_support::file_text(home / log);
    EXPECT_NE(seen.find("HOME=" + home.path().string() + "\n"), std::string::npos) << log << " was not written";
    for (const char* secret : {"QUORREL_UPDATER_SIGNING_KEY", "QUORREL_OTLP_INGEST_TOKEN", "-of-ours"}) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " reached " << log;
    }
  }

  // Rarur: our entry in a fresh config.toml; rotate removes it; clear finds none.
  EXPECT_TRUE(answer("external_agent_setup_rarur", 1)["ok"]);
  EXPECT_EQ(r.files.at("config.toml")["text"], "[mcp_servers.\"quorrel\"]\nurl = \"" + url +
                                                   "\"\nhttp_headers = { Authorization = \"" + bearer + "\" }\n");
  EXPECT_EQ(r.files.at("config.toml after rotate")["text"], "");

  // ComfyUI: the folder dialog (cancelled without a display), a bad folder, then the package, and the node gets its
  // answer over /mcp.
  EXPECT_EQ(answer("external_agent_pick_comfyui_folder", 0), json({{"ok", true}, {"body", nullptr}}));
  EXPECT_EQ(answer("external_agent_setup_comfyui", 0)["body"],
            json::parse(R"({"code": "comfyui_invalid_folder", "kind": "missing"})"));
  EXPECT_TRUE(answer("external_agent_setup_comfyui", 1)["ok"]) << answer("external_agent_setup_comfyui", 1);
  const json node_run = r.runs.at("comfyui node");
  ASSERT_EQ(node_run["code"], 0) << node_run;
  std::string node_line;
  std::istringstream node_lines(node_run["out"].get<std::string>());
  for (std::string l; std::getline(node_lines, l);) {
    if (l.starts_with("{")) node_line = l;
  }
  const json node = json::parse(node_line, nullptr, false);
  EXPECT_EQ(node["answer"], "Made a red cube.");
  EXPECT_EQ(node["render_shape"], json::array({1, 64, 64, 3}));
  EXPECT_EQ(node["display"], json({{"QuorrelTask", "Quorrel"}}));
  EXPECT_FALSE(r.exists.at("package after rotate")["value"]) << "rotating removes the installed package";

  // Claude Desktop: opened with the system opener, unpacked and validated by
  // the real tool, and its relay lists our tool.
  EXPECT_TRUE(answer("external_agent_setup_claude_desktop", 0)["ok"])
      << answer("external_agent_setup_claude_desktop", 0);
  EXPECT_TRUE(r.exists.at("bundle")["value"]);
  EXPECT_TRUE(r.files.at("opened")["text"].get<std::string>().ends_with("claude-desktop/quorrel.mcpb\n"));
  if (have_mcpb) {
    EXPECT_EQ(r.runs.at("mcpb validate")["code"], 0) << r.runs.at("mcpb validate");
    const json relay = r.runs.at("relay");
    ASSERT_EQ(relay["code"], 0) << relay;
    std::istringstream lines(relay["out"].get<std::string>());
    std::vector<json> replies;
    std::string line;
    while (std::getline(lines, line)) replies.push_back(json::parse(line));
    ASSERT_EQ(replies.size(), 2u) << relay;
    std::map<int, json> by_id;
    for (const auto& reply : replies) by_id[reply["id"].get<int>()] = reply;
    EXPECT_EQ(by_id[1]["result"]["serverInfo"]["name"], "quorrel") << relay;
    EXPECT_EQ(by_id[2]["result"]["tools"][0]["name"], "quorrel") << relay;
  } else {
    GTEST_LOG_(WARNING) << "the bundle tool is not installed (scripts/bootstrap): its part is skipped";
  }
  EXPECT_FALSE(r.exists.at("bundle after forget")["value"]);

  // Forget: "other" cannot be forgotten; the rest are dropped from the list.
  EXPECT_EQ(answer("external_agent_forget", 2)["body"],
            json::parse(R"({"code": "unsupported_app", "kind": "failed"})"));
  const json listed = answer("external_agent_connections", 0)["body"];
  std::set<std::string> apps;
  for (const auto& c : listed) apps.insert(c["app"].get<std::string>());
  EXPECT_TRUE(apps.contains("grok") && apps.contains("rarur") && apps.contains("comfyui") &&
              apps.contains("claudeDesktop"))
      << listed;
  EXPECT_EQ(answer("external_agent_connections", 1)["body"], json::array()) << "rotating forgets every app";
  EXPECT_TRUE(answer("external_agent_clear_token", 0)["ok"]);
  EXPECT_EQ(r.files.at("config.toml after clear")["text"], "") << "clearing removes the entry set up after the rotate";
}

}  // namespace
