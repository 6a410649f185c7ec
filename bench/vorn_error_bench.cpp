// What a traced error costs: the success path of results that carry an error
// set (against a plain return and an int error code), and the failure path of
// raising, forwarding, wrapping and displaying one.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/ext.h"

namespace {
namespace vorn_error_bench {

using namespace vorn_base::error;
using vorn_error_set::ext::forward;
using vorn_error_set::ext::forward_any;
using vorn_error_set::ext::forward_with;
using vorn_error_set::traced::fail;

VORN_ERROR_SET(BenchStoreError, AddressNotFound, PayloadNotFound, Disconnected, SlowDown, Oversized, Maintenance,
               NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported);
VORN_ERROR_SET_OF(BenchStateErrors, RevisionKinds);
VORN_ERROR_SET(BenchLookupError, SlowDown);

// --- success path: three calls deep ----------------------------------------------

[[gnu::noinline]] uint64_t plain_leaf(uint64_t x) { return x * 3 + 1; }
[[gnu::noinline]] uint64_t plain_mid(uint64_t x) { return plain_leaf(x) + 1; }
[[gnu::noinline]] uint64_t plain_top(uint64_t x) { return plain_mid(x) + 1; }

[[gnu::noinline]] std::expected<uint64_t, int> code_leaf(uint64_t x) {
  if (x == UINT64_MAX) return std::unexpected(EINVAL);
  return x * 3 + 1;
}
[[gnu::noinline]] std::expected<uint64_t, int> code_mid(uint64_t x) {
  auto r = code_leaf(x);
  if (!r) return std::unexpected(r.error());
  return *r + 1;
}
[[gnu::noinline]] std::expected<uint64_t, int> code_top(uint64_t x) {
  auto r = code_mid(x);
  if (!r) return std::unexpected(r.error());
  return *r + 1;
}

[[gnu::noinline]] std::expected<uint64_t, BenchStoreError> set_leaf(uint64_t x) {
  if (x == UINT64_MAX) return fail(NotFound{});
  return x * 3 + 1;
}
[[gnu::noinline]] std::expected<uint64_t, BenchStateErrors> set_mid(uint64_t x) {
  auto r = forward<BenchStateErrors>(set_leaf(x), "Failed to load fragment");
  if (!r) return std::unexpected(std::move(r).error());
  return *r + 1;
}
[[gnu::noinline]] std::expected<uint64_t, BenchStateErrors> set_top(uint64_t x) {
  auto r = forward_with<BenchStateErrors>(set_mid(x), [&] { return "Failed to read node " + std::to_string(x); });
  if (!r) return std::unexpected(std::move(r).error());
  return *r + 1;
}

void BM_SuccessPlainReturn(benchmark::State& state) {
  uint64_t x = 1;
  for (auto _ : state) {
    x = plain_top(x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SuccessPlainReturn);

void BM_SuccessExpectedIntCode(benchmark::State& state) {
  uint64_t x = 1;
  for (auto _ : state) {
    auto r = code_top(x);
    x = *r;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SuccessExpectedIntCode);

void BM_SuccessExpectedTracedSet(benchmark::State& state) {
  uint64_t x = 1;
  for (auto _ : state) {
    auto r = set_top(x);
    x = *r;
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_SuccessExpectedTracedSet);

// --- failure path -------------------------------------------------------------------

// Raise a leaf, forward it strictly twice (one with a formatted context).
void BM_FailureLeafForwardedTwice(benchmark::State& state) {
  for (auto _ : state) {
    auto r = set_top(UINT64_MAX);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FailureLeafForwardedTwice);

// Raise a leaf only.
void BM_FailureRaiseLeaf(benchmark::State& state) {
  for (auto _ : state) {
    auto r = set_leaf(UINT64_MAX);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FailureRaiseLeaf);

// A foreign error wrapped with context, then forwarded into a set lacking the kind.
void BM_FailureWrapForeignThenForwardAny(benchmark::State& state) {
  for (auto _ : state) {
    std::expected<int, std::error_code> io = std::unexpected(std::error_code(ENOENT, std::system_category()));
    auto wrapped = vorn_error_set::ext::internal(std::move(io), "Failed to read packstore directory");
    std::expected<int, BenchStoreError> store = std::unexpected(BenchStoreError(std::move(wrapped).error()));
    auto lookup = forward_any<BenchLookupError>(std::move(store), "Failed to resolve revision");
    benchmark::DoNotOptimize(lookup);
  }
}
BENCHMARK(BM_FailureWrapForeignThenForwardAny);

// A leaf that becomes Internal on the way (the target lacks its kind).
void BM_FailureLeafToInternal(benchmark::State& state) {
  for (auto _ : state) {
    auto lookup = forward_any<BenchLookupError>(set_leaf(UINT64_MAX), "Failed to resolve revision");
    benchmark::DoNotOptimize(lookup);
  }
}
BENCHMARK(BM_FailureLeafToInternal);

// Displaying an error with a full trace, as a log line does.
void BM_FailureDisplayWithFullTrace(benchmark::State& state) {
  BenchStateErrors e = BenchStateErrors::internal("disk on fire");
  for (int i = 0; i < 20; ++i) e.push_trace(vorn_error_set::location::Location::with_context("hop"));
  for (auto _ : state) {
    std::string line = e.to_string();
    line += '\n';
    e.trace().display(line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FailureDisplayWithFullTrace);

}  // namespace vorn_error_bench

}  // namespace
