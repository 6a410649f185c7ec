// The game-engine scans beside the system tools that do the same walk: one
// running-engines scan over the real /proc next to `ps -eo pid,comm,args`,
// and a 50,000-entry artifact scan of an export watch (three Unreal targets
// sharing one tick's budget, nothing matching) next to `find -name`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/external_tools.h"
#include "src/core/blender/export_telemetry.h"
#include "src/core/game_engines/running.h"

namespace {

namespace fs = std::filesystem;
namespace et = app_lib::core::blender::export_telemetry;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1000;

void BM_RunningScanOfProc(benchmark::State& state) {
  for (auto _ : state) {
    auto found = app_lib::core::game_engines::scan_running();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RunningScanOfProc)->Unit(benchmark::kMillisecond);

void BM_PsCommandLines(benchmark::State& state) {
  if (!bench_tools::on_path("ps")) {
    state.SkipWithError("ps is not installed");
    return;
  }
  for (auto _ : state) bench_tools::run_tool({"ps", "-eo", "pid,comm,args"});
}
BENCHMARK(BM_PsCommandLines)->Unit(benchmark::kMillisecond);

// 50,000 files under Content, none of them the export's asset.
const fs::path& project() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / "quorrel-bench-unreal-project";
    if (!fs::exists(p / "Content/d49/f999.uasset")) {
      for (int d = 0; d < kFolders; ++d) {
        fs::create_directories(p / "Content" / ("d" + std::to_string(d)));
        for (int f = 0; f < kFilesPerFolder; ++f) {
          std::ofstream(p / "Content" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".uasset"));
        }
      }
    }
    return p;
  }();
  return root;
}

void BM_ArtifactScanFiftyThousand(benchmark::State& state) {
  const fs::path root = project();
  et::Watch w;
  w.path = root / "Exports/Hero.fbx";
  w.names = et::FileNames::of(w.path, root);
  for (int i = 0; i < 3; ++i) w.targets.push_back(et::Target{root, false, et::Engine::unreal});
  const et::Times now{.wall = std::chrono::system_clock::now(), .mono = platform::async::TimePoint{}};
  for (auto _ : state) {
    std::uint64_t budget = et::kTickBudget;
    et::poll(w, {}, now, budget, std::nullopt);
    if (budget != 0) state.SkipWithError("the scan did not use its whole budget");
  }
}
BENCHMARK(BM_ArtifactScanFiftyThousand)->Unit(benchmark::kMillisecond);

void BM_FindName(benchmark::State& state) {
  const fs::path root = project();
  for (auto _ : state) bench_tools::run_tool({"find", (root / "Content").string(), "-name", "hero.uasset"});
}
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond);

}  // namespace
