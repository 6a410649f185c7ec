// The whole application as a process, for the network-report tests:
//   network_report_probe <trigger> <JSON "input" of the route-invariant command>...
// Once the main window is ready it starts a network-block report with the
// trigger, then calls capture_rarur_route_invariant_rejection from the page
// once per further argument and prints each answer. It runs on until the test
// ends it (the limit only guards a hang).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/headless.h"
#include "src/core/logging/network_block_forensics.h"
#include "src/lib/app.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;

namespace {

using probe::say;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: network_report_probe <trigger> [<input JSON>...]\n";
    return 64;
  }
  static const std::string trigger = argv[1];
  std::vector<nlohmann::json> inputs;
  for (int i = 2; i < argc; ++i) inputs.push_back(nlohmann::json::parse(argv[i]));
  return probe::run_headless_app({.on_ready = [inputs](const desktop::AppHandle& h) {
    app_lib::core::logging::network_block_forensics::spawn_network_block_report(trigger);
    say("report started");
    auto page = desktop::headless::page(h, "main");
    if (!page) {
      say("no page");
      std::_Exit(4);
    }
    for (const auto& input : inputs) {
      auto answer = page->invoke("capture_rarur_route_invariant_rejection", {{"input", input}},
                                 {.timeout = std::chrono::seconds(30)});
      say(std::string(answer.ok ? "answered " : "refused ") +
          (std::holds_alternative<nlohmann::json>(answer.body) ? std::get<nlohmann::json>(answer.body).dump() : ""));
    }
  }});
}
