// The local immutable store against plain files: putting and getting 64 KiB
// fragments. Warm: the store open inside a command span (as the revision
// layer holds it for a command, so the directory lock and the pack files stay
// open), buckets and pack files loaded. Cold: a store just opened on a new or
// flushed root, every operation claiming the directory lock by itself. The plain-file side writes each
// fragment as one file in one folder and reads it back whole, without syncs,
// as the store's puts do not sync either.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace {
namespace vorn_immutable_store_bench {

namespace fs = std::filesystem;
using namespace vorn_storage::local::immutable_store;

constexpr size_t kFragment = 64 * 1024;
constexpr size_t kBatch = 64;       // operations per benchmark iteration
constexpr size_t kContents = 1024;  // distinct fragments (64 MiB)

struct Corpus {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<Address> addresses;
  std::vector<Bytes> payloads;

  static const Corpus& get() {
    static const Corpus corpus = [] {
      Corpus c;
      std::mt19937_64 rng(42);
      for (size_t i = 0; i < kContents; ++i) {
        std::vector<uint8_t> b(kFragment);
        for (size_t j = 0; j < kFragment; j += 8) {
          const uint64_t v = rng();
          std::memcpy(b.data() + j, &v, 8);
        }
        c.addresses.push_back(Address{vorn_storage::hash::hash_slice(b), {}});
        c.payloads.push_back(Bytes::copy_from(b));
        c.bytes.push_back(std::move(b));
      }
      return c;
    }();
    return corpus;
  }
};

fs::path fresh_dir(const char* what) {
  static std::atomic<int> n{0};
  return bench_support::fresh_dir("vorn-immstore-" + std::string(what) + "-" + std::to_string(n++));
}

using bench_support::run_on_core;

ImmutableStoreOptions bench_options() {
  ImmutableStoreOptions o;
  o.flush_delay_secs = 3600;  // no background flush inside the measurement
  o.retain = true;
  return o;
}

std::shared_ptr<LocalImmutableStore> open_store(const fs::path& root) {
  auto opened = run_on_core(LocalImmutableStore::create_claimed(root, bench_options(), false));
  if (!opened) std::abort();
  return opened->first;
}

boost::asio::awaitable<bool> put_batch(std::shared_ptr<LocalImmutableStore> store, size_t first) {
  const Corpus& c = Corpus::get();
  const Partition p{};
  for (size_t i = 0; i < kBatch; ++i) {
    const size_t k = (first + i) % kContents;
    auto op = store->put(store, p, c.addresses[k], Fragment{0, kFragment, kFragment}, c.payloads[k], false);
    auto done = co_await std::move(op);
    if (!done) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> get_batch(std::shared_ptr<LocalImmutableStore> store, size_t first, uint8_t* buffer) {
  const Corpus& c = Corpus::get();
  const Partition p{};
  for (size_t i = 0; i < kBatch; ++i) {
    const size_t k = (first + i) % kContents;
    auto op = store->get_into(store, p, c.addresses[k], std::span<uint8_t>(buffer, kFragment));
    auto done = co_await std::move(op);
    if (!done) co_return false;
  }
  co_return true;
}

void count(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kFragment));
}

using Usage = bench_support::ProcessUsage;

// Sums the usage of the measured stretches only.
class MeasuredUsage {
 public:
  void start() { at_ = Usage::now(); }
  void stop() {
    const Usage end = Usage::now();
    sum_.cpu_ms += end.cpu_ms - at_.cpu_ms;
    sum_.switches += end.switches - at_.switches;
  }
  void report(benchmark::State& state) const {
    const double gets = static_cast<double>(state.iterations() * kBatch);
    if (gets == 0) return;
    state.counters["cpu_us_per_get"] = sum_.cpu_ms * 1e3 / gets;
    state.counters["switches_per_get"] = sum_.switches / gets;
  }

 private:
  Usage at_;
  Usage sum_;
};

// --- the store ------------------------------------------------------------------------------

// Cold: every batch goes into a store just opened on a new root.
void BM_ImmutableStorePutCold(benchmark::State& state) {
  Corpus::get();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_dir("put-cold");
    auto store = open_store(root);
    state.ResumeTiming();
    if (!run_on_core(put_batch(store, 0))) state.SkipWithError("put failed");
    state.PauseTiming();
    store.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  count(state);
}

// Warm: one open store whose groups all hold content already; every batch
// brings new content.
std::optional<StoreGuard> command_span(const std::shared_ptr<LocalImmutableStore>& store) {
  auto span = run_on_core(store->hold_for_command(store));
  if (!span) std::abort();
  return std::move(*span);
}

void BM_ImmutableStorePutWarm(benchmark::State& state) {
  Corpus::get();
  const fs::path root = fresh_dir("put-warm");
  auto store = open_store(root);
  auto span = command_span(store);
  // The first half of the corpus opens every group's directory and pack file.
  for (size_t first = 0; first < kContents / 2; first += kBatch)
    if (!run_on_core(put_batch(store, first))) std::abort();
  size_t next = kContents / 2;
  for (auto _ : state) {
    if (!run_on_core(put_batch(store, next))) state.SkipWithError("put failed");
    next += kBatch;
  }
  count(state);
  span.reset();
  store.reset();
  fs::remove_all(root);
}

// A root holding the whole corpus, flushed.
fs::path filled_root() {
  static const fs::path root = [] {
    const fs::path r = fresh_dir("filled");
    auto store = open_store(r);
    for (size_t first = 0; first < kContents; first += kBatch)
      if (!run_on_core(put_batch(store, first))) std::abort();
    if (!run_on_core(store->flush(store, true))) std::abort();
    return r;
  }();
  return root;
}

void BM_ImmutableStoreGetCold(benchmark::State& state) {
  const fs::path root = filled_root();
  std::vector<uint8_t> buffer(kFragment);
  size_t next = 0;
  MeasuredUsage usage;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_store(root);  // buckets and pack files not loaded yet
    usage.start();
    state.ResumeTiming();
    if (!run_on_core(get_batch(store, next, buffer.data()))) state.SkipWithError("get failed");
    next += kBatch;
    state.PauseTiming();
    usage.stop();
    store.reset();
    state.ResumeTiming();
  }
  count(state);
  usage.report(state);
}

void BM_ImmutableStoreGetWarm(benchmark::State& state) {
  const fs::path root = filled_root();
  auto store = open_store(root);
  auto span = command_span(store);
  std::vector<uint8_t> buffer(kFragment);
  for (size_t first = 0; first < kContents; first += kBatch)  // load every bucket and pack file
    if (!run_on_core(get_batch(store, first, buffer.data()))) std::abort();
  size_t next = 0;
  for (auto _ : state) {
    if (!run_on_core(get_batch(store, next, buffer.data()))) state.SkipWithError("get failed");
    next += kBatch;
  }
  count(state);
}

// --- plain files in one folder ----------------------------------------------------------------

std::string file_name(const fs::path& dir, size_t k) {
  return (dir / Corpus::get().addresses[k].hash.to_string()).string();
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

bool read_file(const std::string& path, uint8_t* buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::read(fd, buffer, kFragment) == static_cast<ssize_t>(kFragment);
  ::close(fd);
  return ok;
}

void BM_PlainFilesPutCold(benchmark::State& state) {
  const Corpus& c = Corpus::get();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_dir("files-put-cold");
    state.ResumeTiming();
    for (size_t i = 0; i < kBatch; ++i)
      if (!write_file(file_name(dir, i), c.bytes[i])) state.SkipWithError("write failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  count(state);
}

void BM_PlainFilesPutWarm(benchmark::State& state) {
  const Corpus& c = Corpus::get();
  const fs::path dir = fresh_dir("files-put-warm");
  for (size_t k = 0; k < kContents / 2; ++k)
    if (!write_file(file_name(dir, k), c.bytes[k])) std::abort();
  size_t next = kContents / 2;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t k = (next + i) % kContents;
      if (!write_file(file_name(dir, k), c.bytes[k])) state.SkipWithError("write failed");
    }
    next += kBatch;
  }
  count(state);
  fs::remove_all(dir);
}

fs::path filled_dir() {
  static const fs::path dir = [] {
    const fs::path d = fresh_dir("files-filled");
    for (size_t k = 0; k < kContents; ++k)
      if (!write_file(file_name(d, k), Corpus::get().bytes[k])) std::abort();
    return d;
  }();
  return dir;
}

// Cold and warm differ little for plain files short of dropping the page
// cache; cold reads each file once per pass over the corpus, warm re-reads
// one batch.
void BM_PlainFilesGetCold(benchmark::State& state) {
  const fs::path dir = filled_dir();
  std::vector<uint8_t> buffer(kFragment);
  size_t next = 0;
  MeasuredUsage usage;
  usage.start();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i)
      if (!read_file(file_name(dir, (next + i) % kContents), buffer.data())) state.SkipWithError("read failed");
    next += kBatch;
  }
  usage.stop();
  count(state);
  usage.report(state);
}

void BM_PlainFilesGetWarm(benchmark::State& state) {
  const fs::path dir = filled_dir();
  std::vector<uint8_t> buffer(kFragment);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i)
      if (!read_file(file_name(dir, i), buffer.data())) state.SkipWithError("read failed");
  }
  count(state);
}

BENCHMARK(BM_ImmutableStorePutCold)->Unit(benchmark::kMillisecond)->UseRealTime();
// Warm puts stop before the corpus is used up: a second round would dedup.
BENCHMARK(BM_ImmutableStorePutWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kContents / 2 / kBatch);
BENCHMARK(BM_ImmutableStoreGetCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImmutableStoreGetWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFilesPutCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFilesPutWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kContents / 2 / kBatch);
BENCHMARK(BM_PlainFilesGetCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFilesGetWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vorn_immutable_store_bench

}  // namespace
