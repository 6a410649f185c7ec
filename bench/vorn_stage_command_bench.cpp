// The stage command against `git add -A`, on one tree of 100,000 files of
// 10 KiB (1 GiB) in 1,000 directories that is both a Vorn repository with an
// empty current State and a git work tree. Measured, warm cache, each next to
// git in the same run: the first stage (no staged anchor; git: no index), a
// re-stage with nothing changed, and a re-stage after 1,000 files were
// rewritten. git hashes every file it adds while staging does not, so both
// ratios are worth reading. Goals: the unchanged re-stage at or below
// `git add -A` on an unchanged tree, the first stage within 2x of git's.
// "cpu_ms" is the CPU time of one timed round on every thread (ours: this
// process, git: the child), which a loaded machine disturbs far less than
// the wall time. VORN_STAGE_BENCH_FILES picks another file count (a multiple
// of 100).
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
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/test_command.h"

namespace {
namespace vorn_stage_command_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;

constexpr int kFilesPerDir = 100;
constexpr size_t kFileSize = 10 * 1024;
constexpr int kModified = 1000;
constexpr int64_t kPast = 1'600'000'000;

int file_count() {
  const char* text = std::getenv("VORN_STAGE_BENCH_FILES");
  const int n = text ? std::atoi(text) : 100000;
  return n >= kFilesPerDir ? n : 100000;
}

using vorn_bench::open_repository;

// User and system time of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN), in milliseconds.
double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void report_cpu(benchmark::State& bench, double total_ms) {
  bench.counters["cpu_ms"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
}

boost::asio::awaitable<bool> drop_staged(repository::context::SharedContext context) {
  auto deleting = instance::delete_staged_anchor(context);
  auto deleted = co_await std::move(deleting);
  co_return deleted.has_value();
}

struct Tree {
  bench_support::ScratchDir scratch{"vorn-stage-command-bench"};
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_dir = scratch.path() / "git";
  repository::context::SharedContext context;
  int files = file_count();
  int round = 0;
  std::string error;

  stdfs::path file(int i) const {
    return tree / ("d" + std::to_string(i / kFilesPerDir)) / ("f" + std::to_string(i % kFilesPerDir) + ".bin");
  }
  void write(int i, char fill, int64_t seconds) const {
    std::string bytes(kFileSize, fill);
    const std::string tag = std::to_string(i);
    bytes.replace(0, tag.size(), tag);
    std::ofstream(file(i), std::ios::binary) << bytes;
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, file(i).c_str(), times, 0);
  }
  // Rewrites the first 1,000 files with new content and a new time.
  void modify() {
    ++round;
    for (int i = 0; i < kModified && i < files; ++i) write(i, static_cast<char>('b' + round % 20), kPast + round);
  }

  Tree() {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    for (int d = 0; d < files / kFilesPerDir; ++d) stdfs::create_directories(tree / ("d" + std::to_string(d)));
    for (int i = 0; i < files; ++i) write(i, 'a', kPast);
    bench_tools::run_tool({"git", "--git-dir=" + git_dir.string(), "--work-tree=" + tree.string(), "init", "-q"});
    std::ofstream(git_dir / "info" / "exclude") << ".vorn/\n";
    auto opened = testing::run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
  }

  // The whole tree as a checkpoint stages it; false on failure.
  bool stage() const {
    auto result = testing::run_command(file::stage::run_file_stage(context, file::stage::checkpoint_stage_args(tree)));
    return result.has_value();
  }

  static Tree& get() {
    static Tree t;
    return t;
  }
};

enum class Case { First, Unchanged, Modified };

void run_stage(benchmark::State& bench, Case which) {
  Tree& t = Tree::get();
  if (!t.error.empty()) {
    bench.SkipWithError(t.error.c_str());
    return;
  }
  if (which != Case::First && !t.stage()) bench.SkipWithError("staging the tree failed");
  double cpu = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    if (which == Case::First) testing::run_command(drop_staged(t.context));
    if (which == Case::Modified) t.modify();
    bench.ResumeTiming();
    const double before = cpu_ms(RUSAGE_SELF);
    if (!t.stage()) bench.SkipWithError("the stage command failed");
    cpu += cpu_ms(RUSAGE_SELF) - before;
  }
  report_cpu(bench, cpu);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * t.files);
}

void run_git_add(benchmark::State& bench, Case which) {
  Tree& t = Tree::get();
  if (!bench_tools::on_path("git")) {
    bench.SkipWithError("git is not installed");
    return;
  }
  const std::vector<std::string> add{
      "git", "--git-dir=" + t.git_dir.string(), "--work-tree=" + t.tree.string(), "-C", t.tree.string(), "add", "-A"};
  if (which != Case::First) bench_tools::run_tool(add);
  double cpu = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    if (which == Case::First) stdfs::remove(t.git_dir / "index");
    if (which == Case::Modified) t.modify();
    bench.ResumeTiming();
    const double before = cpu_ms(RUSAGE_CHILDREN);
    if (!bench_tools::run_tool(add)) bench.SkipWithError("git add failed");
    cpu += cpu_ms(RUSAGE_CHILDREN) - before;
  }
  report_cpu(bench, cpu);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * t.files);
}

void BM_VornStageCommand_First(benchmark::State& bench) { run_stage(bench, Case::First); }
void BM_GitAddAllNextToStageCommand_First(benchmark::State& bench) { run_git_add(bench, Case::First); }
void BM_VornStageCommand_Unchanged(benchmark::State& bench) { run_stage(bench, Case::Unchanged); }
void BM_GitAddAllNextToStageCommand_Unchanged(benchmark::State& bench) { run_git_add(bench, Case::Unchanged); }
void BM_VornStageCommand_Modified1000(benchmark::State& bench) { run_stage(bench, Case::Modified); }
void BM_GitAddAllNextToStageCommand_Modified1000(benchmark::State& bench) { run_git_add(bench, Case::Modified); }

BENCHMARK(BM_VornStageCommand_First)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAddAllNextToStageCommand_First)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VornStageCommand_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAddAllNextToStageCommand_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VornStageCommand_Modified1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitAddAllNextToStageCommand_Modified1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vorn_stage_command_bench

}  // namespace
