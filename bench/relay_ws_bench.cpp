// The relay's WebSocket leg against a WebSocket straight to the model
// service, with the same client (Beast) and the same fake service: the small
// frame round trip (p50 and p99 over 2,000), 64 MiB of frames coming down,
// and the MB/s of one 64 MiB frame going up (the watched upload path).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async/runtime.h"
#include "src/core/server/http_server.h"
#include "tests/fakes/fake_model_service.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using WsRelayClock = std::chrono::steady_clock;
namespace server = app_lib::core::server;

// Owns both ends of the relayed leg: the fake service and the relay that forwards to it. Members
// are destroyed in reverse order, so the relay goes first, then the runtime it runs on, then the
// service it talks to.
struct WsRelaySetup {
  fakes::FakeModelService service;
  platform::async::Runtime rt =
      platform::async::Runtime::create({.name = "relay-ws-bench", .worker_threads = 2}).value();
  std::shared_ptr<server::http_server::LocalServer> relay;

  // The service's address goes into the environment before the relay is created, so it is in place
  // whenever the relay reads it.
  WsRelaySetup() {
    ::setenv("QUORREL_API_BASE_URL", service.base_url().c_str(), 1);
    // Port 0 lets the system pick a free port; the benchmarks ask the relay for the chosen one
    // through port().
    auto bound = server::http_server::bind_addr(rt.handle().executor(), "127.0.0.1:0");
    relay = server::http_server::LocalServer::serve(std::move(*bound), server::http_server::minimal_context());
  }
  ~WsRelaySetup() { relay->shutdown(); }
  std::uint16_t service_port() const {
    return static_cast<std::uint16_t>(std::stoi(service.base_url().substr(service.base_url().rfind(':') + 1)));
  }
};

// A Beast client on its own context: the agent.
struct Agent {
  // Declared before ws, which is built on it. The context is never run, as every call on the
  // stream is a blocking one.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit Agent(std::uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged and so distort the round trips.
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(256ull * 1024 * 1024);
    // Must be set before the handshake, since the decorator is applied while the upgrade request
    // is built. The direct and relayed connections send the same header.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("authorization", "Bearer bench-token"); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/responses");
  }
  ~Agent() {
    // The overload with an error code keeps a failed close from throwing out of the destructor.
    boost::system::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
};

// Sorts its own copy, so the caller can pass the same samples twice. The index is rounded down:
// with 2,000 samples, 0.5 gives 999.5 and picks v[999], and 0.99 gives 1979.01 and picks v[1979].
// v must not be empty.
double round_trip_percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

constexpr int kRoundTrips = 2000;

void BM_WsRelayRoundTrip(benchmark::State& state) {
  WsRelaySetup s;
  fakes::WsReply echo;
  // One answer of a single text frame for each ping, because the loop below reads exactly once
  // after every write.
  echo.answers.assign(kRoundTrips, {fakes::WsOut{.kind = fakes::WsOut::Kind::text,
                                                 .payload = R"({"type":"response.output_text.delta"})"}});
  s.service.script_ws("/v1/responses", {echo});
  for (auto _ : state) {
    for (bool through_relay : {false, true}) {
      Agent agent(through_relay ? s.relay->port() : s.service_port());
      agent.ws.text(true);
      std::vector<double> took;
      beast::flat_buffer buffer;
      for (int i = 0; i < kRoundTrips; ++i) {
        auto t0 = WsRelayClock::now();
        // The temporary string lives until the end of this statement and the write blocks, so the
        // buffer stays valid throughout.
        agent.ws.write(asio::buffer(std::string(R"({"type":"ping"})")));
        agent.ws.read(buffer);
        took.push_back(std::chrono::duration<double, std::micro>(WsRelayClock::now() - t0).count());
        // read appends to the buffer, so it is emptied before the next message.
        buffer.consume(buffer.size());
      }
      state.counters[through_relay ? "relay_p50_us" : "direct_p50_us"] = round_trip_percentile(took, 0.5);
      state.counters[through_relay ? "relay_p99_us" : "direct_p99_us"] = round_trip_percentile(took, 0.99);
    }
  }
}
// The time reported for the benchmark covers both legs and their handshakes; the counters hold the
// separate results.
BENCHMARK(BM_WsRelayRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WsRelayDownstream(benchmark::State& state) {
  WsRelaySetup s;
  constexpr std::size_t kFrame = 65536;
  constexpr std::size_t kFrames = 1024;  // 64 MiB
  fakes::WsReply stream;
  // A single answer made of all 1,024 frames, set off by the one "go" message.
  stream.answers.push_back(std::vector<fakes::WsOut>(
      kFrames, fakes::WsOut{.kind = fakes::WsOut::Kind::binary, .payload = std::string(kFrame, 'd')}));
  s.service.script_ws("/v1/responses", {stream});
  for (auto _ : state) {
    for (bool through_relay : {false, true}) {
      Agent agent(through_relay ? s.relay->port() : s.service_port());
      agent.ws.text(true);
      beast::flat_buffer buffer;
      auto t0 = WsRelayClock::now();
      agent.ws.write(asio::buffer(std::string("go")));
      std::size_t received = 0;
      // Counts bytes rather than messages and stops at 65,536 * 1,024 = 67,108,864. Without the
      // consume below, earlier frames would be counted again on each pass.
      while (received < kFrame * kFrames) {
        agent.ws.read(buffer);
        received += buffer.size();
        buffer.consume(buffer.size());
      }
      double secs = std::chrono::duration<double>(WsRelayClock::now() - t0).count();
      state.counters[through_relay ? "relay_MiB_per_s" : "direct_MiB_per_s"] =
          static_cast<double>(received) / (1024.0 * 1024.0) / secs;
    }
  }
}
BENCHMARK(BM_WsRelayDownstream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WsRelayHeavyUpload(benchmark::State& state) {
  WsRelaySetup s;
  fakes::WsReply taken;
  taken.answers.push_back({fakes::WsOut{.kind = fakes::WsOut::Kind::text, .payload = "taken"}});
  s.service.script_ws("/v1/responses", {taken});
  const std::string frame(64u * 1024 * 1024, 'u');
  for (auto _ : state) {
    for (bool through_relay : {false, true}) {
      Agent agent(through_relay ? s.relay->port() : s.service_port());
      agent.ws.binary(true);
      beast::flat_buffer buffer;
      auto t0 = WsRelayClock::now();
      agent.ws.write(asio::buffer(frame));
      agent.ws.read(buffer);  // the service's answer once the whole frame arrived
      double secs = std::chrono::duration<double>(WsRelayClock::now() - t0).count();
      // Decimal megabytes, unlike the MiB of the downstream run: 64 MiB in 0.1 s shows as about
      // 671 here and as 640 there.
      state.counters[through_relay ? "relay_MB_per_s" : "direct_MB_per_s"] =
          static_cast<double>(frame.size()) / 1e6 / secs;
    }
  }
}
BENCHMARK(BM_WsRelayHeavyUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
