// A checkpoint's store phase (from the capture reply to the result) for a
// large scene, unchanged and with 1 % of it changed (blocks spread through
// the file plus one inserted block), beside `git add -A && git commit -q` and
// `restic backup` of a copy of the same folder that received the same freshly
// written file. Counters: wall time, peak RSS of whoever did the work, store
// growth, our CPU time and our split by store step.
//
// One run each; the scene is QUORREL_BENCH_SCENE_MIB MiB (1024 by default).
// Needs about seven times the scene size in free space under the temp folder.
//
// With Blender installed, also the store's growth (beside restic's) for two
// real saves of one scene with packed textures, the second after a small
// edit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/checkpoints/snapshot.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/test_hooks.h"

namespace {

namespace fs = std::filesystem;
namespace snap = app_lib::core::checkpoints::snapshot;
namespace engine = app_lib::core::checkpoints::vorn::engine;
using SnapshotClock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1 << 20;

std::size_t scene_blocks() {
  const char* env = std::getenv("QUORREL_BENCH_SCENE_MIB");
  const long mib = env != nullptr ? std::atol(env) : 1024;
  return static_cast<std::size_t>(mib > 0 ? mib : 1024);
}

// Block `i` of version `v`: pseudo-random bytes, the same for the same pair.
void fill_block(std::vector<char>& block, std::uint64_t i, std::uint64_t v) {
  std::mt19937_64 rng(i * 1000003 + v);
  auto* words = reinterpret_cast<std::uint64_t*>(block.data());
  for (std::size_t w = 0; w < block.size() / 8; ++w) words[w] = rng();
}

// The base scene, or the changed one: every 100th block rewritten and one
// block inserted in the middle (1 % of the blocks in all).
void write_scene(const fs::path& path, std::size_t blocks, bool changed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(kBlock);
  for (std::size_t i = 0; i < blocks; ++i) {
    if (changed && i == blocks / 2) {
      fill_block(block, blocks + 7, 9);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    fill_block(block, i, changed && i % 100 == 50 ? 1 : 0);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

using bench_tools::ToolRun;

ToolRun run_measured(std::vector<std::string> args, const fs::path& cwd) {
  return bench_tools::run_measured(std::move(args), {.cwd = cwd});
}

double self_peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// User and system CPU time of every thread of the process so far.
double self_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// When each store step ended, from the engine's step hook.
std::vector<std::pair<std::string, SnapshotClock::time_point>>& snapshot_marks() {
  static std::vector<std::pair<std::string, SnapshotClock::time_point>> m;
  return m;
}

void BM_CheckpointSnapshotStore(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  const std::size_t blocks = scene_blocks();
  const fs::path dir = bench_support::fresh_dir("checkpoint-snapshot");
  const fs::path root = dir / "vorn-checkpoints";
  const fs::path staged = dir / "staged.blend";
  const std::string blend = "/bench/large.blend";
  snap::SnapshotInputs in;
  in.prompt = "bench";
  snap::Capture capture;
  capture.blend_path = blend;
  capture.staged = staged;
  capture.staged_disposable = true;  // as a capture's scratch copy is
  write_scene(staged, blocks, false);
  if (auto first = snap::store_capture(root, in, capture); !first || first->skipped)
    return state.SkipWithError("the first checkpoint failed");
  const std::uint64_t before = tree_bytes(root);
  write_scene(staged, blocks, changed);  // a fresh file, as every capture writes one

  engine::test_hooks::set_store_step_hook(
      [](std::string_view step) { snapshot_marks().emplace_back(std::string(step), SnapshotClock::now()); });
  snapshot_marks().clear();
  SnapshotClock::time_point start;
  std::expected<snap::SnapshotResult, std::string> result;
  double cpu_s = 0;
  for (auto _ : state) {
    const double cpu_before = self_cpu_seconds();
    start = SnapshotClock::now();
    result = snap::store_capture(root, in, capture);
    const auto end = SnapshotClock::now();
    cpu_s = self_cpu_seconds() - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    snapshot_marks().emplace_back("end", end);
  }
  engine::test_hooks::set_store_step_hook(nullptr);
  if (!result) return state.SkipWithError(result.error().c_str());
  // Unchanged: "unchanged" from the compare, or the head answered again when
  // the compare could not decide and the commit staged nothing.
  if (changed ? result->skipped || result->deduped : !result->skipped && !result->deduped)
    return state.SkipWithError("unexpected outcome");
  state.counters["skipped_by_compare"] = result->skipped ? 1 : 0;
  // Signed: an unchanged scene can leave the store a few bytes smaller than
  // `before`, which an unsigned difference would wrap.
  state.counters["growth_mib"] = (static_cast<double>(tree_bytes(root)) - static_cast<double>(before)) / (1 << 20);
  state.counters["peak_rss_mib"] = self_peak_rss_mib();
  state.counters["cpu_s"] = cpu_s;
  // Our split, each step timed from the end of the one before: the capture
  // linked in as the working scene (after reading the head), the compare with
  // the head, the repository check and stage, the commit, the wait for the
  // capture's SHA-256 and the side files, retention; "rest" from the last
  // step to the result (the whole of an unchanged scene after its compare).
  const std::map<std::string, std::string> names{{"copy", "copy_in_ms"},
                                                 {"compare", "compare_ms"},
                                                 {"stage", "stage_ms"},
                                                 {"commit", "commit_ms"},
                                                 {"side files", "hash_side_files_ms"},
                                                 {"prune", "retention_ms"},
                                                 {"end", "rest_ms"}};
  SnapshotClock::time_point last = start;
  for (const auto& [step, at] : snapshot_marks()) {
    if (auto n = names.find(step); n != names.end())
      state.counters[n->second] = std::chrono::duration<double, std::milli>(at - last).count();
    last = at;
  }
  (void)engine::VornEngine::flush_vorn_runtime();
}
BENCHMARK(BM_CheckpointSnapshotStore)
    ->ArgName("changed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same file change committed by git: a repository holding the base scene
// receives the freshly written file, then `git add -A && git commit -q`.
void BM_CheckpointSnapshotGit(benchmark::State& state) {
  if (!bench_tools::on_path("git")) return state.SkipWithError("git not installed");
  const bool changed = state.range(0) != 0;
  const std::size_t blocks = scene_blocks();
  const fs::path repo = bench_support::fresh_dir("checkpoint-snapshot-git");
  write_scene(repo / "scene.blend", blocks, false);
  const std::vector<std::string> who{"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"git"};
    all.insert(all.end(), who.begin(), who.end());
    all.insert(all.end(), args.begin(), args.end());
    return run_measured(all, repo);
  };
  if (!git({"init", "-q"}).ok || !git({"add", "-A"}).ok || !git({"commit", "-q", "-m", "base"}).ok)
    return state.SkipWithError("git set-up failed");
  const std::uint64_t before = tree_bytes(repo / ".git");
  write_scene(repo / "scene.blend", blocks, changed);
  double peak = 0;
  for (auto _ : state) {
    auto add = git({"add", "-A"});
    auto commit = git({"commit", "-q", "--allow-empty", "-m", "next"});
    if (!add.ok || !commit.ok) return state.SkipWithError("git failed");
    state.SetIterationTime((add.ms + commit.ms) / 1000.0);
    peak = std::max(add.peak_rss_mib, commit.peak_rss_mib);
  }
  state.counters["growth_mib"] = static_cast<double>(tree_bytes(repo / ".git") - before) / (1 << 20);
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_CheckpointSnapshotGit)
    ->ArgName("changed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same change backed up by restic: the folder that was backed up with the
// base scene receives the freshly written file, then `restic backup`.
void BM_CheckpointSnapshotRestic(benchmark::State& state) {
  if (!bench_tools::on_path("restic")) return state.SkipWithError("restic not installed (Debian package restic)");
  ::setenv("RESTIC_PASSWORD", "bench", 1);
  const bool changed = state.range(0) != 0;
  const std::size_t blocks = scene_blocks();
  const fs::path base = bench_support::fresh_dir("checkpoint-snapshot-restic");
  const fs::path files = base / "files";
  const fs::path repo = base / "repo";
  fs::create_directories(files);
  write_scene(files / "scene.blend", blocks, false);
  if (!run_measured({"restic", "-q", "-r", repo.string(), "init"}, base).ok ||
      !run_measured({"restic", "-q", "-r", repo.string(), "backup", files.string()}, base).ok)
    return state.SkipWithError("restic set-up failed");
  const std::uint64_t before = tree_bytes(repo);
  write_scene(files / "scene.blend", blocks, changed);
  double peak = 0;
  for (auto _ : state) {
    auto backup = run_measured({"restic", "-q", "-r", repo.string(), "backup", files.string()}, base);
    if (!backup.ok) return state.SkipWithError("restic backup failed");
    state.SetIterationTime(backup.ms / 1000.0);
    peak = backup.peak_rss_mib;
  }
  state.counters["growth_mib"] = static_cast<double>(tree_bytes(repo) - before) / (1 << 20);
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_CheckpointSnapshotRestic)
    ->ArgName("changed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two saves of one scene by Blender itself: the default cube with a material
// of two packed 2048² noise textures, then the cube moved and bevelled.
constexpr std::string_view kTwoSavesScript = R"(import bpy, random, sys
first, second = sys.argv[sys.argv.index("--") + 1:][:2]
bpy.ops.wm.read_factory_settings(use_empty=False)
random.seed(7)
cube = bpy.data.objects["Cube"]
material = bpy.data.materials.new("Painted")
material.use_nodes = True
nodes = material.node_tree.nodes
for n in range(2):
    image = bpy.data.images.new(f"noise{n}", 2048, 2048)
    image.pixels.foreach_set([random.random() for _ in range(2048 * 2048 * 4)])
    image.pack()
    texture = nodes.new("ShaderNodeTexImage")
    texture.image = image
material.node_tree.links.new(nodes["Principled BSDF"].inputs["Base Color"], texture.outputs["Color"])
cube.data.materials.append(material)
bpy.ops.wm.save_as_mainfile(filepath=first, compress=False)
cube.location.x += 1.5
bpy.ops.object.modifier_add(type="BEVEL")
bpy.ops.wm.save_as_mainfile(filepath=second, compress=False)
)";

void BM_CheckpointBlenderTwoSaves(benchmark::State& state) {
  if (!bench_tools::on_path("blender")) return state.SkipWithError("blender not installed (Debian package blender)");
  const fs::path dir = bench_support::fresh_dir("checkpoint-blender-saves");
  const fs::path script = dir / "two_saves.py";
  std::ofstream(script) << kTwoSavesScript;
  const fs::path first = dir / "first.blend", second = dir / "second.blend";
  if (!run_measured(
           {"blender", "-b", "--factory-startup", "--python", script.string(), "--", first.string(), second.string()},
           dir)
           .ok ||
      !fs::exists(second))
    return state.SkipWithError("blender could not save the scene");

  // Each save reaches the store as a capture's scratch copy does.
  const fs::path root = dir / "vorn-checkpoints";
  snap::SnapshotInputs in;
  in.prompt = "bench";
  snap::Capture capture;
  capture.blend_path = "/bench/packed.blend";
  capture.staged = dir / "staged.blend";
  capture.staged_disposable = true;
  auto checkpoint = [&](const fs::path& save) {
    fs::copy_file(save, capture.staged, fs::copy_options::overwrite_existing);
    auto made = snap::store_capture(root, in, capture);
    return made && !made->skipped && !made->deduped;
  };
  if (!checkpoint(first)) return state.SkipWithError("the first checkpoint failed");
  const auto before = static_cast<double>(tree_bytes(root));
  for (auto _ : state) {
    const auto start = SnapshotClock::now();
    if (!checkpoint(second)) return state.SkipWithError("the second checkpoint failed");
    state.SetIterationTime(std::chrono::duration<double>(SnapshotClock::now() - start).count());
  }
  state.counters["scene_mib"] = static_cast<double>(fs::file_size(second)) / (1 << 20);
  state.counters["growth_mib"] = (static_cast<double>(tree_bytes(root)) - before) / (1 << 20);
  (void)engine::VornEngine::flush_vorn_runtime();

  if (!bench_tools::on_path("restic")) return;
  ::setenv("RESTIC_PASSWORD", "bench", 1);
  const fs::path files = dir / "restic-files", repo = dir / "restic-repo";
  fs::create_directories(files);
  fs::copy_file(first, files / "scene.blend");
  if (!run_measured({"restic", "-q", "-r", repo.string(), "init"}, dir).ok ||
      !run_measured({"restic", "-q", "-r", repo.string(), "backup", files.string()}, dir).ok)
    return;
  const auto restic_before = static_cast<double>(tree_bytes(repo));
  fs::copy_file(second, files / "scene.blend", fs::copy_options::overwrite_existing);
  if (run_measured({"restic", "-q", "-r", repo.string(), "backup", files.string()}, dir).ok)
    state.counters["restic_growth_mib"] = (static_cast<double>(tree_bytes(repo)) - restic_before) / (1 << 20);
}
BENCHMARK(BM_CheckpointBlenderTwoSaves)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
