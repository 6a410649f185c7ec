// The whole application with outside agent access, run as a process:
//   external_agents_probe <script file>
// The script names the real peers: {"sdk_client": <path of the SDK client
// script or "">, "claude": <path of the Claude Code CLI or "">, "home": <folder
// for the CLI's configuration>}. The probe plays the web interface: it turns
// external agents on with `external_agent_rotate_token`, answers every
// "external-agent-prompt" with `external_agent_accept` and writes the
// assistant's reply into the thread, the way a chat turn would. It prints
//   answer <name> <ok|err> <json>       page commands
//   curl <json>                         {"status", "body"} of requests made with curl
//   sdk <json line of the SDK client>
//   claude <exit code> <json text of its output>
//   prompt <json payload>               each "external-agent-prompt" seen
// and then asks the application to exit.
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
#include "src/core/server/http_server.h"
#include "src/core/setup.h"
#include "tests/helpers/external_agent_chat.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using probe::invoke;
using probe::quoted;
using probe::say;
using probe::shell;

void curl(std::uint16_t port, const std::string& token, const std::string& method, const std::string& body) {
  auto [code, out] = shell(
      fmt::format("curl -s -w '\\n%{{http_code}}' -X {} -H {} -H 'content-type: application/json' --data-binary {} "
                  "http://127.0.0.1:{}/mcp",
                  method, quoted("Authorization: Bearer " + token), quoted(body), port));
  auto cut = out.rfind('\n');
  say("curl " + json{{"status", cut == std::string::npos ? out : out.substr(cut + 1)},
                     {"body", cut == std::string::npos ? "" : out.substr(0, cut)}}
                    .dump());
}

void run_script(const desktop::AppHandle& h, const json& script) {
  static std::atomic<int> turns{0};
  h.listen("external-agent-prompt", [h](const desktop::Event& e) {
    say("prompt " + e.payload.dump());
    std::thread(probe::answer_prompt, h, e.payload, ++turns).detach();
  });
  invoke(h, "external_agent_token");
  const json token = invoke(h, "external_agent_rotate_token");
  auto port_state = h.try_state<app_lib::core::server::http_server::LocalServerPort>();
  if (!token.is_string() || !port_state || !port_state->port) {
    say("not ready");
    h.exit(0);
    return;
  }
  const std::string t = token.get<std::string>();
  const std::uint16_t port = *port_state->port;
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);

  curl(port, "wrong", "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  curl(port, t, "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");

  if (const std::string client = script.value("sdk_client", ""); !client.empty()) {
    auto [code, out] = shell(fmt::format("node {} {} {} 2>&1", quoted(client), quoted(url), quoted(t)));
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) say("sdk " + line);
  }
  if (const std::string claude = script.value("claude", ""); !claude.empty()) {
    const fs::path home = script.value("home", "");
    fs::create_directories(home);
    std::ofstream(home / ".claude.json")
        << json{{"mcpServers",
                 {{"quorrel", {{"type", "http"}, {"url", url}, {"headers", {{"Authorization", "Bearer " + t}}}}}}}}
               .dump();
    auto [code, out] = shell(fmt::format(
        "cd {} && HOME={} DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 {} mcp list 2>&1",
        quoted(home.string()), quoted(home.string()), quoted(claude)));
    say("claude " + std::to_string(code) + " " + json(out).dump());
  }
  invoke(h, "external_agent_connections");
  invoke(h, "external_agent_clear_token");
  curl(port, t, "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  h.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "external_agents_probe");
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
