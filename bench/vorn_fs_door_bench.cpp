// The working-tree door against its bounds. Listing: `read_directory` of a
// directory of 100,000 files next to a plain readdir + fstatat loop over the
// same directory. Comparison: `file_holds_content` on an unchanged 1 GiB file
// (stored in a local store in the scratch folder, so the stored chunk
// boundaries decide) next to the `b3sum` tool hashing the same file with one
// thread. Both files are in the page cache after the first iteration.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write.h"

namespace {

namespace stdfs = std::filesystem;
using vorn_revision::fs::os::OsOperation;
using vorn_revision::util::path::RelativePath;

constexpr size_t kEntries = 100'000;
constexpr uint64_t kBigFile = uint64_t{1} << 30;

struct Listing {
  // Must stay above dir: members are initialised in the order they are declared, and dir is made
  // from this path.
  bench_support::ScratchDir scratch{"vorn-door-list"};
  stdfs::path dir = scratch.path() / "many";
  Listing() {
    stdfs::create_directory(dir);
    for (size_t i = 0; i < kEntries; ++i) {
      const int fd = ::open((dir / ("file-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      // The files stay empty, as a listing reads names and metadata and not content. A file that
      // could not be created is passed over here and shows up later, when the count falls short of
      // kEntries.
      if (fd >= 0) ::close(fd);
    }
  }
  static Listing& get() {
    // One directory serves both listing benchmarks. It is made on the first call, outside their
    // timed loops.
    static Listing l;
    return l;
  }
};

boost::asio::awaitable<size_t> list_through_door(const OsOperation& op) {
  auto opened = co_await op.read_directory(RelativePath::from_str("many"));
  size_t n = 0;
  if (!opened) co_return n;
  for (;;) {
    auto next = co_await opened->next();
    // An error and the end of the listing both stop the loop. The caller can still tell them
    // apart, since a listing cut short gives a count below 100,000, and a failed open gives 0.
    if (!next || !*next) break;
    ++n;
  }
  co_return n;
}

void BM_Door_ReadDirectory(benchmark::State& state) {
  Listing& l = Listing::get();
  OsOperation op(l.scratch.path());
  for (auto _ : state) {
    const size_t n = bench_support::run_on_core(list_through_door(op));
    if (n != kEntries) state.SkipWithError("listing came up short");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_Door_ReadDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Door_ReaddirFstatat(benchmark::State& state) {
  Listing& l = Listing::get();
  for (auto _ : state) {
    DIR* d = ::opendir(l.dir.c_str());
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
      // Passes over "." and "..", which readdir returns as well. The names made by Listing all
      // start with "file-", so none of them is lost.
      if (e->d_name[0] == '.') continue;
      struct ::stat st {};
      // Looks the name up relative to the open directory, with no walk down the full path for each
      // entry, and describes a symbolic link itself rather than its target.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
    }
    ::closedir(d);
    if (n != kEntries) state.SkipWithError("listing came up short");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_Door_ReaddirFstatat)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixture of the comparison: the file on disk, the address it was stored under, and a context
// over the store that holds it. The b3sum benchmark uses the file alone.
struct BigFile {
  bench_support::ScratchDir scratch{"vorn-door-compare"};
  std::shared_ptr<const vorn_revision::repository::context::RepositoryContext> context;
  vorn_base::types::Address address;
  BigFile() {
    {
      std::ofstream out(scratch.path() / "big", std::ios::binary);
      // The fixed seed gives the same bytes in every run. A block is 2^17 words of 8 bytes, 1 MiB,
      // so 1024 blocks make exactly 1 GiB with nothing left over.
      std::mt19937_64 gen(7);
      std::vector<uint64_t> block(1 << 17);
      for (uint64_t written = 0; written < kBigFile; written += block.size() * 8) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    auto opened = bench_support::run_on_core(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(
        scratch.path() / "store", vorn_storage::local::immutable_store::ImmutableStoreOptions{}, false));
    auto store = opened->first;
    auto written = bench_support::run_on_core(vorn_storage::write::write_from_file(
        vorn_storage::write::WriteOptions{}, vorn_storage::content::ContentSource::file(scratch.path() / "big"),
        vorn_storage::store_access::store_access(store), {}, {}, nullptr, {}));
    if (!written) {
      std::fprintf(stderr, "storing the file failed: %s\n", written.error().to_string().c_str());
      // This runs inside the initialiser of a static, with no benchmark state at hand to report
      // to, so a failed write ends the process.
      std::abort();
    }
    address = written->address;
    using namespace vorn_revision::repository::context;
    // The context gets the same store the file was just written to, so the address can be resolved
    // through it.
    context = std::make_shared<const RepositoryContext>(RepositoryContext::new_with_state(
        ContextPaths{scratch.path(), scratch.path() / ".vorn"}, store, nullptr, {}, {}, RemoteState::no_remote(),
        nullptr, RepositoryContext::default_filesystem(scratch.path())));
  }
  static BigFile& get() {
    static BigFile b;
    return b;
  }
};

void BM_Door_FileHoldsContent1GiB(benchmark::State& state) {
  BigFile& b = BigFile::get();
  OsOperation op(b.scratch.path());
  for (auto _ : state) {
    // A new ContentHashes object per iteration keeps hashes from one round out of the next. The
    // size passed along is the file's true size, so the answer has to come from the content.
    auto answer = bench_support::run_on_core(
        op.file_holds_content(b.context, RelativePath::from_str("big"),
                              std::make_shared<vorn_storage::write::ContentHashes>(), b.address, kBigFile));
    if (!answer || *answer != vorn_revision::fs::filesystem_provider::NodeComparison::Holds) {
      state.SkipWithError("the unchanged file did not compare equal");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
// Three fixed iterations, as a single one already goes through 1 GiB.
BENCHMARK(BM_Door_FileHoldsContent1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Door_B3sum1GiB(benchmark::State& state) {
  // Checked before BigFile::get(), which would otherwise write and store 1 GiB for a benchmark
  // that cannot run.
  if (!bench_tools::on_path("b3sum")) {
    state.SkipWithError("b3sum not installed");
    return;
  }
  BigFile& b = BigFile::get();
  const std::vector<std::string> args = {"b3sum", "--no-names", "--num-threads", "1",
                                         (b.scratch.path() / "big").string()};
  for (auto _ : state) {
    if (!bench_tools::run_tool(args)) state.SkipWithError("b3sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
// Real time is needed here: b3sum is a process of its own, and its work does not appear in the CPU
// time of the benchmark's thread.
BENCHMARK(BM_Door_B3sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
