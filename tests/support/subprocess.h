#pragma once
// Runs a program to completion with captured standard output and error, an
// optional standard input and a hard time limit, so a hung child fails the test
// instead of hanging it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sanitizer.h"

namespace test_support {

struct ProcessResult {
  int exit_code = -1;      // valid when exited
  int term_signal = 0;     // nonzero when killed by a signal
  bool timed_out = false;  // killed because it ran past the limit
  bool stopped = false;    // killed because the test asked for it (`ProcessOptions::stop`)
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

struct ProcessOptions {
  std::string stdin_data;
  // Sanitizer builds start a child (a large instrumented binary) and run it
  // several times slower; the limit is there to catch a hang, not to time it.
  std::chrono::milliseconds timeout{kSanitizerBuild ? 150000 : 30000};
  // When set, the child gets exactly these variables instead of ours.
  std::optional<std::map<std::string, std::string>> env;
  // When set and it turns true, the child is killed: for a program that runs
  // until it is ended, once the test has seen what it needs.
  const std::atomic<bool>* stop = nullptr;
};

// argv[0] is the program path; arguments are passed as raw bytes.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The pids of this process's children that run `program`: what a test ends
// when a child it started in the background outlived it.
std::vector<pid_t> children_running(const std::filesystem::path& program);

// Waits on the process's pidfd (no polling) until it is gone; a pid that no
// longer exists counts as gone.
bool gone_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace test_support
