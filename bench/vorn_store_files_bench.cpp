// Store files of the local immutable store: pack-file appends and reads
// against plain pwrite/pread of the same sizes on the same disk in the same
// run, and the load of one large bucket file (the vectored read into the
// index and entry chunks).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/local/immutable_store/bucket.h"
#include "vorn-storage/src/local/immutable_store/group.h"
#include "vorn-storage/src/packstore.h"

namespace {

namespace fs = std::filesystem;
using vorn_storage::local::immutable_store::BucketCell;
using vorn_storage::local::immutable_store::ImmutableBucketWrite;
using vorn_storage::local::immutable_store::ImmutableStoreBucket;
using vorn_storage::local::immutable_store::ImmutableStoreEntry;
using vorn_storage::local::immutable_store::ImmutableStoreGroup;
using vorn_storage::local::immutable_store::ImmutableStoreHeader;
using vorn_storage::packstore::Bytes;
using vorn_storage::packstore::PackStore;

// Appends go to a fresh folder per benchmark; reads to one 64 MiB file.
constexpr uint64_t kReadSpan = 64u << 20;

fs::path fresh_files_dir(const std::string& name) { return bench_support::fresh_dir("vorn-store-files-" + name); }

// Byte i is i * 131 + 7 cut to eight bits, so the data starts 7, 138, 13 and repeats after 256
// bytes. The same n gives the same bytes, which lets the pack store and the raw calls write equal
// data.
Bytes payload_of(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return Bytes::copy_from(data);
}

using bench_support::run_on_core;

// The whole benchmark loop runs inside one coroutine, so the time per append holds no hand-over
// between the benchmark thread and the runtime. The references stay valid because the caller
// blocks in run_on_core until the loop ends.
boost::asio::awaitable<void> append_loop(benchmark::State& state, PackStore& packs, Bytes payload) {
  for (auto _ : state) {
    auto op = packs.store(payload);
    auto at = co_await std::move(op);
    if (!at) {
      state.SkipWithError(at.error().to_string().c_str());
      break;
    }
  }
}

void BM_PackStoreAppend(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  PackStore packs(fresh_files_dir("append-" + std::to_string(size)));
  run_on_core(append_loop(state, packs, payload_of(size)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// The fixed count bounds the disk space, 2000 appends of 256 KiB being 500 MiB, and makes the raw
// benchmark below write the same amount.
BENCHMARK(BM_PackStoreAppend)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Iterations(2000)->UseRealTime();

void BM_RawPwrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const fs::path dir = fresh_files_dir("pwrite-" + std::to_string(size));
  const int fd = ::open((dir / "1").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  const Bytes payload = payload_of(size);
  uint64_t offset = 0;
  for (auto _ : state) {
    // The offset grows by one block per write, so the file is extended each time, as by an append.
    // There is no fsync, so the time is that of handing the data to the kernel.
    benchmark::DoNotOptimize(::pwrite(fd, payload.data(), size, static_cast<off_t>(offset)));
    offset += size;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RawPwrite)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Iterations(2000)->UseRealTime();

// One pack file of kReadSpan bytes, shared by the read benchmarks.
const fs::path& read_dir() {
  // The static is filled on the first call and kept, so the file is written once per process,
  // however often the library calls the read benchmarks to settle on an iteration count.
  static const fs::path dir = [] {
    fs::path d = fresh_files_dir("read");
    // The file is placed as "pack/1" so that the pack store finds it as pack number 1, the number
    // read_loop asks for.
    fs::create_directories(d / "pack");
    const int fd = ::open((d / "pack" / "1").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const Bytes block = payload_of(1 << 20);
    // 64 writes of 1 MiB fill the span.
    for (uint64_t at = 0; at < kReadSpan; at += block.size())
      (void)!::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at));
    ::close(fd);
    return d;
  }();
  return dir;
}

boost::asio::awaitable<void> read_loop(benchmark::State& state, PackStore& packs, uint32_t size) {
  uint64_t offset = 0;
  for (auto _ : state) {
    // The offset stays below 64 MiB, so the cast to 32 bits loses nothing.
    auto op = packs.load(1, static_cast<uint32_t>(offset), size);
    auto got = co_await std::move(op);
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->data());
    // The modulus keeps offset + size below kReadSpan, so no read passes the end of the file. With
    // 256 KiB it is 66,846,720, or 255 blocks: the offset runs over blocks 0 to 254 and then
    // returns to 0.
    offset = (offset + size) % (kReadSpan - size);
  }
}

void BM_PackStoreRead(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  PackStore packs(read_dir());
  run_on_core(read_loop(state, packs, size));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PackStoreRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->UseRealTime();

void BM_RawPread(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int fd = ::open((read_dir() / "pack" / "1").c_str(), O_RDONLY | O_CLOEXEC);
  // One buffer serves all iterations, so its allocation is not timed.
  std::vector<uint8_t> buffer(size);
  uint64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), size, static_cast<off_t>(offset)));
    // The same step as in read_loop, so both benchmarks read the same ranges in the same order.
    offset = (offset + size) % (kReadSpan - size);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RawPread)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->UseRealTime();

// A bucket of `count` entries written once; each iteration loads it into a
// fresh bucket (open, head read, vectored read of index and entries).
void BM_BucketLoad(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const fs::path root = fresh_files_dir("bucket-" + std::to_string(count));
  {
    // The inner scope frees the source bucket and its image before the loads are measured.
    ImmutableStoreBucket bucket;
    for (uint32_t i = 0; i < count; ++i) {
      ImmutableStoreEntry e{};
      // The index goes into bytes 2 to 5, which makes each address distinct. Bytes 0 and 1 stay
      // zero, and the file is written for group 0, bucket 0.
      std::memcpy(e.address.hash.bytes.data() + 2, &i, 4);
      e.address.hash.bytes[31] = static_cast<uint8_t>(i * 37);
      bucket.insert(e);
    }
    ImmutableBucketWrite image = ImmutableBucketWrite::copy(bucket);
    ImmutableBucketWrite::finish(image, ImmutableStoreHeader{5, 0, count, 0}, {}, 0);
    const fs::path path = vorn_storage::local::immutable_store::format_bucket_path(root, 0, 0);
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    (void)!::write(fd, image.bytes().data(), image.bytes().size());
    ::close(fd);
  }
  // One group is shared by all iterations, while the cell is new in each, so a load always fills
  // an empty bucket.
  auto group = std::make_shared<ImmutableStoreGroup>(root / "index" / "00", 256, 0, 1 << 20, 5);
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a named
  // variable that outlives run_on_core.
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto cell = std::make_shared<BucketCell>();
      auto op = ImmutableStoreBucket::deserialize(root, 0, 0, cell, group, nullptr);
      auto loaded = co_await std::move(op);
      // A load that succeeds with a different number of entries counts as failed too, as it would
      // make the rates below meaningless.
      if (!loaded || cell->bucket.entries.size() != count) {
        state.SkipWithError("bucket load failed");
        break;
      }
    }
  };
  run_on_core(loop());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  // The size is taken as 16 bytes plus 100 per entry: 1000 entries make 100,016 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (16 + uint64_t{count} * 100)));
}
BENCHMARK(BM_BucketLoad)->Arg(1000)->Arg(100000)->Arg(1000000)->UseRealTime();

}  // namespace
