// What retention leaves on disk: 2,000 snapshots of a 256 KiB scene (a
// fragment list) with one 32-byte stretch rewritten per snapshot, in a
// project pruned to 30 after each snapshot, beside the same snapshots in a
// project that keeps all 2,000 and a fresh project holding only the 30 the
// first one kept. Counters: the project folders' sizes in bytes
// ("pruned_bytes", "keep_all_bytes", "fresh_30_bytes"). One iteration; the
// time is the pruned project's 2,000 snapshots and prunes.
//
// A store used for a month: 2,000 snapshots (QUORREL_BENCH_AGED_SNAPSHOTS
// sets another count) of a 4 MiB scene, each a commit and a prune to 5 or
// to 30, beside a fresh store holding only the checkpoints the aged one
// kept. Then, taken in turns on the two stores so that a loaded machine
// weighs on both alike, ten more snapshots and twenty listings of the
// history. Counters: each store's size on disk, the median snapshot and
// history times, the aged store's ratios to the fresh one, its extra
// bytes per 1,000 snapshots as a share of the fresh store's ("growth"), and
// both stores' bytes by part (packs, content index, records, side files),
// taken before the timed snapshots.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
constexpr std::size_t kAgedSceneBytes = 4 << 20;

std::string base_scene(std::size_t bytes = kSceneBytes) {
  std::string out(bytes, '\0');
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

// A project folder's bytes by part: the store's pack files, its content
// index files, its records (the mutable part), and the project's own side
// files beside the store.
struct Parts {
  double packs = 0, index = 0, records = 0, side = 0;
};
Parts parts_of(const Project& p) {
  Parts out;
  const stdfs::path project = engine::paths::project_dir(p.eng.root(), p.id);
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(project, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const double bytes = static_cast<double>(it->file_size(ec));
    const std::string rel = stdfs::relative(it->path(), project, ec).string();
    if (it->path().parent_path().filename() == "pack")
      out.packs += bytes;
    else if (rel.find(".vorn/immutable/") != std::string::npos)
      out.index += bytes;
    else if (rel.find(".vorn/mutable/") != std::string::npos)
      out.records += bytes;
    else if (rel.find('/') == std::string::npos)
      out.side += bytes;
  }
  return out;
}

int aged_snapshots() {
  const char* text = std::getenv("QUORREL_BENCH_AGED_SNAPSHOTS");
  if (text == nullptr) return 2000;
  const int n = std::atoi(text);
  return n > 0 ? n : 2000;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double elapsed_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_AgedStoreAgainstFresh(benchmark::State& state) {
  const auto keep = static_cast<std::uint64_t>(state.range(0));
  const int snapshots = aged_snapshots();
  constexpr int kTimedSnapshots = 10;
  constexpr int kTimedHistories = 20;
  for (auto _ : state) {
    bench_support::ScratchDir scratch{"checkpoint-aged-bench"};
    Project aged(scratch.path() / "aged");
    Project fresh(scratch.path() / "fresh");
    const stdfs::path source = scratch.path() / "source.blend";
    if (!aged.refused.empty() || !fresh.refused.empty()) return state.SkipWithError("project");
    std::vector<std::string> last;
    std::string scene = base_scene(kAgedSceneBytes);
    for (int i = 1; i <= snapshots; ++i) {
      edit(scene, i);
      if (!aged.commit(scene, i, source)) return state.SkipWithError(aged.refused.c_str());
      if (auto done = aged.eng.prune_to_keep(aged.id, keep); !done)
        return state.SkipWithError(done.error().text().c_str());
      if (i > snapshots - static_cast<int>(keep)) last.push_back(scene);
    }
    for (std::size_t k = 0; k < last.size(); ++k) {
      if (!fresh.commit(last[k], static_cast<int>(k + 1), source)) return state.SkipWithError(fresh.refused.c_str());
    }
    (void)engine::VornEngine::flush_vorn_runtime();
    const double aged_bytes = static_cast<double>(aged.size());
    const double fresh_bytes = static_cast<double>(fresh.size());
    const Parts aged_parts = parts_of(aged), fresh_parts = parts_of(fresh);
    const auto listed = [](Project& p) {
      auto list = p.eng.history(p.id);
      return list ? list->size() : 0;
    };
    if (listed(aged) != listed(fresh)) return state.SkipWithError("the two stores list different counts");
    std::vector<double> aged_snap, fresh_snap, aged_hist, fresh_hist;
    const auto snapshot = [&](Project& p, int i) {
      std::string s = scene;
      edit(s, i);
      bool ok = false;
      const double ms = elapsed_ms([&] { ok = p.commit(s, i, source) && p.eng.prune_to_keep(p.id, keep).has_value(); });
      return ok ? ms : -1.0;
    };
    for (int t = 1; t <= kTimedSnapshots; ++t) {
      const int i = snapshots + t;
      // Each pair in the other order, so neither store always goes first.
      const bool aged_first = t % 2 == 1;
      const double a = aged_first ? snapshot(aged, i) : 0;
      const double f = snapshot(fresh, i);
      const double a2 = aged_first ? a : snapshot(aged, i);
      if (a2 < 0 || f < 0) return state.SkipWithError("timed snapshot");
      aged_snap.push_back(a2);
      fresh_snap.push_back(f);
      edit(scene, i);
    }
    (void)engine::VornEngine::flush_vorn_runtime();
    for (int t = 0; t < kTimedHistories; ++t) {
      std::size_t n = 0;
      if (t % 2 == 0) {
        aged_hist.push_back(elapsed_ms([&] { n += listed(aged); }));
        fresh_hist.push_back(elapsed_ms([&] { n += listed(fresh); }));
      } else {
        fresh_hist.push_back(elapsed_ms([&] { n += listed(fresh); }));
        aged_hist.push_back(elapsed_ms([&] { n += listed(aged); }));
      }
      benchmark::DoNotOptimize(n);
    }
    state.counters["snapshots"] = snapshots;
    state.counters["aged_bytes"] = aged_bytes;
    state.counters["fresh_bytes"] = fresh_bytes;
    state.counters["size_ratio"] = aged_bytes / fresh_bytes;
    state.counters["aged_pack_bytes"] = aged_parts.packs;
    state.counters["fresh_pack_bytes"] = fresh_parts.packs;
    state.counters["aged_index_bytes"] = aged_parts.index;
    state.counters["fresh_index_bytes"] = fresh_parts.index;
    state.counters["aged_record_bytes"] = aged_parts.records;
    state.counters["fresh_record_bytes"] = fresh_parts.records;
    state.counters["aged_side_bytes"] = aged_parts.side;
    state.counters["fresh_side_bytes"] = fresh_parts.side;
    state.counters["growth"] = (aged_bytes - fresh_bytes) / fresh_bytes / (snapshots / 1000.0);
    state.counters["aged_snapshot_ms"] = median(aged_snap);
    state.counters["fresh_snapshot_ms"] = median(fresh_snap);
    state.counters["snapshot_ratio"] = median(aged_snap) / median(fresh_snap);
    state.counters["aged_history_ms"] = median(aged_hist);
    state.counters["fresh_history_ms"] = median(fresh_hist);
    state.counters["history_ratio"] = median(aged_hist) / median(fresh_hist);
  }
}
BENCHMARK(BM_AgedStoreAgainstFresh)->Arg(5)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace retention_bench
