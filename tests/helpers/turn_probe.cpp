// The whole application, run as a process by the agent-turn tests:
//   turn_probe <script file>
// The script is a JSON object:
//   "orphan": true     before the start, a detached `sleep` is recorded in the
//                      agents' process record as if an earlier run retained it
//                      (prints "@@probe orphan 0 <pid>");
//   "steps": in order
//     {"invoke": name, "args": {...}}  a command from the main window's page;
//     {"http": {"path", "body", "origin"}} one POST to the loopback server;
//     {"wait_event": name}             waits up to 60 s for the page event;
//     {"wait_file": path}              waits up to 60 s until the file exists
//                                      (a fake service marks what it received).
// A string "$port" in a step is the loopback server's port. Each step prints
// "@@probe answer <n> <ok|err> <json>"; at the end every "checkpoints:*"
// event the page received prints "@@probe event <n> <name> <json>", in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/desktop/headless.h"
#include "platform/facts/facts.h"
#include "platform/facts/process.h"
#include "src/lib/context.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
using json = nlohmann::json;

namespace {

using probe::say;

// A `sleep` that is nobody's child here (its parent exits at once), written to
// the process record under the identity the application checks.
bool record_orphan() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pipe_fds[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  pid_t sleeper = 0;
  (void)!::read(pipe_fds[0], &sleeper, sizeof sleeper);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (!probe::reaped_cleanly(middle, "the orphan's parent")) return false;
  // The exec has happened once the process shows its new executable.
  std::optional<std::string> exe;
  for (int i = 0; i < 500 && (!exe || exe->find("sleep") == std::string::npos); ++i) {
    exe = platform::facts::process_exe(static_cast<std::uint32_t>(sleeper));
    if (!exe || exe->find("sleep") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto lookup = platform::facts::process_lookup(static_cast<std::uint32_t>(sleeper));
  auto* found = std::get_if<platform::facts::ProcessFound>(&lookup);
  if (found == nullptr || !exe) {
    std::cerr << "the orphan " << sleeper << " was not found\n";
    return false;
  }
  const auto folder = platform::facts::data_home() / std::string(app_lib::context::kIdentifier);
  std::filesystem::create_directories(folder);
  json record = {{"version", 1},
                 {"processes", json::array({{{"pid", sleeper}, {"startTime", found->start_time}, {"exe", *exe}}})}};
  std::ofstream(folder / "rarur-retained-processes.json") << record.dump();
  say("@@probe orphan 0 " + std::to_string(sleeper));
  return true;
}

json http_post(int port, const json& spec) {
  const std::string body = spec.value("body", json::object()).dump();
  std::string request = "POST " + spec.value("path", "/") + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nconnection: close\r\n" +
                        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  if (spec.contains("origin")) request += "origin: " + spec["origin"].get<std::string>() + "\r\n";
  request += "\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return json{{"status", 0}};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply.size() < 12) return json{{"status", 0}};
  return json{{"status", std::stoi(reply.substr(9, 3))}};
}

void run_script(const desktop::AppHandle& h, const json& script) {
  auto page = desktop::headless::page(h, "main");
  if (!page) {
    say("no page");
    std::_Exit(4);
  }
  const int port = probe::loopback_port(*page, std::chrono::seconds(60));
  int index = 0;
  for (json step : script.value("steps", json::array())) {
    std::string text = step.dump();
    for (std::size_t at; (at = text.find("\"$port\"")) != std::string::npos;) {
      text.replace(at, 7, std::to_string(port));
    }
    step = json::parse(text);
    bool ok = true;
    json body;
    if (step.contains("http")) {
      body = http_post(port, step["http"]);
    } else if (step.contains("wait_file")) {
      const std::filesystem::path file = step["wait_file"].get<std::string>();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ok = std::filesystem::exists(file);
      body = ok;
    } else if (step.contains("wait_event")) {
      auto event = page->wait_for_event(step["wait_event"].get<std::string>(), std::chrono::seconds(60));
      ok = event.has_value();
      body = event ? event->payload : json(nullptr);
    } else {
      auto answer = page->invoke(step["invoke"].get<std::string>(), step.value("args", json::object()),
                                 {.timeout = std::chrono::seconds(60)});
      ok = answer.ok;
      body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
    }
    say("@@probe answer " + std::to_string(index++) + (ok ? " ok " : " err ") + body.dump());
  }
  int n = 0;
  for (const auto& e : page->events()) {
    if (!e.name.starts_with("checkpoints:")) continue;
    say("@@probe event " + std::to_string(n++) + " " + e.name + " " + e.payload.dump());
  }
  h.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "turn_probe");
  if (!read) return 64;
  const json script = *read;
  if (script.value("orphan", false) && !record_orphan()) return 70;

  return probe::run_headless_app({.limit = std::chrono::seconds(150),
                                  .on_event = {},
                                  .on_ready = [script](const desktop::AppHandle& h) { run_script(h, script); }});
}
