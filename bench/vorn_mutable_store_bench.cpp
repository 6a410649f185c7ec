// The local mutable store's load, store and compare-and-swap against an
// in-memory hash map under a reader-writer mutex doing the same work in the
// same run, with 1 and 8 tasks on the library runtime. The gap is the cost of
// the store's claims, bucket locks and sorted buckets; the "StoreFlush" pair
// adds a flush of the batch's changes to the store's files (no sync).
//
// The store is used as commands use it: under a command span
// (`hold_for_command`), so an operation's claim is a check of the span, not
// a round trip through the cross-process lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "platform/async/join_set.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace {
namespace vorn_mutable_store_bench {

namespace fs = std::filesystem;
using namespace vorn_storage::local::mutable_store;

// Task counts must divide both this and kBatch: a worker steps through the keys modulo kKeys, and
// only a divisor keeps its keys apart from the other workers'.
constexpr uint32_t kKeys = 4096;
// Each worker does kBatch / n operations in integer division, while the item counters report the
// full kBatch, so the two agree only when n divides it.
constexpr uint32_t kBatch = 4096;  // operations per iteration, split over the tasks
constexpr uint32_t kItemType = 3;

// StoreFlush takes the same branch as Store in both workers; the flush itself is added in
// BM_MutableStore once the batch is done.
enum class Op { Load, Store, Cas, StoreFlush };

// Stores write a value new to each batch, so none of them is a no-op.
std::atomic<uint64_t> batch_round{0};

// The i + 1 keeps index 0 from multiplying to zero, and the copy of i in bytes 8 to 11 goes in
// beside the product.
Hash key_at(uint32_t i) {
  Hash h;
  // Spread over groups and buckets like content hashes.
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.bytes.data(), &x, sizeof x);
  std::memcpy(h.bytes.data() + 8, &i, sizeof i);
  return typed_key(h, kItemType);
}

// The counter sits in the first eight bytes, where the Cas branches read it back. Byte 31 keeps
// the value from being all zeros even for n = 0.
Hash value_at(uint64_t n) {
  Hash h;
  std::memcpy(h.bytes.data(), &n, sizeof n);
  h.bytes[31] = 1;
  return h;
}

// scratch is declared first, so dir can be initialised from it and the directory object is
// destroyed last, after the store and its span.
struct StoreFixture {
  bench_support::ScratchDir scratch{"vorn-mutable-bench"};
  fs::path dir = scratch.path();
  std::shared_ptr<LocalMutableStore> store;
  std::optional<StoreGuard> span;

  StoreFixture() {
    auto rt = vorn_base::runtime::core_runtime();
    auto opened = rt.block_on(LocalMutableStore::new_claimed(dir, nullptr, MutableStoreOptions{}));
    // Two layers can fail: the outer result of block_on and the inner result of the open call.
    if (!opened || !*opened) throw std::runtime_error("cannot open the bench store");
    store = (**opened).first;
    // The lambda captures nothing and takes the store as a parameter, so the coroutine frame holds
    // its own reference. Every key starts at value 1, which gives loads and swaps something to
    // find.
    auto fill = rt.block_on([](std::shared_ptr<LocalMutableStore> s) -> boost::asio::awaitable<bool> {
      for (uint32_t i = 0; i < kKeys; ++i) {
        auto storing = s->store_typed(Context{}, key_at(i), value_at(1), kItemType);
        auto r = co_await std::move(storing);
        if (!r) co_return false;
      }
      // Flushed here so that the first measured StoreFlush batch does not also pay for the fill.
      auto flushing = s->flush(s, false);
      auto f = co_await std::move(flushing);
      co_return f.has_value();
    }(store));
    if (!fill || !*fill) throw std::runtime_error("cannot fill the bench store");
    auto held = rt.block_on(store->hold_for_command(store));
    if (!held || !*held) throw std::runtime_error("cannot hold the bench store");
    span = std::move(**held);
  }
  ~StoreFixture() {
    span.reset();
    store.reset();
  }
};

// Built on first use, before the timing loop, and shared by all store benchmarks, so values
// written by one run are what the next one finds.
StoreFixture& fixture() {
  static StoreFixture f;
  return f;
}

struct MapBaseline {
  std::shared_mutex mu;
  std::unordered_map<Hash, Hash> map;
  MapBaseline() {
    for (uint32_t i = 0; i < kKeys; ++i) map[key_at(i)] = value_at(1);
  }
};

MapBaseline& baseline() {
  static MapBaseline m;
  return m;
}

// One task's share of a batch: task t of n works on the keys i with i % n == t.
boost::asio::awaitable<bool> store_worker(std::shared_ptr<LocalMutableStore> s, Op op, uint32_t t, uint32_t n) {
  uint64_t sum = 0;
  // The round is raised before the workers are spawned. In round 1 this is 4096, so stores write
  // 4098 and up, at most 8193; round 2 begins at 8194, so rounds never share a value.
  const uint64_t round = batch_round.load() * kBatch;
  // With n = 8 and t = 3 the keys are 3, 11, 19 up to 4091: 512 steps, and the eight tasks
  // together touch each of the 4096 keys once.
  for (uint32_t j = 0, i = t; j < kBatch / n; ++j, i = (i + n) % kKeys) {
    const Hash key = key_at(i);
    if (op == Op::Load) {
      auto loading = s->load_typed(Context{}, key, kItemType);
      auto v = co_await std::move(loading);
      if (!v) co_return false;
      sum += v->bytes[0];
    } else if (op == Op::Cas) {
      auto loading = s->load_typed(Context{}, key, kItemType);
      auto v = co_await std::move(loading);
      if (!v) co_return false;
      uint64_t n64;
      std::memcpy(&n64, v->bytes.data(), sizeof n64);
      // The expected value is the one just loaded, and no other task of the batch works on this
      // key. A key at 4098 goes to 4099.
      auto swapping = s->compare_and_swap_typed(Context{}, key, *v, value_at(n64 + 1), kItemType);
      auto r = co_await std::move(swapping);
      if (!r) co_return false;
    } else {
      auto storing = s->store_typed(Context{}, key, value_at(round + j + 2), kItemType);
      auto r = co_await std::move(storing);
      if (!r) co_return false;
    }
  }
  benchmark::DoNotOptimize(sum);
  co_return true;
}

// Takes the same walk over keys and values as store_worker, but never suspends: each lock is taken
// and released without a co_await in between.
boost::asio::awaitable<bool> map_worker(MapBaseline* m, Op op, uint32_t t, uint32_t n) {
  uint64_t sum = 0;
  const uint64_t round = batch_round.load() * kBatch;
  for (uint32_t j = 0, i = t; j < kBatch / n; ++j, i = (i + n) % kKeys) {
    const Hash key = key_at(i);
    if (op == Op::Load) {
      std::shared_lock lock(m->mu);
      // Dereferenced without a test for end(), which relies on the constructor having filled every
      // key that key_at can give here.
      sum += m->map.find(key)->second.bytes[0];
    } else if (op == Op::Cas) {
      Hash seen;
      {
        // The inner block releases the shared lock before the exclusive one is requested;
        // std::shared_mutex cannot upgrade, and a thread holding both would block itself.
        std::shared_lock lock(m->mu);
        seen = m->map.find(key)->second;
      }
      uint64_t n64;
      std::memcpy(&n64, seen.bytes.data(), sizeof n64);
      std::unique_lock lock(m->mu);
      Hash& cur = m->map[key];
      // The entry is compared again because the lock was let go after the read.
      if (cur == seen) cur = value_at(n64 + 1);
    } else {
      std::unique_lock lock(m->mu);
      m->map[key] = value_at(round + j + 2);
    }
  }
  benchmark::DoNotOptimize(sum);
  co_return true;
}

template <class MakeWorker>
boost::asio::awaitable<bool> run_batch(uint32_t tasks, MakeWorker make) {
  platform::async::JoinSet<bool> set;
  auto rt = vorn_base::runtime::runtime();
  for (uint32_t t = 0; t < tasks; ++t) set.spawn(rt, make(t, tasks));
  bool ok = true;
  // Runs until the set is empty, even after a failure, so no worker is still running when the
  // batch returns.
  for (;;) {
    auto joining = set.join_next();
    auto next = co_await std::move(joining);
    if (!next) break;
    // *next tests the join itself, **next is the worker's own answer.
    ok = ok && *next && **next;
  }
  co_return ok;
}

void BM_MutableStore(benchmark::State& state, Op op) {
  const auto tasks = static_cast<uint32_t>(state.range(0));
  auto store = fixture().store;
  auto rt = vorn_base::runtime::core_runtime();
  for (auto _ : state) {
    batch_round.fetch_add(1);
    auto done =
        rt.block_on([](std::shared_ptr<LocalMutableStore> s, Op op, uint32_t tasks) -> boost::asio::awaitable<bool> {
          // The lambda refers to s and op in this coroutine's frame, which stays alive while it
          // awaits the batch; the workers get their own copies.
          auto batch = run_batch(tasks, [&](uint32_t t, uint32_t n) { return store_worker(s, op, t, n); });
          bool ok = co_await std::move(batch);
          // Comes after all workers have joined, so one flush covers the whole batch, and its time
          // is counted in the iteration.
          if (ok && op == Op::StoreFlush) {
            auto flushing = s->flush(s, false);
            auto f = co_await std::move(flushing);
            ok = f.has_value();
          }
          co_return ok;
        }(store, op, tasks));
    if (!done || !*done) {
      state.SkipWithError("store operation failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// There is nothing to flush here, so the StoreFlush run measures plain map stores.
void BM_HashMap(benchmark::State& state, Op op) {
  const auto tasks = static_cast<uint32_t>(state.range(0));
  MapBaseline* m = &baseline();
  auto rt = vorn_base::runtime::core_runtime();
  for (auto _ : state) {
    batch_round.fetch_add(1);
    auto done = rt.block_on([](MapBaseline* m, Op op, uint32_t tasks) -> boost::asio::awaitable<bool> {
      auto batch = run_batch(tasks, [&](uint32_t t, uint32_t n) { return map_worker(m, op, t, n); });
      bool ok = co_await std::move(batch);
      co_return ok;
    }(m, op, tasks));
    if (!done || !*done) {
      state.SkipWithError("map operation failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The argument is the number of tasks. Real time is used because the work is done by tasks on the
// runtime, which the calling thread's CPU time need not include.
BENCHMARK_CAPTURE(BM_MutableStore, Load, Op::Load)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_HashMap, Load, Op::Load)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_MutableStore, Store, Op::Store)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_HashMap, Store, Op::Store)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_MutableStore, Cas, Op::Cas)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_HashMap, Cas, Op::Cas)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_MutableStore, StoreFlush, Op::StoreFlush)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_HashMap, StoreFlush, Op::StoreFlush)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace vorn_mutable_store_bench

}  // namespace
