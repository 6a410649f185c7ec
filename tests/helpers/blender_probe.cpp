// The whole application, run as a process by the Blender command tests:
//   blender_probe <script file>
// The script is a JSON object with "steps", in order: {"invoke": name,
// "args": {...}} is called from the main window's page; {"signal": file}
// creates the file and {"wait_for": file} waits (30 s at most) until the test
// created that one, so the test can change the world between two calls;
// {"await_install": n} waits (60 s at most) until the page has received n
// final (not pending) "blender-install-status" events, and
// {"await_install_status": {...}} until that status arrives after the last
// call. It writes one line per
// call to the file named by "answers" (the application's own log lines share
// standard output, so they could split a printed line)
//   answer <step> <ok|err> <json>
// then one line per "blender-install-status" event the page received
//   install <json>
// and one per telemetry event ("game-telemetry", "blender-perf")
//   event <json>
// and one per plug-in hint ("blender-render-power")
//   power <json>
// {"await_event":
// name, "seconds": n, "count": k} waits until the page has received k events of that name;
// at the end the page asks the application to exit, which runs its exit sequence.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/desktop/headless.h"
#include "src/core/setup.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
using json = nlohmann::json;

namespace {

using probe::say;

void run_script(const desktop::AppHandle& h, const json& script) {
  auto page = desktop::headless::page(h, "main");
  if (!page) {
    say("no page");
    std::_Exit(4);
  }
  std::ofstream answers(script.value("answers", std::string()), std::ios::app);
  int index = 0;
  auto install_events = [&] {
    std::vector<json> found;
    for (const auto& e : page->events()) {
      if (e.name == "blender-install-status") found.push_back(e.payload);
    }
    return found;
  };
  std::size_t seen_at_call = 0;
  for (const auto& step : script.value("steps", json::array())) {
    if (step.contains("await_install_status")) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool arrived = false;
      while (!arrived && std::chrono::steady_clock::now() < deadline) {
        auto events = install_events();
        for (std::size_t k = seen_at_call; k < events.size(); ++k)
          arrived = arrived || events[k] == step["await_install_status"];
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    if (step.contains("await_event")) {
      const std::string name = step["await_event"].get<std::string>();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(step.value("seconds", 60));
      const std::size_t want = step.value("count", 1);
      auto arrived = [&] {
        std::size_t n = 0;
        for (const auto& e : page->events()) n += e.name == name ? 1 : 0;
        return n >= want;
      };
      while (!arrived() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (step.contains("signal")) {
      std::ofstream(step["signal"].get<std::string>()) << "1";
      continue;
    }
    if (step.contains("await_install")) {
      const std::size_t want = step["await_install"].get<std::size_t>();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        std::size_t finals = 0;
        for (const auto& e : page->events()) {
          if (e.name == "blender-install-status" && e.payload.value("status", "") != "pending") ++finals;
        }
        if (finals >= want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    if (step.contains("wait_for")) {
      const std::filesystem::path file = step["wait_for"].get<std::string>();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    seen_at_call = install_events().size();
    auto answer = page->invoke(step["invoke"].get<std::string>(), step.value("args", json::object()),
                               {.timeout = std::chrono::seconds(60)});
    json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
    answers << "answer " << index++ << (answer.ok ? " ok " : " err ") << body.dump() << std::endl;
  }
  for (const auto& e : page->events()) {
    if (e.name == "blender-install-status") answers << "install " << e.text << std::endl;
    if (e.name == "game-telemetry" || e.name == "blender-perf") answers << "event " << e.payload.dump() << std::endl;
    if (e.name == "blender-render-power") answers << "power " << e.payload.dump() << std::endl;
  }
  h.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "blender_probe");
  if (!read) return 64;
  const json script = *read;
  int code = probe::run_headless_app({
      .limit = std::chrono::seconds(150),
      .on_event = app_lib::core::setup::on_run_event,
      .on_ready = [script](const desktop::AppHandle& h) { run_script(h, script); },
  });
  say("exited");
  return code;
}
