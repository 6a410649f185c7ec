// The whole application setting up outside agent apps from its page, run as
// a process:
//   agent_setup_probe <script file>
// The script: {"home": <HOME of the run>, "claude": <real Claude Code CLI or "">,
// "mcpb": <real bundle tool or "">, "comfy_runner": <the ComfyUI stand-in script>,
// "comfy_root": <a ComfyUI folder>}. The probe plays the web interface: each
// setup command, then the outside app reaching /mcp (the real CLI's `mcp
// list`, the ComfyUI node through its own client, the Claude Desktop relay),
// then forget, rotate and clear. It accepts every "external-agent-prompt" and
// writes the assistant's reply into the thread. It prints
//   answer <name> <ok|err> <json>
//   file <json {"name", "text"}>          files the setups wrote
//   run <json {"name", "code", "out"}>    outside programs it ran
//   exists <json {"name", "value"}>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/core/setup.h"
#include "tests/helpers/external_agent_chat.h"
#include "tests/helpers/headless_app.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using probe::invoke;
using probe::quoted;
using probe::say;
using probe::shell;

void run(const std::string& name, const std::string& command) {
  auto [code, out] = shell(command + " 2>&1");
  say("run " + json{{"name", name}, {"code", code}, {"out", out}}.dump());
}

void file(const std::string& name, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  say("file " + json{{"name", name}, {"text", in ? s.str() : std::string()}, {"present", bool(in)}}.dump());
}

void exists(const std::string& name, const fs::path& path) {
  say("exists " + json{{"name", name}, {"value", fs::exists(path)}}.dump());
}

void run_script(const desktop::AppHandle& h, const json& script) {
  static std::atomic<int> turns{0};
  h.listen("external-agent-prompt",
           [h](const desktop::Event& e) { std::thread(probe::answer_prompt, h, e.payload, ++turns).detach(); });
  const fs::path home = script.value("home", "");
  const std::string claude = script.value("claude", "");
  const std::string claude_env =
      fmt::format("cd {} && HOME={} DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                  quoted(home.string()), quoted(home.string()));

  // External agents are off: nothing is set up, nothing written.
  invoke(h, "external_agent_setup_rarur");
  exists("rarur home before", home / "rarur");
  invoke(h, "external_agent_rotate_token");

  invoke(h, "external_agent_setup_claude_code");
  file("claude.json", home / ".claude.json");
  if (!claude.empty()) run("claude mcp list", claude_env + " " + quoted(claude) + " mcp list");
  invoke(h, "external_agent_setup_grok");
  invoke(h, "external_agent_setup_rarur");
  file("config.toml", home / "rarur" / "config.toml");

  invoke(h, "external_agent_pick_comfyui_folder");  // no display: the dialog is cancelled
  const fs::path comfy = script.value("comfy_root", "");
  invoke(h, "external_agent_setup_comfyui", {{"customNodesDir", (comfy / "main.py").string()}});
  invoke(h, "external_agent_setup_comfyui", {{"customNodesDir", comfy.string()}});
  const fs::path package = comfy / "custom_nodes" / "ComfyUI-Quorrel";
  file("connection.json", package / "connection.json");
  run("comfyui node", fmt::format("python3 {} {} {}", quoted(script.value("comfy_runner", "")),
                                  quoted(package.string()), quoted("make a red cube")));

  invoke(h, "external_agent_setup_claude_desktop");
  // The opener runs on its own, unwaited, as a desktop opener does.
  (void)test_support::eventually(
      [&] {
        std::string text = test_support::file_text(home / "opened.log");
        return text.ends_with("quorrel.mcpb\n");
      },
      std::chrono::minutes(2));
  file("opened", home / "opened.log");
  const fs::path bundle = h.app_data_dir() / "claude-desktop" / "quorrel.mcpb";
  exists("bundle", bundle);
  if (const std::string mcpb = script.value("mcpb", ""); !mcpb.empty()) {
    const fs::path out = home / "unpacked";
    run("mcpb unpack", quoted(mcpb) + " unpack " + quoted(bundle.string()) + " " + quoted(out.string()));
    run("mcpb validate", quoted(mcpb) + " validate " + quoted((out / "manifest.json").string()));
    std::ifstream in(out / "manifest.json");
    json manifest = json::parse(in, nullptr, false);
    if (manifest.is_object()) {
      const json env = manifest["server"]["mcp_config"]["env"];
      const std::string lines =
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-ai","version":"1"}}})"
          "\n"
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
          "\n";
      std::ofstream(home / "relay-in.txt") << lines;
      run("relay",
          fmt::format("QUORREL_MCP_URL={} QUORREL_MCP_TOKEN={} node {} < {}", quoted(env.value("QUORREL_MCP_URL", "")),
                      quoted(env.value("QUORREL_MCP_TOKEN", "")), quoted((out / "server" / "index.js").string()),
                      quoted((home / "relay-in.txt").string())));
    }
  }
  invoke(h, "external_agent_connections");

  invoke(h, "external_agent_forget", {{"app", "claudeCode"}});
  file("claude.json after forget", home / ".claude.json");
  invoke(h, "external_agent_forget", {{"app", "grok"}});
  invoke(h, "external_agent_forget", {{"app", "other"}});
  invoke(h, "external_agent_forget", {{"app", "claudeDesktop"}});
  exists("bundle after forget", bundle);
  file("grok argv", home / "grok-argv.log");

  // A new token drops what the old one was written into.
  invoke(h, "external_agent_rotate_token");
  exists("package after rotate", package);
  file("config.toml after rotate", home / "rarur" / "config.toml");
  invoke(h, "external_agent_connections");
  invoke(h, "external_agent_setup_rarur");
  invoke(h, "external_agent_clear_token");
  file("config.toml after clear", home / "rarur" / "config.toml");
  h.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "agent_setup_probe");
  if (!read) return 64;
  const json script = *read;
  int code = probe::run_headless_app({
      .limit = std::chrono::seconds(170),
      .on_event = app_lib::core::setup::on_run_event,
      .on_ready = [script](const desktop::AppHandle& h) { run_script(h, script); },
  });
  say("exited");
  return code;
}
