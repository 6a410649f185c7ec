// Keeping the local immutable store in shape: compaction of a store whose
// pack files are half dead (MB/s of live payload moved, beside `cp` of the
// same number of bytes), and count eviction of many entries (entries/s).
// VORN_MAINTENANCE_BENCH_MB sets the store's size (default 1024);
// VORN_MAINTENANCE_BENCH_ENTRIES the entries evicted (default 1,000,000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace {
namespace vorn_store_maintenance_bench {

namespace fs = std::filesystem;
using namespace vorn_storage::local::immutable_store;

constexpr size_t kFragment = 64 * 1024;

// Only an unset variable gives the fallback; a value that does not start with a number is read as
// 0.
uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

using bench_support::run_on_core;

fs::path fresh_dir(const char* what) { return bench_support::fresh_dir(std::string("vorn-maint-") + what); }

// The clock hook is a plain function pointer and can carry no state, so the time it returns lives
// in this global, which the fill loop moves forward.
uint64_t g_clock_now = 1000;
uint64_t bench_now() { return g_clock_now; }

// Adds up only the regular files that lie directly in a directory named "pack"; index files and
// the like are left out.
uint64_t pack_bytes(const fs::path& root) {
  uint64_t total = 0;
  for (const auto& f : fs::recursive_directory_iterator(root / "immutable" / "index"))
    if (f.is_regular_file() && f.path().parent_path().filename() == "pack") total += f.file_size();
  return total;
}

void BM_CompactHalfDeadStore(benchmark::State& state) {
  const uint64_t mb = env_number("VORN_MAINTENANCE_BENCH_MB", 1024);
  // The default of 1024 gives 16,384 fragments of 64 KiB.
  const size_t count = mb * 1024 * 1024 / kFragment;
  for (auto _ : state) {
    // Filling, flushing and evicting are preparation and stay out of the measured time.
    state.PauseTiming();
    const fs::path dir = fresh_dir("compact");
    ImmutableStoreOptions o;
    o.flush_delay_secs = 3600;
    o.retain = true;
    o.evict_copies_only = false;
    o.compaction_step_groups = 16;
    auto store = run_on_core(LocalImmutableStore::create_claimed(dir, o, false)).value().first;
    // The fixed seed gives the same content in each run. Random bytes make the fragments differ,
    // and as the address is the hash of the content, each gets an address of its own.
    std::mt19937_64 rng(7);
    std::vector<uint8_t> bytes(kFragment);
    set_last_access_clock(&bench_now);
    for (size_t i = 0; i < count; ++i) {
      // Fills eight bytes per step, which stays inside the buffer because kFragment is a multiple
      // of 8.
      for (size_t j = 0; j < kFragment; j += 8) {
        const uint64_t v = rng();
        std::memcpy(bytes.data() + j, &v, 8);
      }
      g_clock_now = 1000 + i;  // distinct access times: the eviction keeps each bucket's newest
      const Address a{vorn_storage::hash::hash_slice(bytes), {}};
      (void)run_on_core(
          store->put(store, Partition{}, a, Fragment{0, kFragment, kFragment}, Bytes::copy_from(bytes), false));
    }
    (void)run_on_core(store->flush(store, true));
    // About half: each bucket keeps at most half the average bucket's entries.
    const uint64_t per_bucket = count / 2 / 256;
    (void)run_on_core(store->evict(store, per_bucket * 25600 / 70 + 1, true, nullptr));
    // The bench clock served only to order the entries for the eviction. At the default size
    // per_bucket is 16,384 / 2 / 256 = 32 and the limit passed above is 11,703, the first whole
    // number of which 70/25600 reaches 32.
    set_last_access_clock(nullptr);
    // Let go before the same directory is opened again, so that two stores never work on it at
    // once and the compaction starts from what is on disk.
    store.reset();
    // Taken after the eviction and before the compaction, so it still includes the dead payload.
    const uint64_t before = pack_bytes(dir);
    auto compacting = run_on_core(LocalImmutableStore::create_claimed(
                                      dir,
                                      [] {
                                        ImmutableStoreOptions c;
                                        c.flush_delay_secs = 3600;
                                        c.retain = true;
                                        c.compaction_step_groups = 16;
                                        return c;
                                      }(),
                                      true))
                          .value()
                          .first;
    state.ResumeTiming();
    // A separate clock, because the rate counter needs the seconds of the compaction alone.
    const auto start = std::chrono::steady_clock::now();
    std::optional<uint64_t> resume;
    do {
      // Each call returns the position to go on from, and an empty one when it is done. The first
      // call passes an empty position, hence the do loop. A failure throws out of value().
      resume = run_on_core(compacting->compact(compacting, 1, resume, false, nullptr)).value();
    } while (resume);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // What the pack files hold after the compaction is taken as the live payload, both for the
    // rate and for the size of the cp run.
    const uint64_t after = pack_bytes(dir);
    // The counters use MB of 1,000,000 bytes while the size setting counts 1024 * 1024, so the
    // default store shows about 1074 MB.
    state.counters["store_MB"] = static_cast<double>(before) / 1e6;
    state.counters["live_MB"] = static_cast<double>(after) / 1e6;
    state.counters["live_MB_per_s"] = static_cast<double>(after) / 1e6 / secs;

    // cp of the live bytes, as the floor of moving them.
    const fs::path plain = dir / "live.bin";
    {
      std::ofstream out(plain, std::ios::binary);
      std::vector<char> block(1 << 20, 'x');
      for (uint64_t left = after; left > 0;) {
        // The last block is cut to what is left, so the file has exactly as many bytes as the live
        // payload.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    const auto cp_start = std::chrono::steady_clock::now();
    const bool copied = bench_tools::run_tool({"cp", plain.string(), (dir / "live.copy").string()});
    const double cp_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - cp_start).count();
    // Without a successful cp the counter is left out rather than showing a rate for a copy that
    // did not happen.
    if (copied) state.counters["cp_MB_per_s"] = static_cast<double>(after) / 1e6 / cp_secs;
    // The store is released before its directory is removed.
    compacting.reset();
    fs::remove_all(dir);
    // The library stops the timer itself at the end of the loop and expects it to be running then.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompactHalfDeadStore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EvictEntries(benchmark::State& state) {
  const uint64_t n = env_number("VORN_MAINTENANCE_BENCH_ENTRIES", 1000000);
  for (auto _ : state) {
    state.PauseTiming();
    ImmutableStoreOptions o;
    o.flush_delay_secs = 3600;
    o.evict_copies_only = false;
    o.fan_out_capacity = 1u << 30;
    // No directory is given and the puts carry no payload, so the run measures the handling of
    // entries and not of pack files.
    auto store = run_on_core(LocalImmutableStore::create_claimed(std::nullopt, o, false)).value().first;
    std::vector<uint8_t> seed(8);
    for (uint64_t i = 0; i < n; ++i) {
      // Hashing the counter gives each entry a distinct address, spread over the whole hash range.
      std::memcpy(seed.data(), &i, 8);
      const Address a{vorn_storage::hash::hash_slice(seed), {}};
      (void)run_on_core(store->put(store, Partition{}, a, Fragment{0, 8, 8}, std::nullopt, false));
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // The target is 0 entries. The rate is based on the number the store says it removed, not on
    // n.
    const uint64_t removed = run_on_core(store->evict(store, 0, false, nullptr)).value();
    // Stops before the store is destroyed at the end of the body. That destruction counts in the
    // benchmark's own time but not in entries_per_s.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["evicted"] = static_cast<double>(removed);
    state.counters["entries_per_s"] = static_cast<double>(removed) / secs;
  }
}
BENCHMARK(BM_EvictEntries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vorn_store_maintenance_bench

}  // namespace
