// Moving the data folder: a tree of 10,000 files, 1 GiB in all, copied by
// change_app_data_folder beside `cp -a` of the same tree. Throughput in MB/s
// (bytes_per_second). Run alone: --benchmark_filter=DataFolderMove
#include <stdlib.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/app/commands.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMovedFiles = 10'000;
constexpr std::size_t kMovedTotalBytes = std::size_t{1} << 30;
constexpr std::size_t kFileBytes = kMovedTotalBytes / kMovedFiles;

struct Tree {
  fs::path root = bench_support::fresh_dir("data-folder-move");
  fs::path data = root / "data";
  Tree() {
    std::string body(kFileBytes, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (int i = 0; i < kMovedFiles; ++i) {
      fs::path dir = data / ("d" + std::to_string(i / 100)) / ("e" + std::to_string(i % 10));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << body;
    }
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void point_settings_at_data() const {
    app_lib::core::app::commands::AppConfiguration config;
    config.data_folder = data.string();
    (void)app_lib::core::app::commands::write_app_configuration(config);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_DataFolderMove_ChangeAppDataFolder(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(t.root / "moved");
    t.point_settings_at_data();
    state.ResumeTiming();
    auto moved = app_lib::core::app::commands::change_app_data_folder((t.root / "moved").string());
    if (!moved) state.SkipWithError(moved.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * kMovedFiles));
}
BENCHMARK(BM_DataFolderMove_ChangeAppDataFolder)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataFolderMove_CpA(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(t.root / "copied");
    state.ResumeTiming();
    if (!bench_tools::run_tool({"cp", "-a", t.data.string(), (t.root / "copied").string()})) {
      state.SkipWithError("cp -a failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * kMovedFiles));
}
BENCHMARK(BM_DataFolderMove_CpA)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
