// The checkpoint store's own costs:
// - `revision::info` through the executor and `run_op` (queue hand-off to
//   "vorn-exec", event collection, result slot) beside the same command's
//   blocking form called straight on the benchmark thread;
// - the history listing of a project of N labelled checkpoints (commit
//   messages parsed, labels and obliterated ids applied), for 1,000 and for
//   10,000: the listing reads every revision, whatever the retention keeps;
// - one prune of 50 victims (record, obliterate unshared content, clean up,
//   collect). The info pair runs 300 iterations, not 10,000: one info costs
//   about 0.1 s here (repository open and store flush), so 10,000 would take
//   half an hour per side. The scene is 4 MiB by default, not 100 MB: each benchmark
//   repository holds 60 versions of it, and disk here is scarce.
// With QUORREL_BENCH_FULL_SIZE set, the full-size runs are added: 10,000 infos
// on each side and a prune of a 100 MB scene.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "vorn/src/repository/repository.h"
#include "vorn/src/revision/revision.h"

namespace {

namespace stdfs = std::filesystem;
namespace engine = app_lib::core::checkpoints::vorn::engine;
namespace cv = app_lib::core::checkpoints::vorn;

struct Project {
  bench_support::ScratchDir scratch{"checkpoint-store-bench"};
  engine::VornEngine eng{scratch.path() / "vorn-checkpoints"};
  std::string id = engine::project_id("/bench/scene.blend");
  std::string refused;

  Project() {
    if (auto made = eng.ensure_repo(id, "/bench/scene.blend", std::nullopt); !made) refused = made.error().text();
  }
  // Commits `count` turn checkpoints of a scene of `bytes` bytes whose first
  // bytes change each time; labels every checkpoint.
  bool fill(int count, std::size_t bytes) {
    std::string scene(bytes, 's');
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    const stdfs::path source = scratch.path() / "source.blend";
    for (int i = 0; i < count; ++i) {
      const std::string mark = "version " + std::to_string(i) + " ";
      scene.replace(0, mark.size(), mark);
      std::ofstream(source, std::ios::binary | std::ios::trunc) << scene;
      auto message =
          engine::commit_message(engine::CheckpointKind::turn, "prompt " + std::to_string(i), "turn", std::nullopt,
                                 static_cast<std::uint64_t>(i + 1), "2025-01-01T00:00:00+00:00");
      if (!message) return false;
      auto committed = eng.commit_scene(id, source, *message);
      if (!committed) {
        refused = committed.error().text();
        return false;
      }
      labels[committed->id] = "label " + std::to_string(i);
    }
    return engine::write_json_atomic(eng.labels_path(id), labels).has_value();
  }
};

void BM_InfoThroughTheExecutor(benchmark::State& state) {
  Project p;
  if (!p.refused.empty() || !p.fill(1, 64)) return state.SkipWithError(p.refused.c_str());
  auto g = std::make_shared<vorn_revision::interface::VornGlobalArgs>(p.eng.globals(p.id));
  for (auto _ : state) {
    auto hash = cv::run_op<std::optional<std::string>>(
        "revision::info",
        [g](cv::EventCallback cb) -> cv::exec::Command {
          return [g, cb]() mutable { return vorn::revision::info_blocking(*g, {}, cb); };
        },
        [](const cv::Event& e, std::optional<std::string>& slot) {
          if (auto i = e.get_if<162>()) slot = i->f1.to_string();
        });
    if (!hash || !*hash) return state.SkipWithError("info failed");
    benchmark::DoNotOptimize(hash);
  }
  (void)engine::VornEngine::flush_vorn_runtime();
}
BENCHMARK(BM_InfoThroughTheExecutor)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_InfoStraight(benchmark::State& state) {
  Project p;
  if (!p.refused.empty() || !p.fill(1, 64)) return state.SkipWithError(p.refused.c_str());
  const auto g = p.eng.globals(p.id);
  for (auto _ : state) {
    std::optional<std::string> hash;
    vorn::call::Callback cb = [&hash](const cv::Event& e) {
      if (auto i = e.get_if<162>()) hash = i->f1.to_string();
    };
    auto globals = g;
    if (vorn::revision::info_blocking(std::move(globals), {}, cb) != 0 || !hash)
      return state.SkipWithError("info failed");
  }
  (void)engine::VornEngine::flush_vorn_runtime();
}
BENCHMARK(BM_InfoStraight)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_HistoryOfLabelledCheckpoints(benchmark::State& state) {
  Project p;
  if (!p.refused.empty() || !p.fill(static_cast<int>(state.range(0)), 256))
    return state.SkipWithError(p.refused.c_str());
  for (auto _ : state) {
    auto list = p.eng.history_checkpoints(p.id);
    if (!list || list->size() != static_cast<std::size_t>(state.range(0))) return state.SkipWithError("listing");
  }
}
BENCHMARK(BM_HistoryOfLabelledCheckpoints)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PruneFiftyVictims(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Project p;
    if (!p.refused.empty() || !p.fill(60, static_cast<std::size_t>(state.range(0)))) {
      state.ResumeTiming();
      return state.SkipWithError(p.refused.c_str());
    }
    state.ResumeTiming();
    auto pruned = p.eng.prune_to_keep(p.id, 10);
    if (!pruned || pruned->removed != 50) return state.SkipWithError("prune");
  }
}
BENCHMARK(BM_PruneFiftyVictims)->Arg(4 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// The full-size runs, only on request: they take about an hour.
[[maybe_unused]] const bool full_size_registered = [] {
  if (std::getenv("QUORREL_BENCH_FULL_SIZE") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_InfoThroughTheExecutor/full", BM_InfoThroughTheExecutor)
      ->Iterations(10'000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_InfoStraight/full", BM_InfoStraight)
      ->Iterations(10'000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PruneFiftyVictims/full", BM_PruneFiftyVictims)
      ->Arg(100'000'000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
