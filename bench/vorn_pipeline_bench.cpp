// The content pipelines' headline figures: ingest (the write path, zstd level
// 6, a commit's tracker) and restore (the read path into files) of one mixed
// file set, each beside `git add` + `git commit` / `git checkout` and
// `restic backup` / `restic restore` on the same files in the same run, and
// BLAKE3 alone over the same bytes as the upper bound.
//
// The set's size comes from VORN_PIPELINE_BENCH_MB (default 128); the
// figures in the report were taken at 1024. The pipelines run against an
// in-memory store (the pipelines alone) and against the local immutable
// store on disk (what a commit and a restore do).
//
// Apart from the set: a sync's write of one 1 GiB file whose old version on
// the disk lends it about 99 % of its leaves, into the page cache ("MB/s").
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "platform/async/join_set.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/defragment.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"

// Measures how fast a set of generated files can be stored and written back, and how fast one
// large file can be rebuilt from its previous version, with external tools timed on the same
// input. One lazily built file set lives for the whole process and is shared by the benchmarks:
// its paths feed the writers, its in-memory copies feed the hash-only run. Each benchmark prepares
// its input outside the timed region, runs coroutines to completion on the core runtime or starts
// a child process, and leaves through SkipWithError at the first failure. Scratch folders are
// emptied before each use, so a run starts from nothing the last one left.
extern char** environ;

namespace {
namespace vorn_pipeline_bench {

namespace fs = std::filesystem;
using namespace vorn_storage;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Partition;

// The window for both directions: ingest and restore keep at most this many files in flight.
constexpr size_t kParallelFiles = 8;

// An unset variable, text that does not parse, zero and negative numbers all fall back to 128,
// which gives 128 << 20 = 134,217,728 bytes. The cast comes before the shift, so the shift is done
// in size_t.
size_t set_bytes() {
  const char* mb = std::getenv("VORN_PIPELINE_BENCH_MB");
  const long n = mb ? std::strtol(mb, nullptr, 10) : 0;
  return static_cast<size_t>(n > 0 ? n : 128) << 20;
}

// A scene export: vertex and face lines.
void fill_text(std::vector<uint8_t>& out, size_t n, std::mt19937_64& rng) {
  // Appends whole lines until the buffer reaches n bytes, then trims it, so the last line may be
  // cut short. The longest vertex line is 35 characters and a face line with three 20-digit
  // numbers is 65, so snprintf's result stays below the buffer's size and can be used as the
  // length to copy.
  std::uniform_real_distribution<double> coord(-10.0, 10.0);
  char line[96];
  uint64_t face = 1;
  while (out.size() < n) {
    int len = (rng() % 2) ? std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", coord(rng), coord(rng), coord(rng))
                          : std::snprintf(line, sizeof line, "f %llu %llu %llu\n", (unsigned long long)face,
                                          (unsigned long long)face + 1, (unsigned long long)face + 2);
    face += 3;
    out.insert(out.end(), line, line + len);
  }
  out.resize(n);
}

// Owns the scratch folder and a copy of every file's bytes in memory. Entry i of paths and of
// contents is file i, and restore relies on the same numbering when it names its output.
struct FileSet {
  fs::path root;
  fs::path files;
  std::vector<fs::path> paths;
  std::vector<std::vector<uint8_t>> contents;
  size_t total = 0;

  FileSet() {
    root = bench_support::fresh_dir("vorn-pipeline");
    files = root / "files";
    fs::create_directories(files);
    const size_t want = set_bytes();
    // Small project files, mid-size assets and large caches; a third each of
    // text, incompressible media and sparse caches.
    const size_t sizes[] = {16u << 10, 100u << 10, 700u << 10, 3u << 20, 20u << 20};
    // A fixed seed makes the contents repeat from run to run.
    std::mt19937_64 rng(99);
    // Sizes go round in fives and kinds in threes, so 15 files in a row cover each pairing once.
    // At 128 MiB, five rounds of sizes take 118.98 MiB, four more files bring it to 122.78 MiB,
    // and file 29 is cut from 20 MiB to the 5.22 MiB left: 30 files, exactly the wanted total.
    for (size_t i = 0; total < want; ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], want - total);
      std::vector<uint8_t> bytes;
      bytes.reserve(n);
      switch (i % 3) {
        case 0: fill_text(bytes, n, rng); break;
        case 1:
          bytes.resize(n);
          // Every size, the cut last one included, is a multiple of 4 KiB, so filling eight bytes
          // at a time leaves no tail of zeros.
          for (size_t k = 0; k + 8 <= n; k += 8) {
            uint64_t v = rng();
            std::memcpy(bytes.data() + k, &v, 8);
          }
          break;
        default:
          bytes.assign(n, 0);
          // One random byte per 4 KiB page: a 20 MiB file gets 5,120 of them among zeros. The
          // zeros are written out like other data, not left as holes.
          for (size_t k = 0; k < n; k += 4096) bytes[k] = static_cast<uint8_t>(rng());
      }
      const fs::path p = files / ("file-" + std::to_string(i) + ".bin");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before anything reads it.
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
      paths.push_back(p);
      // The move empties bytes, so it has to follow the write above; the total is counted from n
      // for the same reason.
      contents.push_back(std::move(bytes));
      total += n;
    }
  }
  ~FileSet() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Returns an empty folder under root, deleting whatever had that name. The name must not be
  // "files", which holds the input, nor that of a store still in use.
  fs::path fresh(const std::string& name) const {
    fs::path p = root / name;
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p;
  }
};

FileSet& file_set() {
  // Built on the first call and removed at process exit. Callers fetch it before their timing
  // loop, so generating and writing the set is never measured.
  static FileSet set;
  return set;
}

using bench_tools::on_path;
using bench_tools::run_tool;

// --- the pipelines ----------------------------------------------------------------------

using Store = store_access::SharedStore;

// Argument 0: the in-memory store; 1: the local immutable store on disk.
struct BenchStore {
  // Null when the store could not be opened; the benchmarks test this before they use it.
  Store store;
  // Set only for the store on disk. It is the same object as behind store, kept under its own type
  // because flush needs it.
  std::shared_ptr<local::immutable_store::LocalImmutableStore> local;

  static BenchStore make(int64_t kind, const FileSet& set) {
    if (kind == 0) return {std::make_shared<testing::MemoryStore>(), nullptr};
    using local::immutable_store::LocalImmutableStore;
    // Two layers can fail, the blocking run and the creation inside it, so both are checked;
    // either failure returns an empty BenchStore.
    auto opened = vorn_base::runtime::core_runtime().block_on(LocalImmutableStore::create_claimed(
        set.fresh("store"), local::immutable_store::ImmutableStoreOptions{}, false));
    if (!opened || !*opened) return {};
    auto shared = (*opened)->first;
    return {store_access::store_access(shared), shared};
  }
  // Writes the index out, as the end of a commit does.
  bool flush() {
    // The in-memory store has no index to write, which counts as success.
    if (!local) return true;
    auto done = vorn_base::runtime::core_runtime().block_on(local->flush(local, false));
    return done && done->has_value();
  }
};

// One fixed context for every write here, so both versions of the known file are stored under the
// same one.
const Context kContext = [] {
  Context c;
  c.bytes.fill(7);
  return c;
}();

// Every file through the write path, kParallelFiles at a time, as a commit does.
boost::asio::awaitable<std::vector<Address>> ingest(Store store, std::vector<fs::path> paths) {
  // The tracker and the statistics are shared by all files of the call, as one commit would share
  // them.
  auto tracker = write_tracker::WriteTracker::make();
  auto stats = std::make_shared<write_stats::FragmentWriteStats>();
  // Files finish in any order, so each result goes into the slot of its own file number.
  std::vector<Address> out(paths.size());
  platform::async::JoinSet<std::pair<size_t, Address>> set;
  size_t next = 0;
  for (;;) {
    // The window is refilled before each wait: eight files start at once, then one more for each
    // that ends.
    while (next < paths.size() && set.size() < kParallelFiles) {
      // The lambda captures nothing and takes all it needs as parameters, which are kept in the
      // coroutine's frame. The closure itself is gone after this statement, before the task has
      // run, so captures would dangle.
      auto body = [](Store store, fs::path p, size_t i,
                     write_tracker::WriteContext w) -> boost::asio::awaitable<std::pair<size_t, Address>> {
        auto writing = write::write_from_file({}, content::ContentSource::file(p), store, kContext, Partition{},
                                              nullptr, std::move(w));
        auto written = co_await std::move(writing);
        co_return std::pair<size_t, Address>{i, written ? written->address : Address{}};
      }(store, paths[next], next, write_tracker::WriteContext{tracker, stats});
      set.spawn(vorn_base::runtime::runtime(), std::move(body));
      ++next;
    }
    // An empty result means no task is left. As the refill comes first, that happens only after
    // every path has been started and joined.
    auto done = co_await set.join_next();
    if (!done) break;
    if (*done) out[(*done)->first] = (*done)->second;
  }
  // Reached only when every file task has ended, so none of them can still be adding to the
  // tracker. The wait is part of the measured ingest time.
  auto awaiting = write_tracker::WriteTracker::await_all(std::move(tracker));
  auto finished = co_await std::move(awaiting);
  // An empty list is the failure signal the benchmarks check. It cannot be mistaken for an empty
  // input, since the set is at least 1 MiB.
  if (!finished) out.clear();
  co_return out;
}

// Works with the same sliding window as ingest. Address n is written to "file-n.bin", the name it
// had in the set, because ingest returns addresses in path order. A failed file turns the result
// false but does not stop the others.
boost::asio::awaitable<bool> restore(Store store, std::vector<Address> addresses, fs::path dir) {
  platform::async::JoinSet<bool> set;
  size_t next = 0;
  bool ok = true;
  for (;;) {
    while (next < addresses.size() && set.size() < kParallelFiles) {
      auto body = [](Store store, Address a, fs::path p) -> boost::asio::awaitable<bool> {
        auto reading = read::read_into_file({}, std::nullopt, store, p, ".~vorntemp", Partition{}, a, nullptr);
        auto r = co_await std::move(reading);
        co_return r.has_value();
      }(store, addresses[next], dir / ("file-" + std::to_string(next) + ".bin"));
      set.spawn(vorn_base::runtime::runtime(), std::move(body));
      ++next;
    }
    auto done = co_await set.join_next();
    if (!done) break;
    // A task that ended without a value counts as a failed file.
    ok = ok && done->value_or(false);
  }
  co_return ok;
}

void BM_Pipeline_Ingest(benchmark::State& state) {
  const FileSet& set = file_set();
  for (auto _ : state) {
    state.PauseTiming();
    // A new, empty store for each iteration, opened with the clock paused; reusing one would let
    // the second run find the first run's content already there.
    BenchStore target = BenchStore::make(state.range(0), set);
    state.ResumeTiming();
    if (!target.store) {
      // Google Benchmark does not leave the loop by itself after SkipWithError, so the return is
      // needed.
      state.SkipWithError("store did not open");
      return;
    }
    auto addresses = vorn_base::runtime::core_runtime().block_on(ingest(target.store, set.paths));
    // The flush lies inside the timed region: for the store on disk, writing the index is part of
    // the cost of an ingest.
    if (!addresses || addresses->empty() || !target.flush()) {
      state.SkipWithError("ingest failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
  state.counters["set_MiB"] = static_cast<double>(set.total >> 20);
}
// The work runs on the runtime's threads while this one blocks, so its CPU time would say little;
// wall time is reported. The iteration count is fixed because each pass handles the whole set.
BENCHMARK(BM_Pipeline_Ingest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Pipeline_Restore(benchmark::State& state) {
  const FileSet& set = file_set();
  BenchStore target = BenchStore::make(state.range(0), set);
  if (!target.store) {
    state.SkipWithError("store did not open");
    return;
  }
  // The store is filled and flushed once, untimed, and then read by every iteration.
  auto addresses = vorn_base::runtime::core_runtime().block_on(ingest(target.store, set.paths));
  if (!addresses || addresses->empty() || !target.flush()) {
    state.SkipWithError("ingest failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // An empty target each time, so no file can be satisfied by what the previous iteration wrote.
    const fs::path out = set.fresh("restore-vorn");
    state.ResumeTiming();
    auto ok = vorn_base::runtime::core_runtime().block_on(restore(target.store, *addresses, out));
    if (!ok || !*ok) {
      state.SkipWithError("restore failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}
BENCHMARK(BM_Pipeline_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// --- a file rewritten from its old version ----------------------------------------------------

constexpr size_t kKnownFileBytes = size_t{1} << 30;
// One byte changed in every 160th of the file: about 160 of its 16,000 leaves
// (64 KiB on average) are fetched, the rest copied from the old file.
constexpr size_t kKnownFileEdits = 160;

// The writer alone, as a sync runs it once it has found the old file: the
// new file opened and filled, its write-back started as it is written; the
// rename after it waits for the disk and is left out.
struct KnownFileSet {
  // Must stay the first member: the two paths below are initialized from it in declaration order.
  fs::path root = bench_support::fresh_dir("vorn-pipeline-known");
  fs::path old_path = root / "scene.bin";
  fs::path new_path = root / "scene.bin.~vorntemp";
  read::ReadArgs args{.store = std::make_shared<testing::MemoryStore>()};
  // Set as the constructor's very last step, so a value here means that everything else is ready
  // too.
  std::optional<vorn_base::types::FragmentWithPayload> root_list;
  std::shared_ptr<const defragment::LeafIndex> old_leaves;
  vorn_base::types::Hash updated_hash = vorn_base::types::Hash::zero();

  // Stores the old and the updated version in one in-memory store and keeps what the writer needs:
  // the old file on disk, an index of its leaves and the root of the update. Any failed step
  // returns early and leaves root_list empty.
  KnownFileSet() {
    std::vector<uint8_t> bytes(kKnownFileBytes);
    std::mt19937_64 rng(7);
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    // The old file must reach the disk before the edits below, which change the same buffer.
    std::ofstream(old_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto core = vorn_base::runtime::core_runtime();
    // Captures the buffer by reference, so the first call stores the old bytes and the second,
    // after the edits, the new ones.
    auto ingest = [&]() {
      return core.block_on(
          write::write_content_borrowed({}, bytes, args.store, Partition{}, kContext, nullptr, {}, std::nullopt));
    };
    auto old_address = ingest();
    // The step is 1,073,741,824 / 160 = 6,710,886 bytes, so the edits fall at 4,099, 6,714,985 and
    // so on up to 1,067,034,973, inside the file. XOR with a nonzero value always changes the
    // byte.
    for (size_t i = 0; i < kKnownFileEdits; ++i) bytes[i * (bytes.size() / kKnownFileEdits) + 4'099] ^= 0x5a;
    auto new_address = ingest();
    if (!old_address || !*old_address || !new_address || !*new_address) return;
    // Only this hash outlives the constructor; the 1 GiB buffer is freed, and holds_update
    // compares against it.
    updated_hash = hash::hash_slice(bytes);
    auto old_root = core.block_on(read::load_root(args.options, args.store, **old_address, Partition{}, nullptr));
    auto new_root = core.block_on(read::load_root(args.options, args.store, **new_address, Partition{}, nullptr));
    if (!old_root || !*old_root || !new_root || !*new_root) return;
    auto leaves = core.block_on(defragment::index_leaves(args, kContext, std::move(**old_root)));
    if (!leaves || !*leaves) return;
    old_leaves = std::make_shared<const defragment::LeafIndex>(std::move(**leaves));
    root_list = std::move(**new_root);
  }

  // Requires root_list to be set. It is const, so the root and the leaf index stay usable for the
  // next iteration, while both files are opened anew each time and handed over to the sink.
  boost::asio::awaitable<bool> write() const {
    auto opening_old = vorn_io::driver::IoDriver::global().open(old_path, vorn_io::file::OpenOptions::reading());
    auto old_file = co_await std::move(opening_old);
    auto opening = defragment::open_file_write(new_path, kKnownFileBytes);
    auto file = co_await std::move(opening);
    if (!old_file || !file) co_return false;
    auto piping = defragment::defragment_pipeline(
        args, kContext, *root_list, read::Range{0, kKnownFileBytes},
        defragment::DefragmentSink{std::move(*file), kKnownFileBytes,
                                   defragment::KnownFile{std::move(*old_file), old_leaves},
                                   defragment::WriteBack::AsWritten});
    auto piped = co_await std::move(piping);
    co_return piped.has_value();
  }

  bool holds_update() const {
    const int fd = ::open(new_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A mapping outlives its descriptor, so the file can be closed at once. It shows the pages in
    // the cache, so the check does not depend on the data having reached the disk.
    void* mapped = ::mmap(nullptr, kKnownFileBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    // Hashed before the mapping is released.
    const bool same = hash::hash_slice(std::span(static_cast<const uint8_t*>(mapped), kKnownFileBytes)) == updated_hash;
    ::munmap(mapped, kKnownFileBytes);
    return same;
  }
};

void BM_Pipeline_WriteFromKnownFile(benchmark::State& state) {
  // Built on the first entry, outside the loop, so storing and indexing the two versions is not
  // timed.
  static KnownFileSet set;
  if (!set.root_list) {
    state.SkipWithError("the versions could not be stored");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    // On the first iteration there is nothing to remove, hence the ignored error.
    fs::remove(set.new_path, ignored);
    ::sync();  // nothing of the last run left for the disk to write meanwhile
    // A second clock around the write alone, summed over the iterations for the "MB/s" counter.
    const auto began = std::chrono::steady_clock::now();
    state.ResumeTiming();
    auto written = vorn_base::runtime::core_runtime().block_on(set.write());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Hashing the 1 GiB result is kept out of the measured time.
    state.PauseTiming();
    if (!written || !*written || !set.holds_update()) {
      state.SkipWithError("the write failed or wrote other bytes");
      return;
    }
    // The clock must be running again here, because the next iteration and the end of the loop
    // both pause it.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kKnownFileBytes));
  // Decimal megabytes: three iterations are 3,221.2 MB, so 1.5 seconds in total would give about
  // 2,147 MB/s.
  state.counters["MB/s"] = static_cast<double>(state.iterations() * kKnownFileBytes) / 1e6 / seconds;
}
BENCHMARK(BM_Pipeline_WriteFromKnownFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- git -----------------------------------------------------------------------------------

std::vector<std::string> git(const fs::path& git_dir, const fs::path& work_tree, std::vector<std::string> rest) {
  // These options belong to git itself and must come before the subcommand in rest. The identity
  // is passed along so that a commit works on a machine without a git configuration.
  std::vector<std::string> args = {
      "git", "--git-dir=" + git_dir.string(), "--work-tree=" + work_tree.string(), "-c", "user.name=bench",
      "-c",  "user.email=bench@localhost"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

void BM_Git_AddCommit(benchmark::State& state) {
  if (!on_path("git")) {
    state.SkipWithError("git not installed");
    return;
  }
  const FileSet& set = file_set();
  for (auto _ : state) {
    state.PauseTiming();
    // A new repository for each iteration, since adding the same files again would find their
    // objects already stored.
    const fs::path repo = set.fresh("git");
    run_tool({"git", "init", "-q", "--bare", repo.string()});
    state.ResumeTiming();
    // Both commands are timed as one figure; a failed add skips the commit.
    if (!run_tool(git(repo, set.files, {"add", "-A"})) ||
        !run_tool(git(repo, set.files, {"commit", "-q", "-m", "bench"}))) {
      state.SkipWithError("git failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}
BENCHMARK(BM_Git_AddCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Git_Checkout(benchmark::State& state) {
  if (!on_path("git")) {
    state.SkipWithError("git not installed");
    return;
  }
  const FileSet& set = file_set();
  // Filled once before the loop; the iterations only read from it.
  const fs::path repo = set.fresh("git");
  run_tool({"git", "init", "-q", "--bare", repo.string()});
  if (!run_tool(git(repo, set.files, {"add", "-A"})) ||
      !run_tool(git(repo, set.files, {"commit", "-q", "-m", "bench"}))) {
    state.SkipWithError("git failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = set.fresh("restore-git");
    state.ResumeTiming();
    // The work tree named here is the empty folder, not the one the files were added from, so git
    // has to write every file.
    if (!run_tool(git(repo, out, {"checkout", "-q", "-f", "HEAD", "--", "."}))) {
      state.SkipWithError("git checkout failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}
BENCHMARK(BM_Git_Checkout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// --- restic ----------------------------------------------------------------------------------

bool restic_ready(benchmark::State& state) {
  // Without a password in the environment restic would ask for one. When this returns false the
  // benchmark is already marked as skipped, so the caller only has to return.
  if (on_path("restic")) {
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    return true;
  }
  state.SkipWithError("restic not installed (Debian package restic): comparison skipped");
  return false;
}

void BM_Restic_Backup(benchmark::State& state) {
  if (!restic_ready(state)) return;
  const FileSet& set = file_set();
  for (auto _ : state) {
    state.PauseTiming();
    // In a repository that held an earlier snapshot restic would store almost nothing, so every
    // iteration starts with a new one.
    const fs::path repo = set.fresh("restic");
    run_tool({"restic", "-q", "-r", repo.string(), "init"});
    state.ResumeTiming();
    if (!run_tool({"restic", "-q", "-r", repo.string(), "backup", set.files.string()})) {
      state.SkipWithError("restic backup failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}
BENCHMARK(BM_Restic_Backup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Restic_Restore(benchmark::State& state) {
  if (!restic_ready(state)) return;
  const FileSet& set = file_set();
  const fs::path repo = set.fresh("restic");
  run_tool({"restic", "-q", "-r", repo.string(), "init"});
  if (!run_tool({"restic", "-q", "-r", repo.string(), "backup", set.files.string()})) {
    state.SkipWithError("restic backup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = set.fresh("restore-restic");
    state.ResumeTiming();
    // The repository holds a single snapshot, so "latest" is the backup made above.
    if (!run_tool({"restic", "-q", "-r", repo.string(), "restore", "latest", "--target", out.string()})) {
      state.SkipWithError("restic restore failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}
BENCHMARK(BM_Restic_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// --- the upper bound --------------------------------------------------------------------------

void BM_Pipeline_Blake3Only(benchmark::State& state) {
  const FileSet& set = file_set();
  for (auto _ : state) {
    // Hashes the copies in memory one after another, with no file access. DoNotOptimize keeps the
    // compiler from dropping a hash nobody reads.
    for (const auto& bytes : set.contents) benchmark::DoNotOptimize(hash::hash_slice(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}
BENCHMARK(BM_Pipeline_Blake3Only)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace vorn_pipeline_bench

}  // namespace
