// The start-up installation log snapshot: four 1.5 MB log tails read, redacted
// and built into one JSON body of at most 5 MiB, beside jq building the same
// object from the same files with --rawfile (no redaction, no cutting). Time
// per snapshot, and peak memory: the process's high-water mark for ours (run
// this benchmark alone for a clean figure), the child's for jq.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/logging/bootstrap.h"

namespace {

namespace fs = std::filesystem;
namespace bootstrap = app_lib::core::logging::bootstrap;

struct LogFiles {
  bench_support::ScratchDir scratch{"snapshot-bench"};
  fs::path data = scratch.path() / "data";
  fs::path app_log = data / "logs" / "app-1.0.0.log";
  fs::path sdk_log = data / "logs" / "openai-sdk.log";
  fs::path ext_log = scratch.path() / "state" / "Quorrel" / "logs" / "blender-extension.log";
  fs::path rollout = data / "rarur-app-server" / "a" / "b" / "sessions" / "2026" / "01" / "02" / "rollout-1.jsonl";

  static void fill(const fs::path& p, std::string_view line) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (std::size_t n = 0; n < 1'600'000; n += line.size()) out << line;
  }

  LogFiles() {
    ::setenv("XDG_STATE_HOME", (scratch.path() / "state").c_str(), 1);
    fill(
        app_log,
        "[2026-01-12][10:14:04][app_lib::core::auth][INFO] [auth] event=session_refreshed user=jane.doe@example.com\n");
    fill(sdk_log, "[sdk] POST /v1/responses status=200 authorization: Bearer sk-proj-abcDEF123_xyz0123456789\n");
    fill(ext_log, "[blender] operator=render frame=12 samples=128 device=gpu time_ms=845 memory_mb=2048\n");
    fill(rollout, "{\"type\":\"event_msg\",\"payload\":{\"text\":\"key sk-proj-abcDEF123_xyz0123456789 used\"}}\n");
  }

  static const LogFiles& get() {
    static const LogFiles files;
    return files;
  }
};

long max_rss_kib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

void BM_StartupSnapshotAssembly(benchmark::State& state) {
  const LogFiles& f = LogFiles::get();
  const long before = max_rss_kib(RUSAGE_SELF);
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    auto snapshot = bootstrap::read_snapshot(f.data, "1.0.0", bootstrap::kStartupTailBytes);
    std::string body = bootstrap::build_upload_body("linux", "x86_64", "1.0.0", false, std::move(snapshot)).dump();
    body_bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_mib"] = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = static_cast<double>(max_rss_kib(RUSAGE_SELF)) / 1024.0;
  state.counters["rss_growth_mib"] = static_cast<double>(max_rss_kib(RUSAGE_SELF) - before) / 1024.0;
}
BENCHMARK(BM_StartupSnapshotAssembly)->Unit(benchmark::kMillisecond)->Iterations(5);

// jq reads the whole files (it has no tail reader), so it is given the
// same four files; its output goes to /dev/null.
void BM_JqRawfileObject(benchmark::State& state) {
  if (!bench_tools::on_path("jq")) {
    state.SkipWithError("jq not installed");
    return;
  }
  const LogFiles& f = LogFiles::get();
  std::vector<std::string> args = {
      "jq",
      "-n",
      "-c",
      "--rawfile",
      "a",
      f.app_log.string(),
      "--rawfile",
      "o",
      f.sdk_log.string(),
      "--rawfile",
      "b",
      f.ext_log.string(),
      "--rawfile",
      "r",
      f.rollout.string(),
      "{app_log:$a,app_version:\"1.0.0\",arch:\"x86_64\",blender_ext_log:$b,"
      "metadata:{diagnostic_schema:\"desktop_log_snapshot_v1\",source:\"desktop-bootstrap\","
      "tail_bytes_per_file:1500000},openai_sdk_log:$o,os:\"linux\",rarur_rollout_log:$r}"};
  long child_peak = 0;
  for (auto _ : state) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "jq", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("jq did not start");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    child_peak = std::max(child_peak, usage.ru_maxrss);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(child_peak) / 1024.0;
}
BENCHMARK(BM_JqRawfileObject)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
