// Running the outside tools (git, restic, …) that some benchmarks measure
// beside our own code.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace bench_tools {

inline bool on_path(const char* tool) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs the tool with its output discarded, reading `input` (a file) when one
// is named; true on exit status 0.
inline bool run_tool(std::vector<std::string> args, const std::string& input = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ToolRun {
  bool ok = false;
  double ms = 0;
  double peak_rss_mib = 0;
};

struct MeasuredOptions {
  std::filesystem::path cwd;     // empty: ours
  std::vector<std::string> env;  // "NAME=value" entries; empty: ours
  std::string out = "/dev/null";
  std::string err;  // empty: ours
};

// Runs the tool to its end: its wall time, exit and its own peak RSS (the
// largest of it and the helpers it waited for), taken by /usr/bin/time:
// Linux keeps a process's RSS high-water mark across exec, so a child
// spawned from this (possibly large) process would report ours.
inline ToolRun run_measured(std::vector<std::string> args, const MeasuredOptions& options = {}) {
  const std::filesystem::path rss_file =
      std::filesystem::temp_directory_path() / ("tool-rss-" + std::to_string(::getpid()) + ".txt");
  if (::access("/usr/bin/time", X_OK) == 0)
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = options.env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.err.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  ToolRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), options.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (std::ifstream in(rss_file); in) {
    double kib = 0;
    if (in >> kib) r.peak_rss_mib = kib / 1024.0;
  }
  std::error_code ec;
  std::filesystem::remove(rss_file, ec);
  return r;
}

}  // namespace bench_tools
