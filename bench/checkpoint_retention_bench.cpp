// What retention leaves on disk: 2,000 snapshots of a 256 KiB scene (a
// fragment list) with one 32-byte stretch rewritten per snapshot, in a
// project pruned to 30 after each snapshot, beside the same snapshots in a
// project that keeps all 2,000 and a fresh project holding only the 30 the
// first one kept. Counters: the project folders' sizes in bytes
// ("pruned_bytes", "keep_all_bytes", "fresh_30_bytes"). One iteration; the
// time is the pruned project's 2,000 snapshots and prunes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/core/checkpoints/vorn/engine.h"

// Named, as the benchmark program batches its files into one unit.
namespace retention_bench {
namespace {

namespace stdfs = std::filesystem;
namespace engine = app_lib::core::checkpoints::vorn::engine;

constexpr std::size_t kSceneBytes = 256 << 10;

std::string base_scene() {
  std::string out(kSceneBytes, '\0');
  std::uint64_t x = 0x2545f4914f6cdd1dULL;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// The scene of snapshot i (1-based): every earlier edit, then this one.
void edit(std::string& scene, int i) {
  std::string mark = "edit " + std::to_string(i) + " ";
  mark.resize(32, '.');
  const std::size_t at = (static_cast<std::size_t>(i) * 7919) % (scene.size() - mark.size());
  scene.replace(at, mark.size(), mark);
}

struct Project {
  explicit Project(const stdfs::path& root) : eng(root) {
    if (auto made = eng.ensure_repo(id, "/bench/retention.blend", std::nullopt); !made) refused = made.error().text();
  }
  bool commit(const std::string& scene, int i, const stdfs::path& source) {
    std::ofstream(source, std::ios::binary | std::ios::trunc) << scene;
    auto message = engine::commit_message(engine::CheckpointKind::turn, "snapshot " + std::to_string(i), std::nullopt,
                                          std::nullopt, static_cast<std::uint64_t>(i), "2025-01-01T00:00:00+00:00");
    auto committed = eng.commit_scene(id, source, message.value_or(""));
    if (!committed) refused = committed.error().text();
    return committed.has_value();
  }
  std::uint64_t size() const { return engine::dir_size(engine::paths::project_dir(eng.root(), id)); }
  engine::VornEngine eng;
  std::string id = engine::project_id("/bench/retention.blend");
  std::string refused;
};

void BM_RetentionThirtyOfTwoThousandSnapshots(benchmark::State& state) {
  const int snapshots = static_cast<int>(state.range(0));
  constexpr int kKeep = 30;
  for (auto _ : state) {
    state.PauseTiming();
    bench_support::ScratchDir scratch{"checkpoint-retention-bench"};
    Project pruned(scratch.path() / "pruned");
    Project all(scratch.path() / "all");
    Project fresh(scratch.path() / "fresh");
    const stdfs::path source = scratch.path() / "source.blend";
    if (!pruned.refused.empty() || !all.refused.empty() || !fresh.refused.empty())
      return state.SkipWithError("project");
    std::vector<std::string> last;
    std::string scene = base_scene();
    state.ResumeTiming();
    for (int i = 1; i <= snapshots; ++i) {
      edit(scene, i);
      if (!pruned.commit(scene, i, source)) return state.SkipWithError(pruned.refused.c_str());
      if (auto done = pruned.eng.prune_to_keep(pruned.id, kKeep); !done)
        return state.SkipWithError(done.error().text().c_str());
      if (i > snapshots - kKeep) last.push_back(scene);
    }
    state.PauseTiming();
    scene = base_scene();
    for (int i = 1; i <= snapshots; ++i) {
      edit(scene, i);
      if (!all.commit(scene, i, source)) return state.SkipWithError(all.refused.c_str());
    }
    for (std::size_t k = 0; k < last.size(); ++k) {
      if (!fresh.commit(last[k], static_cast<int>(k + 1), source)) return state.SkipWithError(fresh.refused.c_str());
    }
    (void)engine::VornEngine::flush_vorn_runtime();
    state.counters["pruned_bytes"] = static_cast<double>(pruned.size());
    state.counters["keep_all_bytes"] = static_cast<double>(all.size());
    state.counters["fresh_30_bytes"] = static_cast<double>(fresh.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RetentionThirtyOfTwoThousandSnapshots)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace retention_bench
