// Privacy redaction over a realistic 1.5 MB application log tail: the crash-
// report path (credentials, e-mail, home paths) and the storage-upload path
// (credentials and e-mail only).
#include <benchmark/benchmark.h>

#include <string>

#include "src/core/logging/redact.h"
#include "tests/support/redaction_worst_cases.h"

namespace {
namespace redact = app_lib::core::logging::redact;

std::string log_tail() {
  const char* lines[] = {
      "[2026-01-12][10:14:03][app_lib::core::server][INFO] [server] event=request method=POST path=/v1/blender/op "
      "status=200 ms=12\n",
      "[2026-01-12][10:14:03][app_lib::core::threads][DEBUG] [threads] event=write thread=7f3a9c "
      "file=/Users/jane.doe/Library/Application Support/Quorrel/threads/7f3a9c.json\n",
      "[2026-01-12][10:14:04][app_lib::core::auth][INFO] [auth] event=session_refreshed user=jane.doe@example.com "
      "expires_in=3600\n",
      "[2026-01-12][10:14:04][app_lib::core::relay][WARN] [relay] event=upstream_retry attempt=2 error=\"connection "
      "reset by peer\"\n",
      "[2026-01-12][10:14:05][app_lib::core::mcp][INFO] [mcp] event=server_started name=blender "
      "cmd=/home/jane/.local/bin/mcp-blender args=--port 9876\n",
      "[2026-01-12][10:14:05][app_lib::core::relay][DEBUG] [relay] event=headers authorization: Bearer "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJl\n",
      "[2026-01-12][10:14:06][app_lib::core::extensions][INFO] [extensions] event=installed path=C:\\Users\\Jane "
      "Doe\\AppData\\Roaming\\Quorrel\\extensions version=1.4.2\n",
      "[2026-01-12][10:14:06][app_lib::core::blender][INFO] [blender] event=frame rendered=1 samples=128 device=gpu "
      "time_ms=845 memory_mb=2048\n",
      "[2026-01-12][10:14:07][app_lib::core::rarur][ERROR] [rarur] event=spawn_failed error=\"No such file or "
      "directory (os error 2)\" key=sk-proj-abcDEF123_xyz\n",
      "[2026-01-12][10:14:07][app_lib::core::updater][INFO] [updater] event=check "
      "url=https://releases.example.com/quorrel/latest.json current=2.2.15\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < 1'500'000; ++i) out += lines[(i * 7) % 10];
  return out;
}

const std::string& tail() {
  static const std::string t = log_tail();
  return t;
}

void BM_RedactCrashReport(benchmark::State& state) {
  for (auto _ : state) {
    std::string r = redact::scrub_home_paths(redact::redact(tail()));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail().size()));
}
BENCHMARK(BM_RedactCrashReport)->Unit(benchmark::kMillisecond);

void BM_RedactStorageUpload(benchmark::State& state) {
  for (auto _ : state) {
    std::string r = redact::redact(tail());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail().size()));
}
BENCHMARK(BM_RedactStorageUpload)->Unit(benchmark::kMillisecond);

void BM_ScrubHomePaths(benchmark::State& state) {
  for (auto _ : state) {
    std::string r = redact::scrub_home_paths(tail());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail().size()));
}
BENCHMARK(BM_ScrubHomePaths)->Unit(benchmark::kMillisecond);

// The crash-report path over inputs built for each rule's slowest case; the
// argument picks the input.
void BM_RedactWorstCase(benchmark::State& state) {
  static const auto inputs = test_support::redaction_worst_cases();
  const auto& in = inputs.at(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string r = redact::scrub_home_paths(redact::redact(in));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RedactWorstCase)->DenseRange(0, 18)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
