// Streamed fragment puts and gets through the gRPC storage client on the
// fake revision server over loopback: 64 KiB and 256 KiB fragments, one
// storage session or a pool of four, a batch of requests in flight at once
// (256, and 10,000 for the peak-memory run). Beside it in the same run, a
// bare grpc++ bidirectional stream sends the same put messages on the same
// fake and reads its answers. Reported: bytes per second and the process's
// peak resident memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>

#include "bench/bench_support.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "vorn-base/src/runtime.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-proto/src/storage.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/storage_client.h"
#include "vorn-transport/src/session/storage_session.h"

namespace {

namespace rpc = vorn_proto::rpc;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Fragment;
using vorn_base::types::Partition;

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is a high-water mark of the
// whole process and does not fall between benchmarks, so a later run reports at least the peak of
// the runs before it.
double stream_peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Spreads i over the first eight hash bytes, lowest byte first, so different values of i give
// different addresses: 258 (0x102) puts 2 in byte 0 and 1 in byte 1.
Address stream_address_of(size_t i) {
  Address a;
  for (size_t b = 0; b < 8; ++b) a.hash.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  return a;
}

// A running fake server with a pool of clients connected to it. The constructor opens one
// connection per client, hands all storages to a single connector and takes one session from its
// pool; the requests of a benchmark all go through that session.
struct StreamFixture {
  explicit StreamFixture(size_t clients) {
    std::vector<std::shared_ptr<vorn_transport::session::SessionStorage>> storages;
    auto credentials = std::make_shared<vorn_transport::connection::SuppliedCredentials>("", "");
    for (size_t i = 0; i < clients; ++i) {
      auto connection =
          bench_support::run_on_core(vorn_transport::grpc::connect("vorn://" + server.address(), {}, i == 0));
      if (!connection) std::abort();  // the fake listens; a failure here is a broken bench
      storages.push_back(std::make_shared<vorn_transport::grpc::GRPCStorage>(
          *connection, vorn_transport::auth::AuthEndpoint::none(), "bench", credentials));
    }
    connector = std::make_shared<vorn_transport::session::StorageConnector>(std::move(storages));
    auto pool = bench_support::run_on_core(connector->pool(Partition{}, "bench"));
    if (!pool) std::abort();
    session = (*pool)->session();
  }
  // Declared first so that it is destroyed last: the session and the connector are released while
  // the server still exists.
  quorrel_fakes::FakeRevisionGrpc server;
  std::shared_ptr<vorn_transport::session::StorageConnector> connector;
  std::shared_ptr<vorn_storage::store_access::StorageSession> session;
};

// The parameters are taken by value because the coroutine runs on the runtime after the expression
// that made it has ended; its own shared_ptr keeps the session alive until the put is done.
boost::asio::awaitable<bool> stream_put_one(std::shared_ptr<vorn_storage::store_access::StorageSession> session,
                                            Address address, Bytes payload) {
  // Read before the next statement moves the payload away.
  const auto size = static_cast<uint32_t>(payload.size());
  auto op = session->put(std::move(payload), address, Fragment{.flags = 0, .size_payload = size, .size_content = size});
  auto done = co_await std::move(op);
  co_return done.has_value();
}

// Tells only whether the get returned a value; the bytes are not compared with what was put.
boost::asio::awaitable<bool> stream_get_one(std::shared_ptr<vorn_storage::store_access::StorageSession> session,
                                            Address address) {
  auto op = session->get(address, false);
  auto got = co_await std::move(op);
  co_return got.has_value();
}

// Every call of the batch at once; false when one failed.
template <class Make>
bool stream_batch(size_t count, Make make) {
  std::vector<platform::async::JoinHandle<bool>> handles;
  handles.reserve(count);
  // All calls are spawned before the first join, so they overlap, and the batch takes about as
  // long as its slowest call.
  for (size_t i = 0; i < count; ++i) handles.push_back(vorn_base::runtime::core_runtime().spawn(make(i)));
  bool ok = true;
  for (auto& handle : handles) {
    // Each handle is joined even after a failure, so no call of the batch is still using the
    // session when the caller goes on or tears the fixture down.
    auto joined = vorn_base::runtime::core_runtime().block_on(handle.join());
    // Each level is checked before the next is dereferenced; the innermost value is the bool the
    // coroutine returned.
    ok = ok && joined && *joined && **joined;
  }
  return ok;
}

// Args: fragment bytes, storage clients, requests in flight.
void BM_StoragePutGet_Transport(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t in_flight = static_cast<size_t>(state.range(2));
  StreamFixture fixture(static_cast<size_t>(state.range(1)));
  // Built once, outside the timed loop. The fragments of a run share this content, so only the
  // address tells them apart.
  const Bytes payload = Bytes::copy_from(std::vector<uint8_t>(size, 0x5a));
  size_t round = 0;
  for (auto _ : state) {
    // Gives each round its own address range. With 256 in flight, round 0 uses 0 to 255 and round
    // 1 uses 256 to 511, so a put does not meet an address from an earlier round.
    const size_t base = round++ * in_flight;
    auto session = fixture.session;
    // stream_batch returns only when the last put has been answered, so the gets below ask for
    // addresses that were already sent to the server.
    if (!stream_batch(in_flight,
                      [&](size_t i) { return stream_put_one(session, stream_address_of(base + i), payload); }))
      state.SkipWithError("put failed");
    if (!stream_batch(in_flight, [&](size_t i) { return stream_get_one(session, stream_address_of(base + i)); }))
      state.SkipWithError("get failed");
  }
  // The factor 2 counts each fragment once out and once back: 256 requests of 64 KiB make 32 MiB
  // per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in_flight * size * 2));
  state.counters["peak_rss_mb"] = stream_peak_rss_mb();
}

// The same put messages on one bare bidirectional call, one write and one
// read outstanding at a time, as grpc++ allows.
void BM_StoragePut_BareBidi(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Argument 1, the client count, is not read here; it keeps the argument positions the same as in
  // the transport benchmark.
  const size_t in_flight = static_cast<size_t>(state.range(2));
  quorrel_fakes::FakeRevisionGrpc server;
  auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const Bytes payload = Bytes::copy_from(std::vector<uint8_t>(size, 0x5a));
  size_t round = 0;
  for (auto _ : state) {
    // Queue and context are made anew for each iteration: a ClientContext serves one call only,
    // and a queue that was shut down takes no further work.
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    auto call = stub.PrepareCall(&context, std::string(rpc::storage::Put::path), &cq);
    void* tag = nullptr;
    bool ok = false;
    // The tags are plain numbers cast to pointers and are never dereferenced: 1 is the start, 2 a
    // write, 3 a read, 4 the finish.
    call->StartCall(reinterpret_cast<void*>(1));
    // Only the start is outstanding, so this waits for it before the first write and read are
    // issued.
    cq.Next(&tag, &ok);
    const size_t base = round++ * in_flight;
    size_t written = 0;
    size_t read = 0;
    grpc::ByteBuffer out = rpc::to_buffer(
        vorn_proto::storage::put_request(stream_address_of(base), Fragment{0, uint32_t(size), size}, payload));
    grpc::ByteBuffer in;
    call->Write(out, reinterpret_cast<void*>(2));
    call->Read(&in, reinterpret_cast<void*>(3));
    // Each completion drives its own direction: a finished write sends the next message, a
    // finished read asks for the next answer. For 256 messages the first write is issued above and
    // 255 here. The loop ends after the last answer, or at the first operation that reports not
    // ok.
    while (read < in_flight && cq.Next(&tag, &ok) && ok) {
      if (tag == reinterpret_cast<void*>(2) && ++written < in_flight) {
        out = rpc::to_buffer(vorn_proto::storage::put_request(stream_address_of(base + written),
                                                              Fragment{0, uint32_t(size), size}, payload));
        call->Write(out, reinterpret_cast<void*>(2));
      } else if (tag == reinterpret_cast<void*>(3) && ++read < in_flight) {
        call->Read(&in, reinterpret_cast<void*>(3));
      }
    }
    if (read < in_flight) state.SkipWithError("bare stream failed");
    // The client never signals the end of its writes, so the call is cancelled to let Finish
    // complete.
    context.TryCancel();
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(4));
    // A completion queue must be shut down and drained before it is destroyed. Draining also keeps
    // status alive until the finish has written to it.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  // Only puts are sent here, so there is no factor 2 as in the transport benchmark.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in_flight * size));
  state.counters["peak_rss_mb"] = stream_peak_rss_mb();
}

// Five runs: both sizes with one and with four clients at 256 in flight, then 64 KiB with four
// clients at 10,000 in flight, which is about 625 MiB of fragments per batch.
void storage_args(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64 << 10, 256 << 10}) {
    for (int64_t clients : {1, 4}) b->Args({size, clients, 256});
  }
  b->Args({64 << 10, 4, 10'000});
}

}  // namespace

// Wall time is what counts, since the benchmark thread mostly blocks while others do the work.
BENCHMARK(BM_StoragePutGet_Transport)->Apply(storage_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoragePut_BareBidi)
    ->Args({64 << 10, 1, 256})
    ->Args({256 << 10, 1, 256})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
