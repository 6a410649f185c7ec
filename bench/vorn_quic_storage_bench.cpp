// 256 KiB fragment puts and gets over one connection with eight commands in
// flight: the QUIC storage client on the QUIC front of the fake revision
// server, beside the gRPC storage client on the fake's gRPC front, in the
// same run, both over loopback. Reported: bytes per second and the process's
// CPU seconds per iteration (client and fake together, "cpu_s").
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "tests/fakes/quic/fake_revision_quic.h"
#include "vorn-base/src/runtime.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc/storage_client.h"
#include "vorn-transport/src/quic/storage_client.h"

namespace {

using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Fragment;
using vorn_base::types::Partition;
using vorn_transport::session::SessionStorage;

// This is both the number of commands that overlap and the number of addresses a get round reads,
// so one round moves 8 * 256 KiB = 2 MiB.
constexpr size_t kInFlight = 8;
constexpr size_t kSize = 256 << 10;

// Adds user and system time over every thread of the process, so the difference between two calls
// also covers work done on the runtime's and the fake server's threads, not only on the caller's.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Spreads the index over the first eight hash bytes, lowest byte first: 258 gives 2, 1, 0 and so
// on. Different indexes thus give different addresses, although every put carries the same
// payload; the address is not computed from the content.
Address address_of(size_t i) {
  Address a;
  for (size_t b = 0; b < 8; ++b) a.hash.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  return a;
}

// The parameters are taken by value because the coroutine is spawned and runs on after the
// caller's lambda has returned; its own frame then keeps the storage and the payload alive.
boost::asio::awaitable<bool> put_one(std::shared_ptr<SessionStorage> storage, uint32_t session, Address address,
                                     Bytes payload) {
  // Read before the call below, whose argument list also moves the payload away; the order in
  // which arguments are evaluated is not fixed.
  const auto size = static_cast<uint32_t>(payload.size());
  auto op = storage->session_put(session, address, Fragment{.flags = 0, .size_payload = size, .size_content = size},
                                 std::move(payload));
  auto done = co_await std::move(op);
  co_return done.has_value();
}

boost::asio::awaitable<bool> get_one(std::shared_ptr<SessionStorage> storage, uint32_t session, Address address) {
  auto op = storage->session_get(session, address, false);
  auto got = co_await std::move(op);
  co_return got.has_value();
}

// Spawns one coroutine per index and then blocks the calling thread until all of them are done.
// Spawning all of them before the first join is what puts `count` commands in flight together.
template <class Make>
bool batch(size_t count, Make make) {
  std::vector<platform::async::JoinHandle<bool>> handles;
  for (size_t i = 0; i < count; ++i) handles.push_back(vorn_base::runtime::core_runtime().spawn(make(i)));
  bool ok = true;
  for (auto& handle : handles) {
    // The join stands apart from the && chain so that every handle is waited for even after a
    // failure; no command of this batch is still running when the function returns.
    auto joined = vorn_base::runtime::core_runtime().block_on(handle.join());
    // Each dereference relies on the test before it: first the outer result, then the one inside
    // it, and last the command's own true or false.
    ok = ok && joined && *joined && **joined;
  }
  return ok;
}

void measure_quic_storage(benchmark::State& state, std::shared_ptr<SessionStorage> storage, bool put) {
  auto session = bench_support::run_on_core(storage->start_session(Partition{}, "bench"));
  if (!session) {
    state.SkipWithError("session failed");
    return;
  }
  const Bytes payload = Bytes::copy_from(std::vector<uint8_t>(kSize, 0x5a));
  // Gets need something to read, so addresses 0 to 7 are stored first, the same ones the get
  // rounds ask for. A put run skips this.
  if (!put && !batch(kInFlight, [&](size_t i) { return put_one(storage, *session, address_of(i), payload); })) {
    state.SkipWithError("seeding failed");
    return;
  }
  size_t round = 0;
  // Taken after the session start and the seeding, so neither counts towards cpu_s.
  double cpu_before = cpu_seconds();
  for (auto _ : state) {
    // Each put round moves on to new addresses: round 0 writes 0 to 7, round 1 writes 8 to 15. A
    // put therefore never repeats an address within this run, while get rounds stay on 0 to 7.
    const size_t base = put ? round++ * kInFlight : 0;
    bool ok =
        put ? batch(kInFlight, [&](size_t i) { return put_one(storage, *session, address_of(base + i), payload); })
            : batch(kInFlight, [&](size_t i) { return get_one(storage, *session, address_of(i)); });
    if (!ok) state.SkipWithError("a command failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInFlight * kSize));
  // The CPU time is divided by the rounds, so the figure stands for eight commands, not one. The
  // lower bound of 1 keeps the division defined when no round was counted.
  state.counters["cpu_s"] =
      benchmark::Counter((cpu_seconds() - cpu_before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

// Arg 0: put; 1: get.
void BM_QuicStorage(benchmark::State& state) {
  quorrel_fakes::FakeRevisionQuic server;
  vorn_transport::quic::StorageClientOptions options;
  options.url = server.url("vorn");
  options.identity = "bench";
  auto client = bench_support::run_on_core(vorn_transport::quic::StorageClient::create(std::move(options)));
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  measure_quic_storage(state, *client, state.range(0) == 0);
  // Closed while the server, a local of this function, is still alive.
  bench_support::run_on_core((*client)->close());
}

void BM_GrpcStorage(benchmark::State& state) {
  // Declared before the connection and the storage, so it is destroyed after these locals.
  quorrel_fakes::FakeRevisionGrpc server;
  auto connection = bench_support::run_on_core(vorn_transport::grpc::connect("vorn://" + server.address(), {}, true));
  if (!connection) {
    state.SkipWithError("connect failed");
    return;
  }
  auto credentials = std::make_shared<vorn_transport::connection::SuppliedCredentials>("", "");
  auto storage = std::make_shared<vorn_transport::grpc::GRPCStorage>(
      *connection, vorn_transport::auth::AuthEndpoint::none(), "bench", credentials);
  measure_quic_storage(state, storage, state.range(0) == 0);
}

}  // namespace

// Wall time is used because the benchmark thread mostly waits in block_on while other threads do
// the work; its own CPU time would make the byte rate look far too high.
BENCHMARK(BM_QuicStorage)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcStorage)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
