// Content blobs through a repository's immutable access (context, options,
// error conversion) next to the same calls made straight on the storage
// pipelines, at the sizes the revision layer writes most (1 KiB, a node
// block of 49,280 bytes, 64 KiB); and a store pair found in the process-wide
// cache next to a fresh open and claim of a pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"

namespace {

namespace immutable = vorn_revision::immutable;
namespace stores = vorn_revision::repository::stores;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_revision::testing::block_on;

// Distinct content per round, so every write stores a new blob.
Bytes context_content(size_t size, uint64_t round) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + round) >> 3);
  // The pattern alone repeats: rounds 0 and 2048 give the same bytes, because 2048 >> 3 is 256 and
  // a byte drops it. Stamping the whole counter over the first eight bytes keeps the rounds apart.
  // It needs a size of at least 8; the smallest size registered here is 1024.
  std::memcpy(bytes.data(), &round, sizeof round);
  return Bytes::copy_from(bytes);
}

void BM_WriteThroughContext(benchmark::State& state) {
  auto context = vorn_revision::testing::memory_context();
  const auto options = immutable::write_options_from_repository(*context);
  uint64_t round = 0;
  for (auto _ : state) {
    // The content is built inside the timed loop, here and in BM_WriteOnThePipeline alike, so its
    // cost is in both figures and cancels out when the two are compared.
    auto written =
        block_on(immutable::write(context, Context::zero(), context_content(state.range(0), round++), options));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteThroughContext)->Arg(1024)->Arg(49280)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_WriteOnThePipeline(benchmark::State& state) {
  auto context = vorn_revision::testing::memory_context();
  // The options come from the repository just as in the context variant, so both benchmarks write
  // under the same settings and differ in the call path alone.
  const auto options = immutable::write_options_from_repository(*context);
  // Made once before the loop, so the figure holds the pipeline call and not the making of the
  // store access.
  auto store = vorn_storage::store_access::store_access(context->immutable_store);
  uint64_t round = 0;
  for (auto _ : state) {
    auto written = block_on(vorn_storage::write::write_content(options, context_content(state.range(0), round++), store,
                                                               context->repository_id, Context::zero(), nullptr, {},
                                                               std::nullopt));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteOnThePipeline)->Arg(1024)->Arg(49280)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_ReadThroughContext(benchmark::State& state) {
  auto context = vorn_revision::testing::memory_context();
  // One blob is stored before timing starts and the loop reads that same address again and again.
  // The round is fixed at 1, so the read benchmarks ask for identical content at a given size.
  auto address = block_on(immutable::write(context, Context::zero(), context_content(state.range(0), 1),
                                           immutable::write_options_from_repository(*context)));
  const auto options = immutable::read_options_from_repository(*context);
  for (auto _ : state) {
    auto read = block_on(immutable::read(context, *address, options));
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadThroughContext)->Arg(1024)->Arg(49280)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_ReadOnThePipeline(benchmark::State& state) {
  auto context = vorn_revision::testing::memory_context();
  auto address = block_on(immutable::write(context, Context::zero(), context_content(state.range(0), 1),
                                           immutable::write_options_from_repository(*context)));
  const auto options = immutable::read_options_from_repository(*context);
  auto store = vorn_storage::store_access::store_access(context->immutable_store);
  for (auto _ : state) {
    // The counterpart of immutable::read in BM_ReadThroughContext: the store and repository id
    // that the context would supply are passed by hand.
    auto read =
        block_on(vorn_storage::read::read(options, std::nullopt, store, context->repository_id, *address, nullptr));
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadOnThePipeline)->Arg(1024)->Arg(49280)->Arg(65536)->Unit(benchmark::kMicrosecond);

// Opens the pair under dot_dir and claims it, giving false at the first step that fails. The order
// is fixed: the mutable store is opened on top of the immutable one, and the claim needs both. The
// path is taken by value so that it lives in the coroutine frame across the suspensions. The
// handles are locals, so this call's hold on the stores ends with the coroutine.
boost::asio::awaitable<bool> open_and_claim(std::filesystem::path dot_dir) {
  auto opening = stores::create_immutable_store_at_path(dot_dir / "immutable", {}, false);
  auto immutable_store = co_await std::move(opening);
  if (!immutable_store) co_return false;
  auto opening_mutable = stores::create_mutable_store_at_path(dot_dir / "mutable", immutable_store->store);
  auto mutable_store = co_await std::move(opening_mutable);
  if (!mutable_store) co_return false;
  auto claiming = stores::claim_stores(immutable_store->store, mutable_store->store);
  auto claims = co_await std::move(claiming);
  co_return claims.has_value();
}

void BM_StorePairFreshOpenAndClaim(benchmark::State& state) {
  test_support::TempDir root;
  uint64_t round = 0;
  for (auto _ : state) {
    // A new directory each round: nothing is cached for it.
    const bool ok = block_on(open_and_claim(root / ("pair-" + std::to_string(round++))));
    if (!ok) state.SkipWithError("open failed");
  }
}
// A fixed count bounds the run to 50 new store pairs on disk, pair-0 to pair-49, instead of
// letting the library pick the number of rounds.
BENCHMARK(BM_StorePairFreshOpenAndClaim)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_StorePairCacheHit(benchmark::State& state) {
  test_support::TempDir root;
  const auto dot_dir = root / "pair";
  // Held open, so every later opening finds the pair in the caches.
  auto held_immutable = block_on(stores::create_immutable_store_at_path(dot_dir / "immutable", {}, false));
  // Opened second because it takes the store of the immutable handle. Both handles must stay in
  // scope until the loop ends; if they were dropped, the rounds would measure something other than
  // a cache hit.
  auto held_mutable = block_on(stores::create_mutable_store_at_path(dot_dir / "mutable", held_immutable->store));
  for (auto _ : state) {
    // The same coroutine as in the fresh case, but on the directory whose stores are already held,
    // so the two figures differ by the state of the caches and not by the calls made.
    const bool ok = block_on(open_and_claim(dot_dir));
    if (!ok) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_StorePairCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
