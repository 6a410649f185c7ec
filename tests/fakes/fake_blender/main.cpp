// A stand-in for a Blender executable, for the tests of the Blender commands.
// Copy it to a file named "blender" (or into a bundle as "Blender"): the
// process scan knows it by the name its /proc/<pid>/exe link shows.
//
// Beside the copy, "fake_blender.json" tells it how to behave:
//   "version_line"  the line "--version" prints (default "Blender 4.2.1")
//   "ignore_term"   true: SIGTERM is ignored (default false)
//   "term_delay_ms" how long it takes to exit after SIGTERM (default 0)
// Every start that is not "--version" appends {"pid", "args"} as one line to
// "launches.jsonl" beside the copy, then runs until it is told to quit.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = ec ? fs::path(argv[0]).parent_path() : self.parent_path();
  nlohmann::json config = nlohmann::json::object();
  {
    std::ifstream in(dir / "fake_blender.json");
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) config = nlohmann::json::parse(text.str(), nullptr, false);
    if (!config.is_object()) config = nlohmann::json::object();
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << config.value("version_line", std::string("Blender 4.2.1")) << "\n  build date: test\n";
    return 0;
  }
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  {
    std::ofstream log(dir / "launches.jsonl", std::ios::app);
    log << nlohmann::json{{"pid", ::getpid()}, {"args", args}}.dump() << "\n";
  }
  if (config.value("ignore_term", false)) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, on_term);
  }
  while (g_term == 0) ::pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(config.value("term_delay_ms", 0)));
  return 0;
}
