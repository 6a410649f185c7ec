// Staging a working tree against `git add -A`. One tree of 100,000 files of
// 1 KiB in 1,000 directories lies in an on-disk Vorn repository with an empty
// current State, and is a git work tree. Measured, warm cache: staging the
// whole tree into a fresh staged State (every file added, no content hashed)
// next to `git add -A` into an empty index; then staging again with nothing
// changed next to `git add -A` with the index in place.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/stage/filesystem.h"
#include "vorn-revision/src/test_command.h"

namespace {
namespace vorn_stage_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;
using state::SharedState;
using state::State;

// Times staging into two kinds of target. The shared Tree holds the files, the current State and
// one State into which the constructor has already staged everything. In the fresh case each
// iteration loads its own copy of the current State with the clock stopped and expects 100,000
// added files; in the unchanged case stage_all goes to the shared staged State and expects none.
// git works on the same files with its own directory, where deleting the index plays the part of
// the fresh copy.
constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;
constexpr size_t kFileSize = 1024;
constexpr int64_t kPast = 1'600'000'000;

using vorn_bench::open_repository;

// The files added by staging the whole tree into `staged`; -1 on failure.
boost::asio::awaitable<int64_t> stage_all(repository::context::SharedContext context, SharedState current,
                                          SharedState staged) {
  auto beginning = context->filesystem->begin_operation();
  auto begun = co_await std::move(beginning);
  if (!begun) co_return -1;
  // New counters for each run, so the result is what this run added: 100,000 for a fresh copy, 0
  // when everything is staged already.
  auto stats = std::make_shared<stage::StageStats>();
  auto queue = std::make_shared<stage::DiscardQueue>(current, context);
  auto staging =
      stage::stage_filesystem_path(state::NodeMapping::root(context, staged), util::path::RelativePath::make(), *begun,
                                   stats, stage::StageOptions{}, nullptr, queue);
  auto staged_link = co_await std::move(staging);
  // Finalized before the result is looked at, so a failed staging also ends its operation.
  auto finalizing = (*begun)->finalize();
  (void)co_await std::move(finalizing);
  if (!staged_link) co_return -1;
  co_return static_cast<int64_t>(stats->get(stage::StageStats::FilesAdded));
}

// Staging changes the State it is given, so the fresh case needs a newly loaded one each time; in
// a State already staged into, the files would be found and none added. Null if loading fails.
boost::asio::awaitable<SharedState> fresh_copy(repository::context::SharedContext context, SharedState current) {
  auto loading = State::deserialize(context, current->revision());
  auto loaded = co_await std::move(loading);
  co_return loaded ? *loaded : nullptr;
}

boost::asio::awaitable<SharedState> current_state(repository::context::SharedContext context) {
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  co_return loaded ? std::get<0>(*loaded) : nullptr;
}

struct Tree {
  bench_support::ScratchDir scratch{"vorn-stage-bench"};
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_dir = scratch.path() / "git";
  repository::context::SharedContext context;
  SharedState current;
  SharedState staged;  // the tree staged once, for the unchanged case
  std::string error;

  Tree() {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    for (int d = 0; d < kDirs; ++d) {
      stdfs::create_directories(tree / ("d" + std::to_string(d)));
      for (int f = 0; f < kFilesPerDir; ++f) {
        const stdfs::path p = tree / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin");
        std::string bytes(kFileSize, 'a');
        const std::string tag = std::to_string(d * kFilesPerDir + f);
        // Gives each file its own content at the same length, so git has a separate blob for each:
        // d1/f0.bin is number 100 and starts with "100".
        bytes.replace(0, tag.size(), tag);
        std::ofstream(p, std::ios::binary) << bytes;
        // Set once the file is closed, as writing would move the time. git rereads files that are
        // not older than its index, which would weigh on the unchanged case.
        struct timespec times[2] = {{kPast, 0}, {kPast, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
      }
    }
    // The git directory lies outside the tree, so that staging sees only the files.
    bench_tools::run_tool({"git", "--git-dir=" + git_dir.string(), "--work-tree=" + tree.string(), "init", "-q"});
    // Needs the info directory that git init has just made; the rule keeps `.vorn/` out of `git
    // add -A`.
    std::ofstream(git_dir / "info" / "exclude") << ".vorn/\n";
    auto opened = testing::run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
    current = testing::run_command(current_state(context));
    if (!current) {
      error = "the current State cannot be loaded";
      return;
    }
    staged = testing::run_command(fresh_copy(context, current));
    // The null test comes first and guards the call. The count is checked because the unchanged
    // case rests on it: after a partial staging, files would still be added there.
    if (!staged || testing::run_command(stage_all(context, current, staged)) != kDirs * kFilesPerDir) {
      error = "staging the tree failed";
    }
  }

  static Tree& get() {
    static Tree t;
    return t;
  }
};

void BM_VornStage_FreshTree(benchmark::State& bench) {
  Tree& t = Tree::get();
  if (!t.error.empty()) {
    bench.SkipWithError(t.error.c_str());
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    auto staged = testing::run_command(fresh_copy(t.context, t.current));
    bench.ResumeTiming();
    if (testing::run_command(stage_all(t.context, t.current, staged)) != kDirs * kFilesPerDir) {
      bench.SkipWithError("unexpected number of added files");
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void BM_VornStage_Unchanged(benchmark::State& bench) {
  Tree& t = Tree::get();
  if (!t.error.empty()) {
    bench.SkipWithError(t.error.c_str());
    return;
  }
  for (auto _ : bench) {
    if (testing::run_command(stage_all(t.context, t.current, t.staged)) != 0) {
      bench.SkipWithError("files were added to an unchanged tree");
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void run_git_add(benchmark::State& bench, bool fresh) {
  Tree& t = Tree::get();
  if (!bench_tools::on_path("git")) {
    bench.SkipWithError("git is not installed");
    return;
  }
  for (auto _ : bench) {
    if (fresh) {
      bench.PauseTiming();
      // remove() returns false without throwing when there is no index, so the first iteration
      // needs no special case. Objects from earlier rounds stay in the git directory, so later
      // rounds hash the files but need not store them again.
      stdfs::remove(t.git_dir / "index");
      bench.ResumeTiming();
    }
    if (!bench_tools::run_tool({"git", "--git-dir=" + t.git_dir.string(), "--work-tree=" + t.tree.string(), "-C",
                                t.tree.string(), "add", "-A"}))
      bench.SkipWithError("git add failed");
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void BM_GitAddAll_FreshTree(benchmark::State& bench) { run_git_add(bench, true); }
// Starts from the index that the fresh benchmark leaves, so it has to run after it; the
// registrations below keep that order.
void BM_GitAddAll_Unchanged(benchmark::State& bench) { run_git_add(bench, false); }

// Wall time, because git works in a child process whose CPU time the calling thread does not show.
BENCHMARK(BM_VornStage_FreshTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAddAll_FreshTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VornStage_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAddAll_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vorn_stage_bench

}  // namespace
