#pragma once
// The start every headless probe shares: the application built on the headless
// backend, a watchdog that ends a probe stuck past its limit (so the test that
// runs it fails instead of hanging), and a callback once the window is ready.
#include <stdio.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/desktop/headless.h"
#include "src/lib/app.h"

namespace probe {

// Where say() writes: standard output, unless the probe's standard output is
// what its test looks at (a pipe nobody reads, one whose reader is gone).
inline std::FILE*& said_to() {
  static std::FILE* to = stdout;
  return to;
}

// The application logs to standard output from its own threads; the whole
// line goes out under stdio's lock so that no log line lands inside it.
inline void say(const std::string& line) {
  std::FILE* to = said_to();
  ::flockfile(to);
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
  ::funlockfile(to);
}

// Reaps a child this probe started, which the script expects to exit with 0;
// any other end is said on standard error, and the probe then exits non-zero
// so that the test that runs it fails.
inline bool reaped_cleanly(pid_t pid, const char* what) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) {
    std::cerr << what << " was killed by signal " << WTERMSIG(status) << "\n";
  } else {
    std::cerr << what << " exited with status " << WEXITSTATUS(status) << "\n";
  }
  return false;
}

// The JSON script a probe is run with (its one argument); none after a usage line.
inline std::optional<nlohmann::json> read_script(int argc, char** argv, const char* program) {
  if (argc != 2) {
    std::cerr << "usage: " << program << " <script file>\n";
    return std::nullopt;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The loopback server's port once it is bound; 0 when it is not within `limit`.
inline int loopback_port(const platform::desktop::headless::Page& page, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = page.invoke("local_server_port", nlohmann::json::object());
    if (answer.ok && std::holds_alternative<nlohmann::json>(answer.body) &&
        std::get<nlohmann::json>(answer.body).is_number()) {
      return std::get<nlohmann::json>(answer.body).get<int>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

struct HeadlessRun {
  // None: the probe has no limit of its own, and the test that runs it ends it at its own.
  std::optional<std::chrono::seconds> limit = std::chrono::seconds(90);
  // Also hand every run event to the application's own handler (its exit sequence).
  std::function<void(const platform::desktop::AppHandle&, const platform::desktop::RunEvent&)> on_event;
  std::function<void(const platform::desktop::AppHandle&)> on_ready;
};

// Returns the application's exit code, or 2 when it could not be built.
inline int run_headless_app(HeadlessRun run) {
  if (run.limit) {
    std::thread([limit = *run.limit] {
      std::this_thread::sleep_for(limit);
      say("timeout");
      std::_Exit(3);
    }).detach();
  }

  auto context = app_lib::create_context_on_thread();
  if (!context) return 2;
  auto builder = app_lib::make_builder();
  builder.backend(platform::desktop::BackendKind::headless);
  auto app = builder.build(std::move(*context));
  if (!app) {
    say("build failed: " + app.error().message);
    return 2;
  }
  return app->run_return(
      [run = std::move(run)](const platform::desktop::AppHandle& h, const platform::desktop::RunEvent& e) {
        if (run.on_event) run.on_event(h, e);
        if (e.kind != platform::desktop::RunEventKind::ready) return;
        // The steps wait on the event loop, so they run beside it.
        std::thread([h, on_ready = run.on_ready] { on_ready(h); }).detach();
      });
}

// Output and exit code of a shell command line (the arguments are the probe's own).
inline std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// One shell word, single-quoted.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace probe
