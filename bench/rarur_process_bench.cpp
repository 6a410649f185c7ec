// The coding-agent runtime's supervision: 256 MiB written by the fake agent
// and delivered as Stdout events, beside the same amount read by a plain loop
// from a pipe that `head` fills; and the time from start to the first output
// through the child layer, beside a bare posix_spawn.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/async/runtime.h"
#include "platform/facts/child_process.h"
#include "src/core/rarur_process/spawn.h"

#ifdef QUORREL_FAKE_RARUR_AGENT_PATH

extern char** environ;

namespace {

namespace spawn = app_lib::core::rarur_process::spawn;
constexpr std::size_t kBurstBytes = 256u << 20;

class CountingSink final : public spawn::StdioSink {
 public:
  void stdout_chunk(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    bytes_seen += bytes.size();
    ++chunks;
    cv.notify_all();
  }
  void stderr_chunk(std::vector<std::uint8_t>) override {}
  void terminated(const spawn::ExitInfo&, const std::optional<std::string>&) override {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes_seen = 0;
  std::size_t chunks = 0;
  bool ended = false;
};

platform::facts::ChildSpec agent(const std::string& script) {
  return {.program = QUORREL_FAKE_RARUR_AGENT_PATH,
          .args = {"app-server", "--listen", "stdio://"},
          .env = {"FAKE_RARUR_SCRIPT=" + script}};
}

void BM_AgentStdoutAsEvents(benchmark::State& state) {
  auto rt = platform::async::Runtime::create({.name = "bench", .worker_threads = 2}).value();
  for (auto _ : state) {
    auto child = platform::facts::start_child(agent("[{\"burst\":" + std::to_string(kBurstBytes) + "},{\"exit\":0}]"));
    if (!child) return state.SkipWithError(child.error().c_str());
    auto sink = std::make_shared<CountingSink>();
    auto process = spawn::spawn_os_process(std::move(*child), sink, rt.handle());
    std::unique_lock lock(sink->mu);
    sink->cv.wait(lock, [&] { return sink->ended; });
    if (sink->bytes_seen < kBurstBytes) state.SkipWithError("output lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurstBytes));
}
BENCHMARK(BM_AgentStdoutAsEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeadThroughAPipe(benchmark::State& state) {
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    auto child = platform::facts::start_child(
        {.program = "/usr/bin/head", .args = {"-c", std::to_string(kBurstBytes), "/dev/zero"}});
    if (!child) return state.SkipWithError(child.error().c_str());
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(child->stdout_fd.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    platform::facts::wait_child(child->pidfd.get());
    if (total < kBurstBytes) state.SkipWithError("output lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurstBytes));
}
BENCHMARK(BM_HeadThroughAPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnToFirstOutput(benchmark::State& state) {
  auto rt = platform::async::Runtime::create({.name = "bench", .worker_threads = 2}).value();
  for (auto _ : state) {
    auto child = platform::facts::start_child(agent("[]"));
    if (!child) return state.SkipWithError(child.error().c_str());
    auto sink = std::make_shared<CountingSink>();
    auto process = spawn::spawn_os_process(std::move(*child), sink, rt.handle());
    {
      std::unique_lock lock(sink->mu);
      sink->cv.wait(lock, [&] { return sink->chunks > 0; });
    }
    state.PauseTiming();
    process->kill();
    std::unique_lock lock(sink->mu);
    sink->cv.wait(lock, [&] { return sink->ended; });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnToFirstOutput)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnToFirstOutput(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) return state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = QUORREL_FAKE_RARUR_AGENT_PATH;
    char* argv[] = {path.data(), const_cast<char*>("app-server"), const_cast<char*>("--listen"),
                    const_cast<char*>("stdio://"), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) return state.SkipWithError("posix_spawn");
    char c = 0;
    if (::read(out[0], &c, 1) != 1) state.SkipWithError("no output");
    state.PauseTiming();
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PosixSpawnToFirstOutput)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

#endif
