// The whole application, run as a process by the MCP host tests:
//   mcp_probe <script file>
// The script is a JSON object: "servers" (names that must connect at start-up;
// the probe waits up to 90 s for them), "locks" (how many lock files to wait
// for, 30 s at most), then "steps" ({"invoke": name,
// "args": {...}} or "args_text": the arguments as the page's text, called from
// the main window's page; with "spawn": true the step runs beside the next
// ones and is answered when it ends, before the exit; with "until_ok": N it
// is asked again every 50 ms, for at most N seconds, until it answers ok).
// With "lines_file" its lines go to that file instead of standard output. It
// prints
//   servers <json array of the connected names>
//   tools {"name": <name>, "tools": <json array of tool names>}
//   lockfile <name> <json text of the file>
//   answer <step> <ok|err> <json>
// and then asks the application to exit, which runs its exit sequence.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/desktop/headless.h"
#include "src/core/runtime.h"
#include "src/core/setup.h"
#include "src/core/state.h"
#include "src/lib/app.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
using json = nlohmann::json;

namespace {

using probe::say;

boost::asio::awaitable<json> connected(std::shared_ptr<app_lib::core::state::AppState> state) {
  auto services = co_await state->mcp_running_services->lock();
  json names = json::array();
  for (const auto& [name, service] : *services) names.push_back(name);
  co_return names;
}

boost::asio::awaitable<json> tools_of(std::shared_ptr<app_lib::core::state::AppState> state, std::string name) {
  auto services = co_await state->mcp_running_services->lock();
  json out = json::array();
  auto it = services->find(name);
  if (it == services->end()) co_return out;
  auto listing = it->second.list_all_tools();
  auto tools = co_await std::move(listing);
  if (!tools) co_return json(tools.error());
  for (const auto& t : *tools) out.push_back(t.value("name", ""));
  co_return out;
}

void run_script(const desktop::AppHandle& h, const json& script) {
  auto page = desktop::headless::page(h, "main");
  auto state = h.try_state<app_lib::core::state::AppState>();
  if (!page || !state) {
    say("no page or state");
    std::_Exit(4);
  }
  const json wanted = script.value("servers", json::array());
  json names = json::array();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    auto r = app_lib::async_runtime().block_on(connected(state));
    if (r) names = *r;
    bool all = true;
    for (const auto& w : wanted) all = all && std::find(names.begin(), names.end(), w) != names.end();
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  say("servers " + names.dump());
  for (const auto& n : names) {
    auto tools = app_lib::async_runtime().block_on(tools_of(state, n.get<std::string>()));
    say("tools " + json{{"name", n}, {"tools", tools ? *tools : json(nullptr)}}.dump());
  }
  // The lock files while the servers run (the exit step removes ours); a
  // lock is written once its server has been verified, so wait for "locks".
  auto lock_count = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(h.app_data_dir(), ec)) {
      n += e.path().filename().string().starts_with("mcp_lock_");
    }
    return n;
  };
  const auto lock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lock_count() < script.value("locks", 0u) && std::chrono::steady_clock::now() < lock_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(h.app_data_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("mcp_lock_")) continue;
    std::ifstream lock(e.path());
    std::stringstream contents;
    contents << lock.rdbuf();
    say("lockfile " + name + " " + json(contents.str()).dump());
  }
  auto ask = [page](const json& step, int index) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(step.value("until_ok", 0));
    for (;;) {
      desktop::headless::CallOptions options{.timeout = std::chrono::seconds(30)};
      if (step.contains("args_text")) options.args_text = step["args_text"].get<std::string>();
      auto answer =
          page->invoke(step["invoke"].get<std::string>(), step.value("args", json::object()), std::move(options));
      if (!answer.ok && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
      say("answer " + std::to_string(index) + (answer.ok ? " ok " : " err ") + body.dump());
      return;
    }
  };
  int index = 0;
  std::vector<std::thread> beside;
  for (const auto& step : script.value("steps", json::array())) {
    if (step.value("spawn", false)) {
      beside.emplace_back(ask, step, index++);
    } else {
      ask(step, index++);
    }
  }
  for (auto& t : beside) t.join();
  h.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "mcp_probe");
  if (!read) return 64;
  const json script = *read;
  if (script.contains("lines_file")) {
    std::FILE* lines = std::fopen(script["lines_file"].get<std::string>().c_str(), "w");
    if (lines == nullptr) return 64;
    probe::said_to() = lines;
  }
  int code = probe::run_headless_app({
      .limit = std::chrono::seconds(150),
      .on_event = app_lib::core::setup::on_run_event,
      .on_ready = [script](const desktop::AppHandle& h) { run_script(h, script); },
  });
  say("exited");
  return code;
}
