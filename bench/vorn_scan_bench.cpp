// The working-copy scan against `git status --porcelain`. One tree of
// 100,000 files of 10 KiB (1 GiB in 1,000 directories) is recorded both as a
// Vorn State in an on-disk repository (its content stored, one scan run so
// the "file-mtime" records exist) and as a git commit. Measured, warm cache:
// a realize scan (kind 3) of the unchanged tree next to `git status`; then
// the same after 1,000 files got new content of the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/state/os_diff.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace {
namespace vorn_scan_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;
using state::SharedState;
using state::State;

// Builds one recorded tree on first use and times both tools over it, first as recorded and then
// with 1,000 files rewritten. All four benchmarks share the tree of Tree::get(), whose constructor
// writes the files, commits them with git, records them as a State and runs one untimed scan.
// scan() drains the change stream of one pass, and run_scan checks its count against the expected
// one. The rewrite is not taken back, so the unchanged benchmarks have to run before the touched
// ones, which the order of registration gives.
constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;
constexpr size_t kFileSize = 10 * 1024;
// touch_once() spreads these over i % kDirs, so each of the 1,000 directories gets exactly one
// rewritten file and no file is hit twice.
constexpr int kTouched = 1000;
// Seconds since the epoch. git rereads files whose time is not older than its index, so a time
// well in the past lets size and time alone show that a file is unchanged.
constexpr int64_t kPast = 1'600'000'000;

// The tag overwrites the first characters in place, so the length stays kFileSize while no two
// salts give the same content: salt 1505 yields "1505" and then 10,236 fill characters.
void write_file(const stdfs::path& p, char fill, int salt) {
  std::string bytes(kFileSize, fill);
  const std::string tag = std::to_string(salt);
  bytes.replace(0, tag.size(), tag);
  // The temporary stream closes at the end of this statement. The time must be set after that,
  // since a later write would move it to the present.
  std::ofstream(p, std::ios::binary) << bytes;
  struct timespec times[2] = {{kPast, 0}, {kPast, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

stdfs::path file_path(const stdfs::path& tree, int d, int f) {
  return tree / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin");
}

using vorn_bench::open_repository;

boost::asio::awaitable<SharedState> record_tree(repository::context::SharedContext context, stdfs::path tree) {
  auto state = State::new_empty();
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = "d" + std::to_string(d);
    node::Node dir_node;
    dir_node.name_hash = vorn_storage::hash::hash_string(dir);
    // The directory goes in before its files because they need its node id as their parent; the
    // directory itself is added under node 0.
    auto adding_dir = state->node_add(context, dir, dir_node, 0);
    auto dir_id = co_await std::move(adding_dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      const std::string name = "f" + std::to_string(f) + ".bin";
      auto writing = vorn_storage::write::write_from_file(
          vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(tree / dir / name),
          vorn_storage::store_access::store_access(context->immutable_store), {}, context->repository_id, nullptr, {});
      auto written = co_await std::move(writing);
      node::Node file_node;
      file_node.flags = node::NodeFlags::File;
      file_node.name_hash = vorn_storage::hash::hash_string(name);
      file_node.size = kFileSize;
      if (written) file_node.address = written->address;
      auto adding = state->node_add(context, name, file_node, *dir_id);
      (void)co_await std::move(adding);
    }
  }
  co_return state;
}

// The changes and statistics of one realize scan of the whole tree.
boost::asio::awaitable<std::pair<size_t, uint64_t>> scan(repository::context::SharedContext context,
                                                         SharedState state) {
  auto beginning = context->filesystem->begin_operation();
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::pair<size_t, uint64_t>{0, 0};
  auto starting = state::diff_filesystem_subtree(
      state::NodeMapping::root(context, state), state::NodeMapping::root(context, state),
      util::path::RelativePath::make(), *begun, {}, state::SettleOptions{.kind = state::ScanKind::Realize},
      filter::FilterMode::Ignore | filter::FilterMode::View);
  auto stream = co_await std::move(starting);
  size_t changes = 0;
  uint64_t unchanged = 0;
  if (stream) {
    // The stream is read to its end, marked by an empty next(), before joined() is asked for the
    // statistics of the pass.
    for (;;) {
      auto receiving = stream->next();
      auto next = co_await std::move(receiving);
      if (!next) break;
      ++changes;
    }
    auto joining = stream->joined();
    auto joined = co_await std::move(joining);
    if (joined) unchanged = joined->unchanged.load();
  }
  auto finalizing = (*begun)->finalize();
  (void)co_await std::move(finalizing);
  auto flushing = context->flush(false);
  (void)co_await std::move(flushing);
  co_return std::pair{changes, unchanged};
}

struct Tree {
  // Declared first because tree is derived from it. Members are destroyed in reverse, so the
  // context and the State go before the directory object does.
  bench_support::ScratchDir scratch{"vorn-scan-bench"};
  stdfs::path tree = scratch.path() / "tree";
  repository::context::SharedContext context;
  SharedState state;
  bool touched = false;
  std::string error;

  Tree() {
    if (auto refused = vorn_bench::create_offline_repository(scratch.path(), tree)) {
      error = *refused;
      return;
    }
    for (int d = 0; d < kDirs; ++d) {
      stdfs::create_directories(tree / ("d" + std::to_string(d)));
      for (int f = 0; f < kFilesPerDir; ++f) write_file(file_path(tree, d, f), 'a', d * kFilesPerDir + f);
    }
    const std::string at = tree.string();
    bench_tools::run_tool({"git", "-C", at, "init", "-q"});
    // Has to follow git init, as the stream does not create .git/info. The rule keeps the `.vorn/`
    // directory out of the commit and of later status runs.
    std::ofstream(tree / ".git" / "info" / "exclude") << ".vorn/\n";
    bench_tools::run_tool({"git", "-C", at, "add", "-A"});
    bench_tools::run_tool({"git", "-C", at, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit",
                           "-q", "-m", "tree"});
    auto opened = testing::run_command(open_repository(tree));
    if (!opened) {
      error = opened.error();
      return;
    }
    context = *opened;
    state = testing::run_command(record_tree(context, tree));
    (void)testing::run_command(scan(context, state));  // leaves the records
  }

  // The library may call a benchmark function several times to settle the iteration count, and two
  // benchmarks call this; the flag lets the rewrite happen once.
  void touch_once() {
    if (touched) return;
    touched = true;
    for (int i = 0; i < kTouched; ++i) {
      // For i = 15 this gives d15/f5.bin (15 * 7 = 105, 105 % 100 = 5), rewritten with its old
      // salt 1505, so only the fill character and the time differ.
      const int d = i % kDirs;
      const int f = (i * 7) % kFilesPerDir;
      write_file(file_path(tree, d, f), 'b', d * kFilesPerDir + f);
      // Replaces the time write_file has just set. The size is the same as before, so with an
      // equal time neither of the two would show the change.
      struct timespec times[2] = {{kPast + 3600, 0}, {kPast + 3600, 0}};
      ::utimensat(AT_FDCWD, file_path(tree, d, f).c_str(), times, 0);
    }
  }

  static Tree& get() {
    static Tree t;
    return t;
  }
};

void run_scan(benchmark::State& bench, size_t expected_changes) {
  Tree& t = Tree::get();
  if (!t.error.empty()) {
    bench.SkipWithError(t.error.c_str());
    return;
  }
  for (auto _ : bench) {
    auto [changes, unchanged] = testing::run_command(scan(t.context, t.state));
    if (changes != expected_changes) bench.SkipWithError("unexpected number of changes");
    benchmark::DoNotOptimize(unchanged);
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void run_git_status(benchmark::State& bench) {
  Tree& t = Tree::get();
  if (!bench_tools::on_path("git")) {
    bench.SkipWithError("git is not installed");
    return;
  }
  for (auto _ : bench) {
    if (!bench_tools::run_tool({"git", "-C", t.tree.string(), "status", "--porcelain"})) {
      bench.SkipWithError("git status failed");
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void BM_VornScan_Unchanged(benchmark::State& bench) { run_scan(bench, 0); }
void BM_GitStatus_Unchanged(benchmark::State& bench) { run_git_status(bench); }
void BM_VornScan_Touched1000(benchmark::State& bench) {
  Tree::get().touch_once();
  run_scan(bench, kTouched);
}
void BM_GitStatus_Touched1000(benchmark::State& bench) {
  Tree::get().touch_once();
  run_git_status(bench);
}

// git runs in a child process, so wall time is measured rather than the CPU time of the calling
// thread.
BENCHMARK(BM_VornScan_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitStatus_Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VornScan_Touched1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitStatus_Touched1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vorn_scan_bench

}  // namespace
