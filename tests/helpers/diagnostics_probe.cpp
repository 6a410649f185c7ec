// The whole application as a process, for the diagnostics and session tests:
//   diagnostics_probe <script file>
// The script is a JSON object:
//   {"phase": "store", "token": "...", "log_line": "..."}
//     signs in as the page does (set_session_token), appends the line to the
//     application log and ends the application;
//   {"phase": "run", "calls": [{"command": "...", "args": {...}}, ...], "close": true}
//     makes the calls from the main window's page one after the other, printing
//     "answer <command> ok|error <JSON>" for each, then closes the main window
//     as the person would and prints "closed"; it keeps running (the last
//     window's exit is held back) until the test ends it. A call
//     {"remove": "<folder>"} instead removes that folder as the person
//     might between two calls, and prints "removed <folder>".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/setup.h"
#include "src/lib/app.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

using probe::say;

std::string answer_line(const std::string& command, const desktop::InvokeResponse& answer) {
  const json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json("<bytes>");
  return "answer " + command + (answer.ok ? " ok " : " error ") + body.dump();
}

void store_phase(const desktop::AppHandle& app, const desktop::headless::Page& page, const json& script) {
  auto answer = page.invoke("set_session_token", {{"token", script.value("token", "")}});
  say(answer_line("set_session_token", answer));
  const auto data = app_lib::core::app::commands::get_vesk_data_folder_path();
  std::ofstream(app_lib::core::logging::app_log_path(data / "logs", app.config().version), std::ios::app)
      << script.value("log_line", "") << "\n";
  say("stored");
  app.exit(0);
}

void run_phase(const desktop::headless::Page& page, const json& script) {
  for (const auto& call : script.value("calls", json::array())) {
    if (call.contains("remove")) {
      const std::filesystem::path folder = call.value("remove", "");
      // The running program may write into it meanwhile (a removal then
      // meets a folder not empty): what it made goes too.
      std::error_code ec;
      for (int tries = 0; tries < 100; ++tries) {
        std::filesystem::remove_all(folder, ec);
        if (!ec) break;
      }
      say((ec ? "kept " : "removed ") + folder.string());
      continue;
    }
    const std::string command = call.value("command", "");
    auto answer = page.invoke(command, call.value("args", json::object()), {.timeout = std::chrono::seconds(40)});
    say(answer_line(command, answer));
  }
  if (script.value("close", false)) {
    page.user_close();
    say("closed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto script = probe::read_script(argc, argv, "diagnostics_probe");
  if (!script) return 64;
  return probe::run_headless_app({
      .on_event =
          [](const desktop::AppHandle& h, const desktop::RunEvent& e) {
            // Closing the last window would end the run before the close's
            // upload is seen; an explicit exit still ends it.
            if (e.kind == desktop::RunEventKind::exit_requested && !e.code) e.prevent_exit();
            app_lib::core::setup::on_run_event(h, e);
          },
      .on_ready =
          [script = *script](const desktop::AppHandle& h) {
            auto page = desktop::headless::page(h, "main");
            if (!page) {
              say("no page");
              std::_Exit(4);
            }
            if (script.value("phase", "") == "store") {
              store_phase(h, *page, script);
            } else {
              run_phase(*page, script);
            }
          },
  });
}
