// The revision, lock and repository services through `connect` against the
// fake revision server over grpc:// on loopback, in one run: a branch push
// followed by a head lookup, a 100-revision history page, a lock taken and
// released, and a repository lookup. Each reports operations per second and
// the first caller's p50 and p99 latency in microseconds, with 1 and 16
// callers on the connection's one shared channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"
#include "vorn-transport/src/connection/establish.h"
#include "vorn-transport/src/connection/registry.h"

namespace {

namespace vp = vorn_revision::protocol;
using ConnectClock = std::chrono::steady_clock;

struct ConnectSetup {
  ConnectSetup() {
    vorn::environment::v1::EnvironmentGetResponse plain;
    plain.mutable_environment();
    // Registered before connect, so the answer is in place for anything asked while connecting.
    server.answer("/vorn.environment.v1.EnvironmentService/EnvironmentGet", {.messages = {plain.SerializeAsString()}});
    vorn_transport::connection::install();
    partition.bytes.fill(0x5a);
    branch.bytes.fill(0x11);
    auto connected = bench_support::run_on_core(vorn_transport::connection::connect(
        "grpc://" + server.address(), "", "", "", partition, 1, vorn_transport::auth::mode::AuthMode::Auto));
    if (!connected) std::abort();  // the fake answers; a failure here is a broken bench
    connection = *connected;
    auto revisions = bench_support::run_on_core(connection->revision());
    auto locks = bench_support::run_on_core(connection->lock());
    auto repositories = bench_support::run_on_core(connection->repository());
    // The benchmarks use these three pointers without checking them, so setup ends the process
    // rather than leave one unset.
    if (!revisions || !locks || !repositories) std::abort();
    revision = *revisions;
    lock = *locks;
    repository = *repositories;
    vp::RepositoryCreate request;
    request.id = partition;
    request.name = "bench";
    // The repository comes first, then its branch, then the pushes onto that branch.
    if (!bench_support::run_on_core(repository->create(request))) std::abort();
    if (!bench_support::run_on_core(revision->branch_create(branch, "main", "", "bench", {}))) std::abort();
    // A history of 100 revisions for the page reads.
    for (uint32_t n = 0; n < 100; ++n) {
      vorn_base::types::Hash head;
      head.bytes.fill(0);
      std::memcpy(head.bytes.data(), &n, sizeof(n));
      if (!bench_support::run_on_core(revision->branch_push(branch, head, false, false))) std::abort();
    }
  }
  quorrel_fakes::FakeRevisionGrpc server;
  vorn_base::types::Partition partition;
  vorn_base::types::Context branch;
  std::shared_ptr<vorn_transport::connection::Connection> connection;
  std::shared_ptr<vp::Revision> revision;
  std::shared_ptr<vp::Lock> lock;
  std::shared_ptr<vp::Repository> repository;
  // Shared by the push and lock benchmarks and by all their threads; being atomic, it never hands
  // out the same number twice before it wraps.
  std::atomic<uint32_t> next{1000};
};

ConnectSetup& connect_setup() {
  // The first thread to arrive builds the setup while the others wait, as the language guarantees
  // for a local static. It is never deleted, so the server and connection are not torn down during
  // static destruction at exit.
  static ConnectSetup* s = new ConnectSetup();
  return *s;
}

template <class Call>
void measure_connect(benchmark::State& state, Call call) {
  // Each thread has its own samples, so recording them needs no lock.
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = ConnectClock::now();
    if (!call()) state.SkipWithError("call failed");
    mine.push_back(std::chrono::duration<double, std::micro>(ConnectClock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  // The library adds up a counter's values across threads, so if all 16 callers set these, the
  // result would be a sum of percentiles. One caller reports instead.
  if (state.thread_index() == 0 && !mine.empty()) {
    std::sort(mine.begin(), mine.end());
    state.counters["p50_us"] = mine[mine.size() / 2];
    // With 200 sorted samples p50 is the one at index 100 and p99 the one at index 198; a single
    // sample serves as both.
    state.counters["p99_us"] = mine[std::min(mine.size() - 1, mine.size() * 99 / 100)];
  }
}

void BM_Connect_BranchPushThenHead(benchmark::State& state) {
  auto& s = connect_setup();
  measure_connect(state, [&] {
    const uint32_t n = s.next.fetch_add(1);
    vorn_base::types::Hash head;
    head.bytes.fill(0xee);
    // The counter overwrites the first four bytes and the 0xee fill stays behind it, so a head
    // differs from those of other callers and from the zero-filled ones pushed in setup.
    std::memcpy(head.bytes.data(), &n, sizeof(n));
    if (!bench_support::run_on_core(s.revision->branch_push(s.branch, head, false, false))) return false;
    // Only success is checked, not which head came back: with 16 callers, another push may have
    // landed in between.
    return bench_support::run_on_core(s.revision->branch_query(s.branch, std::nullopt)).has_value();
  });
}

void BM_Connect_HistoryPage(benchmark::State& state) {
  auto& s = connect_setup();
  measure_connect(state, [&] {
    auto page = bench_support::run_on_core(s.revision->revision_list(vp::RevisionNumberStart{s.branch, 100}));
    return page && page->items.size() == 100;
  });
}

void BM_Connect_LockAndRelease(benchmark::State& state) {
  auto& s = connect_setup();
  measure_connect(state, [&] {
    vp::LockResource resource;
    resource.branch = s.branch;
    // A new name for each operation keeps callers from competing for one lock, so the figure is
    // the cost of the calls and not of waiting for each other.
    resource.description = "file-" + std::to_string(s.next.fetch_add(1));
    std::vector<vp::LockResource> resources(1, resource);
    if (!bench_support::run_on_core(s.lock->lock(resources, std::nullopt))) return false;
    // Releases the same resources within the timed call, so locks do not pile up on the server as
    // iterations go on.
    return bench_support::run_on_core(s.lock->unlock(resources)).has_value();
  });
}

void BM_Connect_RepositoryLookup(benchmark::State& state) {
  auto& s = connect_setup();
  // Reads the repository created in setup and changes nothing, so all callers can ask for the same
  // one.
  measure_connect(state, [&] { return bench_support::run_on_core(s.repository->query(s.partition)).has_value(); });
}

// Wall-clock time is used because a caller spends much of each call waiting for the server, which
// its own CPU time would not show.
BENCHMARK(BM_Connect_BranchPushThenHead)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Connect_HistoryPage)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Connect_LockAndRelease)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Connect_RepositoryLookup)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
