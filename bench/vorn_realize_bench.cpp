// Realizing States into a working tree against `git checkout -f` of the same
// trees. State A holds 100,000 files of 10 KiB (about 1 GiB) in 1,000
// directories; State B changes 1 % of them. Measured, warm cache: realizing
// A into an empty tree next to checking A out into an empty work tree; then
// going from A to B next to checking out B over A. Each run also reports the
// peak resident set of this process (Vorn) or of its children (git).
// VORN_REALIZE_BENCH_DIRS picks another number of directories (of 100 files).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "bench/vorn_bench_repository.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-storage/src/hash.h"

namespace {
namespace vorn_realize_bench {

namespace stdfs = std::filesystem;
using namespace vorn_revision;
// Named apart: a file compiled with this one may call std::filesystem plain `fs`.
namespace revision_fs = vorn_revision::fs;
using state::SharedState;
using state::State;

// An unset variable, text that atoi reads as 0, zero and negative numbers all give the default of
// 1000.
int dir_count() {
  const char* text = std::getenv("VORN_REALIZE_BENCH_DIRS");
  const int n = text ? std::atoi(text) : 1000;
  return n > 0 ? n : 1000;
}
// Read once at start-up, so the stored States, the git commits and the reported item counts all
// use the same size.
const int kDirs = dir_count();
constexpr int kFilesPerDir = 100;
constexpr size_t kFileSize = 10 * 1024;
// Equal to kFilesPerDir, so exactly one file in each directory changes, the one named f0.bin.
// State B therefore touches every directory, not a few of them heavily.
constexpr int kChangedEvery = 100;  // 1 %

// Gives each file and version its own bytes of a fixed length: a fill letter with a tag stamped
// over it. Index 27, version 1 is 10,240 times 'b' with "27/1;" at 0, 997, 1994 and so on. The tag
// keeps files with the same letter, such as 1 and 27, from being equal.
std::string content(int index, int version) {
  std::string bytes(kFileSize, static_cast<char>('a' + index % 26));
  const std::string tag = std::to_string(index) + "/" + std::to_string(version) + ";";
  // The bound stops before a tag would run past the end, and replacing equal lengths keeps the
  // size, so both versions of a file are 10,240 bytes long.
  for (size_t at = 0; at + tag.size() <= bytes.size(); at += 997) bytes.replace(at, tag.size(), tag);
  return bytes;
}

// With `changed`, index 200 gives 1 and index 201 gives 0; without it every file is version 0.
int version_of(int index, bool changed) { return changed && index % kChangedEvery == 0 ? 1 : 0; }

std::string file_path(int d, int f) { return "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin"; }

using vorn_bench::open_repository;

// State A (or B with `changed`), stored; none on failure.
boost::asio::awaitable<SharedState> build(repository::context::SharedContext context, bool changed) {
  auto state = State::new_empty();
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = "d" + std::to_string(d);
    node::Node record;
    record.name_hash = vorn_storage::hash::hash_string(dir);
    auto adding = state->node_add(context, dir, record, 0);
    auto dir_id = co_await std::move(adding);
    if (!dir_id) co_return nullptr;
    // Folds the versions of the directory's files into one number, starting from d + 1 so that
    // directories differ. For d = 0 the first step gives 31 with version 0 and 32 with version 1.
    // Overflow wraps, which is defined for unsigned values, and a single changed file still leaves
    // a different key, as 31 is odd.
    uint64_t dir_key = static_cast<uint64_t>(d) + 1;
    for (int f = 0; f < kFilesPerDir; ++f) {
      const int index = d * kFilesPerDir + f;
      const int version = version_of(index, changed);
      dir_key = dir_key * 31 + static_cast<uint64_t>(version);
      const std::string name = "f" + std::to_string(f) + ".bin";
      const std::string bytes = content(index, version);
      // The content is stored before the node is made, because the node needs the address that
      // this write returns.
      auto writing = immutable::write(context, vorn_base::types::Context::zero(),
                                      vorn_base::types::Bytes::copy_from(std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                                      immutable::write_options_from_repository(*context));
      auto written = co_await std::move(writing);
      if (!written) co_return nullptr;
      node::Node file;
      file.flags = node::NodeFlags::File;
      file.name_hash = vorn_storage::hash::hash_string(name);
      file.address = *written;
      file.size = bytes.size();
      auto adding_file = state->node_add(context, name, file, *dir_id);
      if (!(co_await std::move(adding_file))) co_return nullptr;
    }
    // Done only after the directory's files, since dir_key depends on all their versions. The
    // address is not a hash of stored content; it serves to make a directory's address in A differ
    // from its address in B.
    auto updating = state->node_update(context, *dir_id, [&](node::Node& n) {
      for (int i = 0; i < 8; ++i) n.address.hash.bytes[i] = static_cast<uint8_t>(dir_key >> (8 * i));
      // Keeps the address from being all zero, whatever dir_key comes to.
      n.address.hash.bytes[31] = 1;
    });
    if (!(co_await std::move(updating))) co_return nullptr;
  }
  // The State is written out and read back, so the benchmarks work on one loaded from the
  // repository instead of the one just assembled in memory. A failure in either step gives null,
  // like the failures above.
  auto serializing = state->serialize(context);
  auto serialized = co_await std::move(serializing);
  if (!serialized) co_return nullptr;
  auto loading = State::deserialize(context, *serialized);
  auto loaded = co_await std::move(loading);
  co_return loaded ? *loaded : nullptr;
}

// Empty on success, else the error's text.
boost::asio::awaitable<std::string> realize(repository::context::SharedContext context, SharedState from,
                                            SharedState to) {
  // The lambda captures by reference and is itself a coroutine, so both it and the captured
  // parameters must outlive its run. They do: they live in this coroutine's frame, which waits
  // below until the operation has ended.
  auto body = [&](revision_fs::filesystem_provider::SharedOperation op) -> revision_fs::realize::SyncResult<int> {
    auto realizing =
        revision_fs::realize::realize_state(revision_fs::realize::SyncOptions{}, context, context, op, from, to);
    auto done = co_await std::move(realizing);
    if (!done) co_return std::unexpected(std::move(done).error());
    // The operation needs some value type; the 0 is not used by anyone, only success or failure
    // counts.
    co_return 0;
  };
  auto running = revision_fs::filesystem_provider::with_operation<int, revision_fs::realize::SyncError>(context, body);
  auto ran = co_await std::move(running);
  // The fixed prefix keeps a failure's text from being empty, which callers would take for
  // success.
  co_return ran ? std::string() : "realize failed: " + ran.error().to_string();
}

// Empties the working tree but keeps the repository's own directory, so the next realize or
// checkout has to write all files while the stored data stays in place.
void clear_tree(const stdfs::path& tree) {
  for (const auto& entry : stdfs::directory_iterator(tree)) {
    const auto name = entry.path().filename().string();
    if (name != ".vorn" && name != ".git") stdfs::remove_all(entry.path());
  }
}

// Holds everything the four benchmarks share. A non-empty `error` rules out the Vorn runs, and
// `git_ready` permits the git runs. `scratch` must stay the first member: the two paths are
// initialised from it, and it is destroyed last, after the context and the States that use the
// directory.
struct Fixture {
  bench_support::ScratchDir scratch{"vorn-realize-bench"};
  stdfs::path tree = scratch.path() / "tree";
  stdfs::path git_tree = scratch.path() / "git";
  repository::context::SharedContext context;
  SharedState empty = State::new_empty();
  SharedState a;
  SharedState b;
  bool git_ready = false;
  std::string error;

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
    a = testing::run_command(build(context, false));
    b = testing::run_command(build(context, true));
    if (!a || !b) {
      error = "the States cannot be built";
      return;
    }
    // Without git the constructor returns with `error` still empty, so the Vorn benchmarks run and
    // only the git ones are skipped.
    if (!bench_tools::on_path("git")) return;
    stdfs::create_directories(git_tree);
    // Runs git in the work tree with a name and e-mail given on the command line, so committing
    // does not depend on the user's own git settings.
    auto git = [&](std::vector<std::string> more) {
      std::vector<std::string> argv{"git", "-C", git_tree.string(), "-c", "user.name=bench", "-c", "user.email=b@b"};
      argv.insert(argv.end(), more.begin(), more.end());
      return bench_tools::run_tool(std::move(argv));
    };
    git({"init", "-q"});
    // Commits "a" first and then "b" on top of it, from the same content function as the States,
    // so both tools handle equal trees.
    for (bool changed : {false, true}) {
      for (int d = 0; d < kDirs; ++d) {
        stdfs::create_directories(git_tree / ("d" + std::to_string(d)));
        for (int f = 0; f < kFilesPerDir; ++f) {
          const int index = d * kFilesPerDir + f;
          // The second pass rewrites only the changed files: index 200 is written again, 201 is
          // left as committed in "a".
          if (changed && version_of(index, true) == 0) continue;
          // The temporary stream is closed at the end of this statement, so the bytes are in the
          // file before git add reads it.
          std::ofstream(git_tree / file_path(d, f), std::ios::binary) << content(index, version_of(index, changed));
        }
      }
      git({"add", "-A"});
      git({"commit", "-q", "-m", changed ? "b" : "a"});
      git({"tag", changed ? "b" : "a"});
    }
    git_ready = true;
  }

  static Fixture& get() {
    // Built on the first call and then shared. Each benchmark calls this before its loop, which
    // keeps the costly set-up out of the measured time.
    static Fixture f;
    return f;
  }
};

using vorn_bench::report_rss;

void BM_VornRealize_EmptyTree(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.error.empty()) {
    bench.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    clear_tree(f.tree);
    bench.ResumeTiming();
    // The `from` State has to describe what is on disk: the tree was just cleared, so it is the
    // empty one.
    if (const std::string failed = testing::run_command(realize(f.context, f.empty, f.a)); !failed.empty()) {
      bench.SkipWithError(failed.c_str());
      break;
    }
  }
  report_rss(bench, RUSAGE_SELF);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void BM_VornRealize_OnePercent(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.error.empty()) {
    bench.SkipWithError(f.error.c_str());
    return;
  }
  // Before the loop nothing is timed yet (and timing cannot be paused).
  clear_tree(f.tree);
  // Brings the tree to A whatever an earlier benchmark left there, as the loop below starts each
  // round by going from A to B.
  if (const std::string failed = testing::run_command(realize(f.context, f.empty, f.a)); !failed.empty()) {
    bench.SkipWithError(failed.c_str());
    return;
  }
  for (auto _ : bench) {
    // Timing must not be paused after an error, so the loop ends there.
    if (const std::string failed = testing::run_command(realize(f.context, f.a, f.b)); !failed.empty()) {
      bench.SkipWithError(failed.c_str());
      break;
    }
    bench.PauseTiming();
    // The untimed way back restores A for the next round. Its error is only looked at after timing
    // has resumed, so the loop is never left with the timer paused.
    const std::string back = testing::run_command(realize(f.context, f.b, f.a));
    bench.ResumeTiming();
    if (!back.empty()) {
      bench.SkipWithError(back.c_str());
      break;
    }
  }
  report_rss(bench, RUSAGE_SELF);
}

void BM_GitCheckout_EmptyTree(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.git_ready) {
    bench.SkipWithError("git is not installed or the fixture failed");
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    clear_tree(f.git_tree);
    bench.ResumeTiming();
    // The index still lists the files that were just deleted; -f makes git write them back even if
    // "a" is already checked out.
    if (!bench_tools::run_tool({"git", "-C", f.git_tree.string(), "checkout", "-q", "-f", "a"})) {
      bench.SkipWithError("git checkout failed");
    }
  }
  report_rss(bench, RUSAGE_CHILDREN);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kDirs * kFilesPerDir);
}

void BM_GitCheckout_OnePercent(benchmark::State& bench) {
  Fixture& f = Fixture::get();
  if (!f.git_ready) {
    bench.SkipWithError("git is not installed or the fixture failed");
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    (void)bench_tools::run_tool({"git", "-C", f.git_tree.string(), "checkout", "-q", "-f", "a"});
    // Only the step from "a" to "b" is timed. The checkout before it resets the tree, which the
    // fixture and each earlier round leave at "b".
    bench.ResumeTiming();
    if (!bench_tools::run_tool({"git", "-C", f.git_tree.string(), "checkout", "-q", "-f", "b"})) {
      bench.SkipWithError("git checkout failed");
    }
  }
  // Git runs in processes of its own, so its memory shows up under the children and not under this
  // process.
  report_rss(bench, RUSAGE_CHILDREN);
}

// The fixed counts keep the library from repeating such long runs until it finds the time stable.
// Real time is needed for the comparison, since git's work does not appear in this process's CPU
// time.
BENCHMARK(BM_VornRealize_EmptyTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GitCheckout_EmptyTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VornRealize_OnePercent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GitCheckout_OnePercent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace vorn_realize_bench

}  // namespace
