// The whole application, run as a process by the restart tests:
//   app_probe <marker file> <command> <JSON arguments>
// The first start calls the command from the main window's page; a command
// that restarts the application starts this program again with the same
// arguments, and that second start prints "second <data folder>" and ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/lib/app.h"

namespace desktop = platform::desktop;

namespace {

// Under stdio's lock, so the application's log lines never land inside it.
void say(const std::string& line) {
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: app_probe <marker file> <command> <JSON arguments>\n";
    return 64;
  }
  const std::filesystem::path marker = argv[1];
  const std::string command = argv[2];
  const nlohmann::json args = nlohmann::json::parse(argv[3]);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    say("timeout");
    std::_Exit(3);
  }).detach();

  if (std::filesystem::exists(marker)) {
    say("second " + app_lib::core::app::commands::get_vesk_data_folder_path().string());
    return 0;
  }
  std::ofstream(marker) << "started";

  auto context = app_lib::create_context_on_thread();
  if (!context) return 2;
  auto builder = app_lib::make_builder();
  builder.backend(desktop::BackendKind::headless);
  auto app = builder.build(std::move(*context));
  if (!app) {
    say("build failed: " + app.error().message);
    return 2;
  }
  say("first");
  return app->run_return([command, args](const desktop::AppHandle& h, const desktop::RunEvent& e) {
    if (e.kind != desktop::RunEventKind::ready) return;
    std::thread([h, command, args] {
      auto page = desktop::headless::page(h, "main");
      if (!page) {
        say("no page");
        std::_Exit(4);
      }
      auto answer = page->invoke(command, args, {.timeout = std::chrono::seconds(50)});
      say(std::string(answer.ok ? "answered " : "refused ") +
          (std::holds_alternative<nlohmann::json>(answer.body) ? std::get<nlohmann::json>(answer.body).dump() : ""));
    }).detach();
  });
}
