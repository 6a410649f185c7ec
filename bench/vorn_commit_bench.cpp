// Stage + commit against `git add -A && git commit -q`, on one tree of
// 100,000 files in 10,000 directories (sizes mixed from 1 to 20 KiB, about
// 1 GiB) that is both a Vorn repository and a git work tree. Measured, each
// next to git in the same run: the first snapshot of the whole tree, and a
// snapshot after 1 % of the files changed. The process's peak resident set
// is reported as the counter "peak_rss_mib". A third pair times the
// directory rehash of a staged 100,000-node tree alone, in memory.
// VORN_COMMIT_BENCH_FILES picks another file count (a multiple of 10).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/state/state_test_support.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"

namespace {
namespace vorn_commit_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;

constexpr int kFilesPerDir = 10;

// Unset, non-numeric or under-ten values all give 100000, because atoi returns 0 for text it
// cannot read: "5" gives 100000, "200" gives 200 files in 20 directories. A multiple of ten keeps
// each file index inside a directory the Tree constructor creates.
int file_count() {
  const char* text = std::getenv("VORN_COMMIT_BENCH_FILES");
  const int n = text ? std::atoi(text) : 100000;
  return n >= kFilesPerDir ? n : 100000;
}

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_maxrss in KiB, so 524288 becomes 512.0. It is a high-water mark for the
  // process and never falls, so building the tree and earlier benchmarks count towards it too.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

using vorn_bench::open_repository;

// The other paths are derived from scratch, so it has to stay the first member; being first also
// means the context is released before it.
struct Tree {
  bench_support::ScratchDir scratch{"vorn-commit-bench"};
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_dir = scratch.path() / "git";
  repository::context::SharedContext context;
  int files = file_count();
  int round = 0;
  std::string error;

  // File 1234 is d123/f4.bin.
  stdfs::path file(int i) const {
    return tree / ("d" + std::to_string(i / kFilesPerDir)) / ("f" + std::to_string(i % kFilesPerDir) + ".bin");
  }
  void write(int i, char fill) const {
    // The size depends on the index alone, so a rewrite changes a file's content but not its
    // length. Since 7 and 20 share no factor, any 20 consecutive indexes cover 1 to 20 KiB once
    // each, 10.5 KiB on average.
    std::string bytes(1024 * (1 + (i * 7) % 20), fill);
    const std::string tag = std::to_string(i) + ":" + std::to_string(round);
    // The tag makes the content differ between files and between rounds. It replaces as many bytes
    // as it has, and even the smallest file, 1024 bytes, has room for it.
    bytes.replace(0, tag.size(), tag);
    std::ofstream(file(i), std::ios::binary) << bytes;
  }
  // Rewrites 1 % of the files.
  void modify() {
    // The round goes up before the writes because it is part of each tag. Fill letters repeat
    // after 20 rounds, but the tags still differ.
    ++round;
    // Of 100,000 files this rewrites 1,000: the f0.bin of every tenth directory.
    for (int i = 0; i < files; i += 100) write(i, static_cast<char>('b' + round % 20));
  }

  Tree() {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    // An ofstream does not create missing directories, so they all come first.
    for (int d = 0; d < files / kFilesPerDir; ++d) stdfs::create_directories(tree / ("d" + std::to_string(d)));
    for (int i = 0; i < files; ++i) write(i, 'a');
    bench_tools::run_tool({"git", "--git-dir=" + git_dir.string(), "--work-tree=" + tree.string(), "init", "-q"});
    // Comes after git init, which creates the info folder. Without this line `git add -A` would
    // also take in the Vorn repository's own files.
    std::ofstream(git_dir / "info" / "exclude") << ".vorn/\n";
    // Opened once and kept, so no snapshot pays for opening the repository.
    auto opened = vorn_revision::testing::run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
  }

  // One checkpoint snapshot: stage the whole tree, then commit it.
  bool snapshot() const {
    auto staged = vorn_revision::testing::run_command(
        file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(tree)));
    if (!staged) return false;
    commit::CommitOptions options;
    options.message = "bench";
    auto committed = vorn_revision::testing::run_command(
        commit::commit_boxed(context, repository::write_token::RepositoryWriteToken::without_guard(), options));
    return committed.has_value();
  }
  bool git_snapshot() const {
    const std::string g = "--git-dir=" + git_dir.string();
    const std::string w = "--work-tree=" + tree.string();
    // The identity is given on the command line, so no user configuration is needed, and
    // --allow-empty keeps git from failing when nothing has changed. A failed add stops the
    // commit.
    return bench_tools::run_tool({"git", g, w, "-C", tree.string(), "add", "-A"}) &&
           bench_tools::run_tool({"git", g, w, "-C", tree.string(), "-c", "user.name=b", "-c", "user.email=b@b",
                                  "commit", "-q", "--allow-empty", "-m", "bench"});
  }

  static Tree& get() {
    // Built on the first call, ahead of any timed loop, and shared by the Vorn and git benchmarks.
    // An error from the constructor stays set for later callers.
    static Tree t;
    return t;
  }
};

// First leaves the tree as it stands for its first iteration; Changed rewrites files before each
// one.
enum class Case { First, Changed };

void run_vorn(benchmark::State& bench, Case which) {
  Tree& t = Tree::get();
  if (!t.error.empty()) {
    bench.SkipWithError(t.error.c_str());
    return;
  }
  bool first_done = false;
  for (auto _ : bench) {
    // Rewriting files is setup, so the clock stops for it.
    bench.PauseTiming();
    if (which == Case::Changed || first_done) t.modify();
    bench.ResumeTiming();
    if (!t.snapshot()) bench.SkipWithError("stage and commit failed");
    first_done = true;
  }
  bench.counters["peak_rss_mib"] = peak_rss_mib();
  // Counts the files in the tree, not the rewritten ones: a Changed iteration over 100,000 files
  // adds 100,000 items.
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * t.files);
}

void run_git(benchmark::State& bench, Case which) {
  Tree& t = Tree::get();
  if (!bench_tools::on_path("git")) {
    bench.SkipWithError("git is not installed");
    return;
  }
  bool first_done = false;
  for (auto _ : bench) {
    bench.PauseTiming();
    if (which == Case::Changed || first_done) t.modify();
    bench.ResumeTiming();
    if (!t.git_snapshot()) bench.SkipWithError("git add and commit failed");
    first_done = true;
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * t.files);
}

// The rehash alone: a staged tree of the same shape built in memory.
void BM_VornCommitRehashTree(benchmark::State& bench) {
  using namespace state::test_support;
  const int files = file_count();
  auto context = vorn_revision::testing::memory_context();
  for (auto _ : bench) {
    bench.PauseTiming();
    // Each iteration rehashes a newly built state, so it never meets the results of an earlier
    // one.
    auto state = state::State::new_empty();
    for (int d = 0; d < files / kFilesPerDir; ++d) {
      // Node 0 is the parent of every directory here and also the node the rehash starts from.
      const uint32_t dir = add(state, context, 0, "d" + std::to_string(d), node::NodeFlags::Staged);
      for (int f = 0; f < kFilesPerDir; ++f) {
        const uint32_t id = add(state, context, dir, "f" + std::to_string(f));
        rewrite_node(state, context, id, [&](node::Node& n) {
          n.size = 1024;
          // Addresses run from 1 to 10 within a directory, so its files differ and none has an
          // all-zero address.
          n.address.hash.bytes[0] = static_cast<uint8_t>(f + 1);
        });
      }
    }
    bench.ResumeTiming();
    auto rehashed = block_on(commit::rehash_directory(context, state, 0));
    if (!rehashed) bench.SkipWithError("rehash failed");
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * files);
}

void BM_VornStageCommit_First(benchmark::State& bench) { run_vorn(bench, Case::First); }
void BM_GitAddCommit_First(benchmark::State& bench) { run_git(bench, Case::First); }
void BM_VornStageCommit_OnePercentChanged(benchmark::State& bench) { run_vorn(bench, Case::Changed); }
void BM_GitAddCommit_OnePercentChanged(benchmark::State& bench) { run_git(bench, Case::Changed); }

// One iteration only: a second run would find the tree already committed. The two First cases are
// registered ahead of the Changed ones, which count on the whole tree being in a snapshot already.
BENCHMARK(BM_VornStageCommit_First)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GitAddCommit_First)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_VornStageCommit_OnePercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAddCommit_OnePercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VornCommitRehashTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vorn_commit_bench

}  // namespace
