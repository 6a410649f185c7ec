#include "src/core/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/facts/signals.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/runtime_test_hooks.h"
#include "src/core/server_runtime.h"

namespace app_lib {

namespace {

// Never destroyed: tasks may still be running when the process ends, and
// the process ends without tearing them down.
platform::async::Runtime* start_or_exit(platform::async::RuntimeOptions options) {
  auto created = platform::async::Runtime::create(std::move(options));
  if (!created) {
    // Before the log exists: one bounded write, as for every failed start.
    (void)platform::facts::write_line_before_log(
        STDERR_FILENO, "unable to start the async runtime: " + created.error().message(), std::chrono::seconds(2));
    std::_Exit(101);
  }
  return new platform::async::Runtime(std::move(*created));
}

// The tasks of spawn_for_process, kept only so that a test program can end
// them: the application starts them once per process, a test program once
// per application it starts.
struct ProcessTasks {
  std::mutex mu;
  std::vector<platform::async::JoinHandle<void>> tasks;  // guarded by mu
};

ProcessTasks& process_tasks() {
  static auto& t = *platform::lifetime::keep_until_exit<ProcessTasks>();
  return t;
}

}  // namespace

void spawn_for_process(boost::asio::awaitable<void> body) { keep_for_process(async_runtime().spawn(std::move(body))); }

void keep_for_process(platform::async::JoinHandle<void> task) {
  std::lock_guard lock(process_tasks().mu);
  std::erase_if(process_tasks().tasks, [](const auto& t) { return t.is_finished(); });
  process_tasks().tasks.push_back(std::move(task));
}

namespace test_hooks {

void end_process_tasks() {
  std::vector<platform::async::JoinHandle<void>> ending;
  {
    std::lock_guard lock(process_tasks().mu);
    ending.swap(process_tasks().tasks);
  }
  for (const auto& t : ending) t.abort();
  for (const auto& t : ending) t.state()->wait_blocking();
}

}  // namespace test_hooks

platform::async::Handle async_runtime() {
  static platform::async::Runtime* runtime = start_or_exit(platform::async::RuntimeOptions{.name = "quorrel-rt"});
  return runtime->handle();
}

platform::async::Handle server_runtime() {
  static platform::async::Runtime* runtime = [] {
    platform::async::RuntimeOptions options;
    options.name = "quorrel-srv";
    options.worker_threads = kServerWorkerThreads;
    return start_or_exit(std::move(options));
  }();
  return runtime->handle();
}

}  // namespace app_lib
