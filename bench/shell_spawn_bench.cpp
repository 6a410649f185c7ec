// The shell plugin's "spawn": 256 MiB that the fake coding agent writes in
// lines of 128 bytes (as an agent writes JSON lines), delivered to a headless
// page as one Stdout channel message a line (UTF-8 text) through the plugin's
// readers, its line splitting and its channel of one, beside `cat` of a 256 MiB file read from a
// pipe by a plain loop. The whole application runs headless in this process
// (as the tests' probes run it), so run this benchmark on its own:
//   quorrel_bench --benchmark_filter=ShellSpawn
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/desktop/headless.h"
#include "src/core/setup.h"
#include "tests/helpers/headless_app.h"

#ifdef QUORREL_FAKE_RARUR_AGENT_PATH

// POSIX leaves this declaration to the program. It stands outside the unnamed namespace so that it
// names the C library's variable, which posix_spawnp below hands to cat.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using nlohmann::json;
// 268,435,456 bytes, which is 2,097,152 lines of 128 bytes.
constexpr std::size_t kShellBurstBytes = 256u << 20;

// Result of one pass through the plugin. ok stays false until the closing Terminated message has
// been seen, and error then says which step failed. bytes adds up Stdout payloads only, while
// messages counts everything after the greeting, Terminated included.
struct SpawnRun {
  bool ok = false;
  std::string error;
  double seconds = 0;
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

// Starts the agent, waits for its greeting, asks for the burst over stdin and then follows the
// channel until Terminated is the last message. Each failing step returns early with its reason in
// error, so the caller has to look at ok before using the figures.
SpawnRun spawn_through_the_plugin(const desktop::AppHandle& h) {
  SpawnRun run;
  auto page = desktop::headless::page(h, "main");
  if (!page) {
    run.error = "no page";
    return run;
  }
  // The same number goes into the channel reference and into every later wait, which is how the
  // messages are found again.
  constexpr std::uint32_t kChannel = 1;
  auto spawned = page->invoke("plugin:shell|spawn", {{"program", "rarur-package"},
                                                     {"args", nullptr},
                                                     {"onEvent", desktop::channel_reference(kChannel)},
                                                     {"options", {{"encoding", "utf-8"}}}});
  // The reply body is a variant. When it holds no JSON the pointer is null, and the error text
  // says "bytes" instead of dumping it.
  const json* spawned_body = std::get_if<json>(&spawned.body);
  if (!spawned.ok || !spawned_body || !spawned_body->is_number()) {
    run.error = "spawn refused: " + (spawned_body ? spawned_body->dump() : std::string("bytes"));
    return run;
  }
  const auto pid = spawned_body->get<std::uint64_t>();
  page->wait_for_channel_messages(kChannel, 1, std::chrono::seconds(10));  // the agent's greeting
  // Whatever has arrived by now, the greeting included, is left out of the totals below.
  const std::size_t before = page->channel_messages(kChannel).size();
  // Taken before the request is written, so the measured time includes stdin_write itself.
  const auto start = std::chrono::steady_clock::now();
  // Two commands, one a line: the burst, whose value is the full byte count and not a number of
  // lines, and then the exit that leads to the Terminated message.
  auto written = page->invoke(
      "plugin:shell|stdin_write",
      {{"pid", pid}, {"buffer", "{\"burst_lines\":" + std::to_string(kShellBurstBytes) + "}\n{\"exit\":0}\n"}});
  if (!written.ok) {
    const json* body = std::get_if<json>(&written.body);
    run.error = "stdin_write refused: " + (body ? body->dump() : std::string("bytes"));
    return run;
  }
  // One message a line, then Terminated.
  for (std::size_t want = before + kShellBurstBytes / 128 + 1;; ++want) {
    // With one greeting the first wait is for 1 + 2,097,152 + 1 = 2,097,154 messages. If the last
    // one is not Terminated yet, because some other message came in between, the loop asks for one
    // more and looks again. The 300 seconds apply to each wait.
    if (!page->wait_for_channel_messages(kChannel, want, std::chrono::seconds(300))) {
      run.error = "the output did not arrive";
      return run;
    }
    const auto messages = page->channel_messages(kChannel);
    if (messages.back().value("event", "") != "Terminated") continue;
    // The clock stops before the payloads are added up, so the summing is not charged to the
    // plugin.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = before; i < messages.size(); ++i) {
      // get_ref reads each payload in place, which avoids copying some two million strings.
      if (messages[i].value("event", "") == "Stdout")
        run.bytes += messages[i]["payload"].get_ref<const std::string&>().size();
    }
    run.messages = messages.size() - before;
    run.ok = true;
    return run;
  }
}

void BM_ShellSpawnStdout256MiB(benchmark::State& state) {
  const fs::path home = bench_support::fresh_dir("shell-spawn");
  fs::create_directories(home / "res" / "resources" / "rarur-package" / "bin");
  // The fake agent is placed under the folder that QUORREL_RESOURCE_DIR names below. copy_file
  // reports an error when the target exists, hence the fresh folder.
  fs::copy_file(QUORREL_FAKE_RARUR_AGENT_PATH, home / "res" / "resources" / "rarur-package" / "bin" / "rarur");
  // The application's folders for this run only; the rest of the benchmark
  // run gets its environment back.
  struct Restore {
    // An empty optional means the variable was not set, and it is removed again; a variable that
    // was set but empty gets its empty value back.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // Runs on every way out of the benchmark, including the early returns after SkipWithError.
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
    }
  } restore;
  const std::vector<std::pair<std::string, std::string>> vars = {{"HOME", home.string()},
                                                                 {"XDG_DATA_HOME", (home / "xdg").string()},
                                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                 {"XDG_RUNTIME_DIR", home.string()},
                                                                 {"APP_NAME", "ShellSpawnBench"},
                                                                 {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                                                 {"QUORREL_RESOURCE_DIR", (home / "res").string()}};
  for (const auto& [name, value] : vars) {
    // The old value is copied into the list before setenv, which may invalidate the pointer getenv
    // returned.
    const char* old = std::getenv(name.c_str());
    restore.saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  for (auto _ : state) {
    // Filled through a reference from on_ready, so it is declared outside the call and outlives
    // the application's run.
    SpawnRun run;
    probe::run_headless_app({
        .limit = std::chrono::seconds(600),
        .on_event = app_lib::core::setup::on_run_event,
        .on_ready =
            [&run](const desktop::AppHandle& h) {
              run = spawn_through_the_plugin(h);
              // Requested after a failed run as well, so the application does not stay up until
              // its limit.
              h.exit(0);
            },
    });
    if (!run.ok) return state.SkipWithError(run.error.c_str());
    // Covers the burst only; the benchmark's own time also contains the application's start and
    // end.
    state.counters["plugin_s"] = run.seconds;
    state.counters["plugin_MiB_per_s"] = static_cast<double>(run.bytes) / (1024.0 * 1024.0) / run.seconds;
    state.counters["messages"] = static_cast<double>(run.messages);
    // Compares payload bytes, so a lost or shortened line fails the run even though Terminated
    // arrived.
    if (run.bytes != kShellBurstBytes) return state.SkipWithError("not every byte arrived");
  }
}
BENCHMARK(BM_ShellSpawnStdout256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShellSpawnCatThroughAPipe256MiB(benchmark::State& state) {
  const fs::path dir = bench_support::fresh_dir("shell-cat");
  const fs::path file = dir / "bytes";
  {
    // The inner scope closes the stream, so all 256 chunks of 1 MiB are written out before cat
    // opens the file.
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kShellBurstBytes / chunk.size(); ++i) out << chunk;
  }
  for (auto _ : state) {
    int pipe_fds[2];
    // Close-on-exec keeps both original descriptors out of cat. The copy that dup2 makes on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // argv needs writable char pointers, so both words live in named strings that outlast the
    // spawn.
    std::string cat = "cat", path = file.string();
    char* argv[] = {cat.data(), path.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Returns the error number directly instead of setting errno, and looks cat up on the PATH.
    const int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    // The parent's write end is closed right after this, whether or not cat started. While this
    // process held it open, the read loop would never see the end of the file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      return state.SkipWithError("cat did not start");
    }
    std::size_t total = 0;
    char buf[8192];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) total += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after waitpid, so cat's exit is part of the time, as the agent's exit is in the
    // plugin's run.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cat_s"] = seconds;
    state.counters["cat_MiB_per_s"] = static_cast<double>(total) / (1024.0 * 1024.0) / seconds;
    if (total != kShellBurstBytes) return state.SkipWithError("cat gave a different length");
  }
}
BENCHMARK(BM_ShellSpawnCatThroughAPipe256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#endif  // QUORREL_FAKE_RARUR_AGENT_PATH
