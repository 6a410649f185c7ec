// A unary round trip through the transport's gRPC channel (the environment
// client: reconnect loop, back-off state, request logging) beside a bare
// grpc++ generic stub call on the same channel kind and the same fake server
// in the same run, with 1 and 64 callers. Each run reports the first caller's
// p50 and p99 latency in microseconds beside the usual calls per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <grpcpp/create_channel.h>

#include "bench/bench_support.h"
#include "tests/fakes/fake_revision_grpc.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/grpc/environment_client.h"

namespace {

namespace rpc = vorn_proto::rpc;
using RemoteClock = std::chrono::steady_clock;

struct RemoteSetup {
  RemoteSetup() {
    vorn::environment::v1::EnvironmentGetResponse answer;
    answer.mutable_environment()->mutable_endpoint()->set_storage_url("vorn://storage.test:4000");
    server.answer(std::string(rpc::environment::EnvironmentGet::path), {.messages = {answer.SerializeAsString()}});
    auto made = bench_support::run_on_core(vorn_transport::grpc::environment({}, "vorn://" + server.address()));
    if (!made) std::abort();  // the fake answers; a failure here is a broken bench
    environment = std::move(*made);
    bare = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  }
  quorrel_fakes::FakeRevisionGrpc server;
  std::shared_ptr<vorn_transport::traits::Environment> environment;
  std::shared_ptr<grpc::Channel> bare;
};

RemoteSetup& remote_setup() {
  static RemoteSetup* s = new RemoteSetup();
  return *s;
}

template <class Call>
void measure_remote(benchmark::State& state, Call call) {
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = RemoteClock::now();
    if (!call()) state.SkipWithError("call failed");
    mine.push_back(std::chrono::duration<double, std::micro>(RemoteClock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  // The latency one caller sees while the others call too.
  if (state.thread_index() == 0 && !mine.empty()) {
    std::sort(mine.begin(), mine.end());
    state.counters["p50_us"] = mine[mine.size() / 2];
    state.counters["p99_us"] = mine[std::min(mine.size() - 1, mine.size() * 99 / 100)];
  }
}

void BM_UnaryRoundTrip_Transport(benchmark::State& state) {
  auto environment = remote_setup().environment;
  measure_remote(state, [&] { return bench_support::run_on_core(environment->get()).has_value(); });
}

void BM_UnaryRoundTrip_BareStub(benchmark::State& state) {
  auto channel = remote_setup().bare;
  measure_remote(state, [&] {
    grpc::ClientContext context;
    rpc::BlockingCall<rpc::environment::EnvironmentGet> call(channel, context);
    return call.unary(rpc::environment::EnvironmentGet::Request()).has_value();
  });
}

BENCHMARK(BM_UnaryRoundTrip_Transport)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_UnaryRoundTrip_BareStub)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
