// Restoring a scene from 10 checkpoints back, one run, split into its steps:
// the extension's capture of the open scene (a file copy here), the
// pre-restore commit (the capture moved into the repository, its content hash
// taken beside the stage and commit),
// the two syncs around the copy out (the copy hashed beside the sync back),
// the hash check and the flush and rename over the user's file; beside
// `restic restore` of the same file from the snapshot 10 versions back.
//
// The scene is QUORREL_BENCH_RESTORE_MIB MiB (1024 by default); every version
// changes its first bytes, as a turn changes a few blocks of a .blend.
#include <fcntl.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/temp_sync.h"

namespace {

namespace stdfs = std::filesystem;
namespace engine = app_lib::core::checkpoints::vorn::engine;
using Clock = std::chrono::steady_clock;

constexpr int kVersions = 11;  // the target and 10 newer ones

std::size_t scene_bytes() {
  const char* mib = std::getenv("QUORREL_BENCH_RESTORE_MIB");
  const std::size_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024;
  return (n == 0 ? 1 : n) << 20;
}

void write_version(const stdfs::path& path, std::string& scene, int version) {
  const std::string mark = "version " + std::to_string(version) + " ";
  scene.replace(0, mark.size(), mark);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << scene;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_RestoreTenBack(benchmark::State& state) {
  bench_support::ScratchDir scratch{"checkpoint-restore-bench"};
  const stdfs::path root = scratch.path() / "vorn-checkpoints";
  const stdfs::path user = scratch.path() / "user.blend";
  engine::VornEngine eng(root);
  const std::string id = engine::project_id(user.string());
  if (!eng.ensure_repo(id, user.string(), std::nullopt)) return state.SkipWithError("no project");
  std::string scene(scene_bytes(), 'b');
  std::vector<std::string> ids;
  for (int v = 0; v < kVersions; ++v) {
    write_version(user, scene, v);
    auto message = engine::commit_message(engine::CheckpointKind::turn, "turn", std::nullopt, std::nullopt,
                                          static_cast<std::uint64_t>(v + 1), "2025-01-01T00:00:00+00:00");
    auto committed = eng.commit_scene(id, user, *message);
    if (!committed) return state.SkipWithError(committed.error().text().c_str());
    eng.record_content_hash(id, committed->id, eng.hash_repo_scene(id));
    ids.push_back(committed->id);
  }
  write_version(user, scene, kVersions);  // the open scene has moved on again

  for (auto _ : state) {
    auto start = Clock::now();
    const stdfs::path captured = scratch.path() / "captured.blend";
    stdfs::copy_file(user, captured, stdfs::copy_options::overwrite_existing);
    const double capture = ms_since(start);

    start = Clock::now();
    auto lock = engine::repo_op_lock();
    auto message = engine::commit_message(engine::CheckpointKind::pre_restore, "Before restoring", std::nullopt,
                                          std::nullopt, kVersions + 1, "2025-01-01T00:00:00+00:00");
    auto anchor = eng.commit_scene_hashed(id, captured, *message, false, engine::SceneHandoff::move);
    if (!anchor) return state.SkipWithError(anchor.error().text().c_str());
    eng.record_content_hash(id, anchor->revision.id, anchor->content_hash);
    const double commit = ms_since(start);

    start = Clock::now();
    const stdfs::path temp = engine::paths::append_suffix(user, ".restore-tmp");
    auto copied = engine::temporary_sync_copy_hashed(eng, id, ids.front(), anchor->revision.id, temp);
    if (!copied) return state.SkipWithError("temporary sync failed");
    const double syncs = ms_since(start);

    start = Clock::now();
    if (!engine::verify_restored_hash(eng, id, ids.front(), *copied)) return state.SkipWithError("hash differs");
    const double hash = ms_since(start);

    start = Clock::now();
    const int fd = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    stdfs::rename(temp, user);
    const double rename = ms_since(start);
    lock.unlock();

    state.counters["capture_ms"] = capture;
    state.counters["pre_restore_commit_ms"] = commit;
    state.counters["two_syncs_and_copy_ms"] = syncs;
    state.counters["hash_check_ms"] = hash;
    state.counters["flush_and_rename_ms"] = rename;
    state.counters["total_ms"] = capture + commit + syncs + hash + rename;
  }
  state.counters["scene_mib"] = static_cast<double>(scene.size() >> 20);
}
BENCHMARK(BM_RestoreTenBack)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResticRestoreTenBack(benchmark::State& state) {
  if (!bench_tools::on_path("restic")) return state.SkipWithError("restic is not installed");
  bench_support::ScratchDir scratch{"checkpoint-restore-restic"};
  const stdfs::path repo = scratch.path() / "restic";
  const stdfs::path data = scratch.path() / "data";
  stdfs::create_directories(data);
  ::setenv("RESTIC_PASSWORD", "bench", 1);
  if (!bench_tools::run_tool({"restic", "init", "--quiet", "--repo", repo.string()}))
    return state.SkipWithError("restic init failed");
  std::string scene(scene_bytes(), 'b');
  for (int v = 0; v < kVersions; ++v) {
    write_version(data / "user.blend", scene, v);
    if (!bench_tools::run_tool(
            {"restic", "backup", "--quiet", "--repo", repo.string(), "--tag", "v" + std::to_string(v), data.string()}))
      return state.SkipWithError("restic backup failed");
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!bench_tools::run_tool({"restic", "restore", "--quiet", "--repo", repo.string(), "--tag", "v0", "latest",
                                "--target", (scratch.path() / "out").string()}))
      return state.SkipWithError("restic restore failed");
    state.counters["total_ms"] = ms_since(start);
  }
  state.counters["scene_mib"] = static_cast<double>(scene.size() >> 20);
}
BENCHMARK(BM_ResticRestoreTenBack)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
