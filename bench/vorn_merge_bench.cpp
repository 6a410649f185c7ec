// The branch merge against `git merge` on the same content: a tree of
// 100,000 text files (1 KiB each, 1,000 directories) and two lines from one
// base revision, each changing 1 % of the files (1,000 each, never the same
// file). Measured, each next to git in the same run: the clean merge end to
// end (diff, working tree, staged merge state and its commit), and a merge
// where both lines also changed the same line of 100 further files, which
// leaves 100 text conflicts in the working tree. The process's (or git's)
// peak resident set is reported as "peak_rss_mib".
// VORN_MERGE_BENCH_FILES picks another file count (a multiple of 100, at
// least 10,000 so that the 100 conflicts fit).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/branch/merge/merge.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/revision/sync.h"
#include "vorn-revision/src/test_command.h"

namespace {
namespace vorn_merge_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;
using repository::write_token::RepositoryWriteToken;
using vorn_base::types::Hash;

constexpr int kFilesPerDir = 100;
constexpr int kLines = 32;  // of 32 bytes each: 1 KiB per file
constexpr int kConflicts = 100;

int file_count() {
  const char* text = std::getenv("VORN_MERGE_BENCH_FILES");
  const int n = text ? std::atoi(text) : 100000;
  return n >= kConflicts * kFilesPerDir ? n - n % kFilesPerDir : 100000;
}

// Which line of file `index` each side rewrites, -1 for none. The merged
// line ("theirs") changes files 0, 100, 200, ...; the working line ("mine")
// changes files 50, 150, ...; with conflicts, mine also rewrites the same
// line as theirs in the first 100 of theirs' files.
int theirs_line(int index) { return index % kFilesPerDir == 0 ? 2 : -1; }
int mine_line(int index, bool conflicts) {
  if (index % kFilesPerDir == kFilesPerDir / 2) return kLines - 2;
  if (conflicts && index % kFilesPerDir == 0 && index / kFilesPerDir < kConflicts) return 2;
  return -1;
}

std::string content(int index, int changed_line, char side) {
  std::string text;
  text.reserve(kLines * 32);
  for (int line = 0; line < kLines; ++line) {
    std::string row = std::to_string(index) + ":" + std::to_string(line) + (line == changed_line ? side : '.');
    row.resize(31, static_cast<char>('a' + (index + line) % 26));
    text += row + "\n";
  }
  return text;
}

stdfs::path file_path(const stdfs::path& root, int index) {
  return root / ("d" + std::to_string(index / kFilesPerDir)) / ("f" + std::to_string(index % kFilesPerDir) + ".txt");
}

using vorn_bench::open_repository;

using vorn_bench::report_rss;

// One repository and one git repository holding base, theirs and mine; the
// working copy stands on mine with the branch head on theirs, as after a
// sync that found the other line ahead.
struct Fixture {
  explicit Fixture(bool conflicts) : conflicts(conflicts) {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    auto opened = vorn_revision::testing::run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
    auto anchor = vorn_revision::testing::run_command(instance::load_current_anchor(context));
    if (anchor) branch = anchor->second;
    write_base(tree);
    auto base = snapshot(false);
    write_side(tree, 't');
    auto their_line = snapshot(false);
    if (!base || !their_line || !sync_to(*base)) {
      error = "the base and the merged line cannot be built";
      return;
    }
    write_side(tree, 'm');
    // The working line is committed over the other line's head, which then
    // goes back: mine stands beside theirs.
    auto my_line = snapshot(true);
    if (!my_line || !move_head(*their_line)) {
      error = "the working line cannot be built";
      return;
    }
    theirs = *their_line;
    mine = *my_line;
    if (!bench_tools::on_path("git")) return;
    stdfs::create_directories(git_tree);
    git({"init", "-q"});
    write_base(git_tree);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    git({"tag", "base"});
    git({"checkout", "-q", "-b", "theirs"});
    write_side(git_tree, 't');
    git({"commit", "-q", "-a", "-m", "theirs"});
    git({"checkout", "-q", "-b", "mine", "base"});
    write_side(git_tree, 'm');
    git({"commit", "-q", "-a", "-m", "mine"});
    git({"tag", "mine-tip"});
    git_ready = true;
  }

  bool git(std::vector<std::string> more) const {
    std::vector<std::string> argv{"git", "-C", git_tree.string(), "-c", "user.name=bench", "-c", "user.email=b@b"};
    argv.insert(argv.end(), more.begin(), more.end());
    return bench_tools::run_tool(std::move(argv));
  }

  void write_base(const stdfs::path& root) const {
    for (int i = 0; i < files; ++i) {
      if (i % kFilesPerDir == 0) stdfs::create_directories(file_path(root, i).parent_path());
      std::ofstream(file_path(root, i), std::ios::binary) << content(i, -1, '.');
    }
  }
  void write_side(const stdfs::path& root, char side) const {
    for (int i = 0; i < files; ++i) {
      const int line = side == 't' ? theirs_line(i) : mine_line(i, conflicts);
      if (line >= 0) std::ofstream(file_path(root, i), std::ios::binary | std::ios::trunc) << content(i, line, side);
    }
  }

  std::optional<Hash> snapshot(bool force) const {
    auto staged = vorn_revision::testing::run_command(
        file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(tree)));
    if (!staged) return std::nullopt;
    commit::CommitOptions options;
    options.message = "bench";
    interface::VornGlobalArgs args;
    args.force = force;
    auto committed = vorn_revision::testing::run_command_with(
        std::move(args), commit::commit_boxed(context, RepositoryWriteToken::without_guard(), options));
    if (!committed) return std::nullopt;
    return *committed;
  }

  bool sync_to(const Hash& revision) const {
    revision::sync::SyncOptions options;
    options.revision = revision.to_string();
    options.reset = true;
    auto synced = vorn_revision::testing::run_command(
        revision::sync::sync(context, RepositoryWriteToken::without_guard(), std::move(options)));
    return synced.has_value();
  }

  bool move_head(const Hash& to) const {
    auto loaded = vorn_revision::testing::run_command(branch::load_latest(context, branch));
    if (!loaded) return false;
    return vorn_revision::testing::run_command(branch::store_latest(context, branch, *loaded, to, false)).has_value();
  }

  std::expected<Hash, std::string> merge() const {
    // The repository has no remote; the merge asks one unless told not to.
    interface::VornGlobalArgs args;
    args.offline = true;
    auto merged = vorn_revision::testing::run_command_with(
        std::move(args), branch::merge::merge_start(branch::merge::MergeStartOptions{}, context,
                                                    RepositoryWriteToken::without_guard(), branch));
    if (!merged) return std::unexpected(merged.error().to_string());
    return *merged;
  }

  // Back to mine with the head on theirs, nothing staged.
  bool reset() const {
    auto dropping = vorn_revision::testing::run_command(instance::delete_staged_anchor(context));
    (void)dropping;
    return move_head(theirs) && sync_to(mine);
  }

  int conflicted_files(const stdfs::path& root) const {
    int count = 0;
    for (int i = 0; i < files; ++i) {
      if (mine_line(i, conflicts) < 0 || theirs_line(i) < 0) continue;
      std::ifstream in(file_path(root, i), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      if (text.find("<<<<<<<") != std::string::npos) ++count;
    }
    return count;
  }

  bench_support::ScratchDir scratch{"vorn-merge-bench"};
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_tree = scratch.path() / "git";
  repository::context::SharedContext context;
  vorn_base::types::Context branch;
  int files = file_count();
  bool conflicts = false;
  Hash theirs = Hash::zero();
  Hash mine = Hash::zero();
  bool git_ready = false;
  std::string error;
};

Fixture& clean() {
  static Fixture f(false);
  return f;
}
Fixture& conflicted() {
  static Fixture f(true);
  return f;
}

void BM_VornMerge_Clean(benchmark::State& bench) {
  Fixture& f = clean();
  if (!f.error.empty()) {
    bench.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : bench) {
    if (auto merged = f.merge(); !merged) {
      bench.SkipWithError(("merge failed: " + merged.error()).c_str());
      break;
    }
    bench.PauseTiming();
    if (!f.reset()) {
      bench.SkipWithError("reset failed");
      break;
    }
    bench.ResumeTiming();
  }
  report_rss(bench, RUSAGE_SELF);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * f.files / kFilesPerDir * 2);
}

void BM_GitMerge_Clean(benchmark::State& bench) {
  Fixture& f = clean();
  if (!f.git_ready) {
    bench.SkipWithError("git is not installed or the fixture failed");
    return;
  }
  for (auto _ : bench) {
    if (!f.git({"merge", "-q", "--no-edit", "theirs"})) bench.SkipWithError("git merge failed");
    bench.PauseTiming();
    (void)f.git({"reset", "-q", "--hard", "mine-tip"});
    bench.ResumeTiming();
  }
  report_rss(bench, RUSAGE_CHILDREN);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * f.files / kFilesPerDir * 2);
}

void BM_VornMerge_100Conflicts(benchmark::State& bench) {
  Fixture& f = conflicted();
  if (!f.error.empty()) {
    bench.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : bench) {
    if (auto merged = f.merge(); !merged) {
      bench.SkipWithError(("merge failed: " + merged.error()).c_str());
      break;
    }
    bench.PauseTiming();
    bench.counters["conflicts"] = f.conflicted_files(f.tree);
    if (!f.reset()) {
      bench.SkipWithError("reset failed");
      break;
    }
    bench.ResumeTiming();
  }
  report_rss(bench, RUSAGE_SELF);
}

void BM_GitMerge_100Conflicts(benchmark::State& bench) {
  Fixture& f = conflicted();
  if (!f.git_ready) {
    bench.SkipWithError("git is not installed or the fixture failed");
    return;
  }
  for (auto _ : bench) {
    // git answers 1 for a merge that stopped on conflicts.
    (void)f.git({"merge", "-q", "--no-edit", "theirs"});
    bench.PauseTiming();
    bench.counters["conflicts"] = f.conflicted_files(f.git_tree);
    (void)f.git({"reset", "-q", "--hard", "mine-tip"});
    bench.ResumeTiming();
  }
  report_rss(bench, RUSAGE_CHILDREN);
}

BENCHMARK(BM_VornMerge_Clean)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GitMerge_Clean)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VornMerge_100Conflicts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GitMerge_100Conflicts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace vorn_merge_bench

}  // namespace
