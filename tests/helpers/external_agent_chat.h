#pragma once
// The page's side of the outside-agent probes: commands invoked from the main
// window with their answers said on standard output, and the chat that takes
// an outside agent's prompt into a thread of its own.
//
//   h.listen("external-agent-prompt", [h](const desktop::Event& e) {
//     std::thread(probe::answer_prompt, h, e.payload, ++turns).detach();
//   });
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "tests/helpers/headless_app.h"

namespace probe {

inline nlohmann::json invoke(const platform::desktop::AppHandle& h, const std::string& name,
                             const nlohmann::json& args = nlohmann::json::object(),
                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
  using nlohmann::json;
  auto page = platform::desktop::headless::page(h, "main");
  auto answer = page->invoke(name, args, {.timeout = timeout});
  json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
  say("answer " + name + (answer.ok ? " ok " : " err ") + body.dump());
  return answer.ok ? body : json(nullptr);
}

// The chat starts a turn in a new thread with the user's message, accepts,
// and its reply lands once the tool call has read the thread as it was.
inline void answer_prompt(platform::desktop::AppHandle h, nlohmann::json prompt, int n) {
  using nlohmann::json;
  namespace fs = std::filesystem;
  const std::string thread = "thread-" + std::to_string(n);
  const fs::path folder = app_lib::core::app::commands::get_vesk_data_folder_path() / "threads" / thread;
  fs::create_directories(folder);
  const fs::path path = folder / "messages.jsonl";
  std::ofstream(path, std::ios::app) << json{{"role", "user"}, {"content", prompt["prompt"]}}.dump() << "\n";
  int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE);
  invoke(h, "external_agent_accept",
         {{"requestId", prompt["requestId"]}, {"threadId", thread}, {"turnId", "turn-" + std::to_string(n)}});
  pollfd pfd{watch, POLLIN, 0};
  ::poll(&pfd, 1, 30000);  // the follower has read the thread as it was
  ::close(watch);
  std::ofstream(path, std::ios::app) << json{{"role", "assistant"},
                                             {"content",
                                              json::array({{{"type", "text"}, {"text", "Made a red cube."}}})}}
                                            .dump()
                                     << "\n";
}

}  // namespace probe
