// The SHA-256 of a scene the page cache holds, as a restore checks its copy
// and records the scene it replaces (sha256_file), beside `sha256sum` of the
// same file. The scene is QUORREL_BENCH_SCENE_MIB MiB (1024 by default) of
// pseudo-random bytes, read once before the timing so that both sides hash
// from memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/checkpoints/vorn/engine.h"

namespace {

namespace stdfs = std::filesystem;
namespace engine = app_lib::core::checkpoints::vorn::engine;
using HashClock = std::chrono::steady_clock;

std::size_t hash_scene_bytes() {
  const char* mib = std::getenv("QUORREL_BENCH_SCENE_MIB");
  const std::size_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024;
  return (n == 0 ? 1 : n) << 20;
}

// The scene, written once per run and read through so that the page cache holds it.
const stdfs::path& cached_scene() {
  static const stdfs::path path = [] {
    const stdfs::path p = bench_support::run_scratch() / "hash-scene.blend";
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(20241);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < hash_scene_bytes(); done += block.size()) {
      for (std::size_t at = 0; at + 8 <= block.size(); at += 8) {
        const std::uint64_t word = rng();
        std::memcpy(block.data() + at, &word, sizeof word);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  (void)engine::sha256_file(path);
  return path;
}

void report(benchmark::State& state, double ms) {
  state.counters["total_ms"] = ms;
  state.counters["MBps"] = static_cast<double>(hash_scene_bytes()) / 1e3 / ms;
}

void BM_SceneHash(benchmark::State& state) {
  const stdfs::path& scene = cached_scene();
  for (auto _ : state) {
    const auto start = HashClock::now();
    auto hash = engine::sha256_file(scene);
    const auto ms = std::chrono::duration<double, std::milli>(HashClock::now() - start).count();
    if (!hash) return state.SkipWithError(hash.error().message().c_str());
    report(state, ms);
  }
}
BENCHMARK(BM_SceneHash)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Sha256sumSceneHash(benchmark::State& state) {
  if (!bench_tools::on_path("sha256sum")) return state.SkipWithError("sha256sum is not installed");
  const stdfs::path& scene = cached_scene();
  for (auto _ : state) {
    const auto start = HashClock::now();
    if (!bench_tools::run_tool({"sha256sum", scene.string()})) return state.SkipWithError("sha256sum failed");
    report(state, std::chrono::duration<double, std::milli>(HashClock::now() - start).count());
  }
}
BENCHMARK(BM_Sha256sumSceneHash)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
