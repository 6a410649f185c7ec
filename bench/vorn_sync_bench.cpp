// The sync command against git on the same content: a tree of 100,000 files
// (1 KiB each, 1,000 directories) committed twice, the second revision with
// 10 % of the files changed. Measured, each next to git in the same run:
// restoring the older revision with the tree at the newer one (`git checkout
// -f <older>`), and a sync that finds nothing to do (`git status`). The
// process's (or git's) peak resident set is reported as "peak_rss_mib".
// VORN_SYNC_BENCH_FILES picks another file count (a multiple of 100).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/revision/sync.h"
#include "vorn-revision/src/test_command.h"

namespace {
namespace vorn_sync_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;
using repository::write_token::RepositoryWriteToken;

constexpr int kFilesPerDir = 100;
constexpr int kChangedEvery = 10;  // 10 %

// Text that is not a number reads as 0 and, like any count below one full directory, gives the
// default.
int file_count() {
  const char* text = std::getenv("VORN_SYNC_BENCH_FILES");
  const int n = text ? std::atoi(text) : 100000;
  return n >= kFilesPerDir ? n : 100000;
}

// Always 1024 bytes: a letter chosen by the index, with the start overwritten by a tag. File 27 in
// version 1 is "27/1;" followed by the letter b. Two versions of a file thus have equal size and
// differ only in the tag.
std::string content(int index, int version) {
  std::string bytes(1024, static_cast<char>('a' + index % 26));
  const std::string tag = std::to_string(index) + "/" + std::to_string(version) + ";";
  bytes.replace(0, tag.size(), tag);
  return bytes;
}

using vorn_bench::open_repository;

using vorn_bench::report_rss;

// Both trees with their two revisions, built once and shared by the four benchmarks. The scratch
// directory comes first because the paths are derived from it and because it must outlive the
// context. A non-empty error means the vorn side cannot be used; git_ready covers the git side
// separately.
struct Fixture {
  bench_support::ScratchDir scratch{"vorn-sync-bench"};
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_tree = scratch.path() / "git";
  repository::context::SharedContext context;
  int files = file_count();
  vorn_base::types::Hash older = vorn_base::types::Hash::zero();
  vorn_base::types::Hash newer = vorn_base::types::Hash::zero();
  bool git_ready = false;
  std::string error;

  // Version 0 writes all files and creates the directories, so it has to come first. A later
  // version rewrites only each tenth file, 10,000 of 100,000, and leaves the others untouched on
  // disk.
  void write_all(const stdfs::path& root, int version) const {
    for (int i = 0; i < files; ++i) {
      if (version != 0 && i % kChangedEvery != 0) continue;
      const stdfs::path dir = root / ("d" + std::to_string(i / kFilesPerDir));
      if (version == 0) stdfs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i % kFilesPerDir) + ".bin"), std::ios::binary)
          << content(i, i % kChangedEvery == 0 ? version : 0);
    }
  }

  // Stages the whole tree and commits it. An empty result means that one of the two steps failed;
  // which one is not kept.
  std::optional<vorn_base::types::Hash> snapshot() const {
    auto staged = testing::run_command(file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(tree)));
    if (!staged) return std::nullopt;
    commit::CommitOptions options;
    options.message = "bench";
    auto committed =
        testing::run_command(commit::commit_boxed(context, RepositoryWriteToken::without_guard(), options));
    if (!committed) return std::nullopt;
    return *committed;
  }

  // Without a revision the option stays unset, which is the case with nothing to do; with one, the
  // hash is passed as text.
  bool sync_to(std::optional<vorn_base::types::Hash> revision) const {
    revision::sync::SyncOptions options;
    if (revision) options.revision = revision->to_string();
    auto synced =
        testing::run_command(revision::sync::sync(context, RepositoryWriteToken::without_guard(), std::move(options)));
    return synced.has_value();
  }

  // Leaves the vorn tree at the newer revision, the state the benchmarks start from. Failures are
  // stored in error instead of thrown, so each benchmark can report them as skipped.
  Fixture() {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    auto opened = testing::run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
    write_all(tree, 0);
    auto first = snapshot();
    write_all(tree, 1);
    auto second = snapshot();
    if (!first || !second) {
      error = "the revisions cannot be committed";
      return;
    }
    older = *first;
    newer = *second;
    // A missing git is no error: the vorn benchmarks still run and only the git ones are skipped.
    if (!bench_tools::on_path("git")) return;
    stdfs::create_directories(git_tree);
    // The identity is passed with each command, so the commits do not depend on the user's git
    // configuration.
    auto git = [&](std::vector<std::string> more) {
      std::vector<std::string> argv{"git", "-C", git_tree.string(), "-c", "user.name=bench", "-c", "user.email=b@b"};
      argv.insert(argv.end(), more.begin(), more.end());
      return bench_tools::run_tool(std::move(argv));
    };
    git({"init", "-q"});
    // Takes the git tree through the same two versions and ends at the newer one. The tags are the
    // names the checkout benchmark uses.
    for (int version : {0, 1}) {
      write_all(git_tree, version);
      git({"add", "-A"});
      git({"commit", "-q", "-m", version == 0 ? "older" : "newer"});
      git({"tag", version == 0 ? "older" : "newer"});
    }
    git_ready = true;
  }

  // Built by the first benchmark that asks, before its timed loop. As the trees are shared, a
  // benchmark that moves one must bring it back to the newer revision.
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

void BM_VornSync_RestoreOlder(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.error.empty()) {
    bench.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : bench) {
    if (!f.sync_to(f.older)) bench.SkipWithError("sync failed");
    // The way back is not timed, but it is needed: without it the next iteration would find the
    // tree already at the older revision.
    bench.PauseTiming();
    if (!f.sync_to(f.newer)) bench.SkipWithError("sync back failed");
    bench.ResumeTiming();
  }
  // The sync runs inside this process, so its own peak is reported; it includes the building of
  // the fixture.
  report_rss(bench, RUSAGE_SELF);
  // Only the changed files count as items: three iterations over 100,000 files make 30,000.
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * f.files / kChangedEvery);
}

void BM_GitCheckout_RestoreOlder(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.git_ready) {
    bench.SkipWithError("git is not installed or the fixture failed");
    return;
  }
  for (auto _ : bench) {
    if (!bench_tools::run_tool({"git", "-C", f.git_tree.string(), "checkout", "-q", "-f", "older"})) {
      bench.SkipWithError("git checkout failed");
    }
    bench.PauseTiming();
    (void)bench_tools::run_tool({"git", "-C", f.git_tree.string(), "checkout", "-q", "-f", "newer"});
    bench.ResumeTiming();
  }
  // git runs as a child process. The value is the peak of the largest child waited for so far, not
  // a sum, and the commands that built the fixture are among them.
  report_rss(bench, RUSAGE_CHILDREN);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * f.files / kChangedEvery);
}

void BM_VornSync_NothingToDo(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.error.empty()) {
    bench.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : bench) {
    // The tree is at the newer revision, from the fixture or from the last sync back, and the sync
    // changes nothing, so the iterations need no reset between them.
    if (!f.sync_to(std::nullopt)) bench.SkipWithError("sync failed");
  }
  report_rss(bench, RUSAGE_SELF);
}

void BM_GitStatus_NothingToDo(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.git_ready) {
    bench.SkipWithError("git is not installed or the fixture failed");
    return;
  }
  for (auto _ : bench) {
    // Each iteration starts a new git process, and that start is part of the time.
    if (!bench_tools::run_tool({"git", "-C", f.git_tree.string(), "status", "--porcelain"})) {
      bench.SkipWithError("git status failed");
    }
  }
  report_rss(bench, RUSAGE_CHILDREN);
}

// The count is fixed because each iteration also needs an untimed way back; left to itself, the
// library would repeat until the timed part alone was long enough.
BENCHMARK(BM_VornSync_RestoreOlder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GitCheckout_RestoreOlder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VornSync_NothingToDo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_GitStatus_NothingToDo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace vorn_sync_bench

}  // namespace
