// The relay's HTTP leg against going to the model service directly, with the
// same client and the same fake service: the latency the relay adds to small
// requests (p50 and p99 over 2,000), the throughput of a 64 MiB event
// stream through it, and the resident memory a 100 MiB upload adds.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/runtime.h"
#include "src/core/http/http_client.h"
#include "src/core/server/http_server.h"
#include "tests/fakes/fake_model_service.h"

namespace {

namespace asio = boost::asio;
using app_lib::core::http::Client;
using app_lib::core::http::Request;
using app_lib::core::http::Result;
using HttpRelayClock = std::chrono::steady_clock;
namespace server = app_lib::core::server;

struct HttpRelaySetup {
  fakes::FakeModelService service;
  platform::async::Runtime rt = platform::async::Runtime::create({.name = "relay-bench", .worker_threads = 2}).value();
  std::shared_ptr<server::http_server::LocalServer> relay;
  std::shared_ptr<Client> client;

  HttpRelaySetup() {
    ::setenv("QUORREL_API_BASE_URL", service.base_url().c_str(), 1);
    auto bound = server::http_server::bind_addr(rt.handle().executor(), "127.0.0.1:0");
    relay = server::http_server::LocalServer::serve(std::move(*bound), server::http_server::minimal_context());
    client = Client::create(rt.handle().executor());
  }
  ~HttpRelaySetup() {
    client->shutdown();
    relay->shutdown();
  }
  std::string relay_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(relay->port()) + std::string(path);
  }
  Result send(Request req) { return client->async_send(std::move(req), asio::use_future).get(); }
};

Request small(std::string url) {
  Request req{.method = "POST", .url = std::move(url), .body = R"({"model":"m","input":[]})"};
  req.headers.push_back({"x-api-key", "bench-token"});
  req.headers.push_back({"content-type", "application/json"});
  return req;
}

double latency_percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_RelayAddedLatency(benchmark::State& state) {
  HttpRelaySetup s;
  s.service.script("/v1/responses",
                   {{.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"ok":1})"}});
  constexpr int kRequests = 2000;
  for (auto _ : state) {
    std::vector<double> relayed, direct;
    for (int i = 0; i < kRequests; ++i) {
      auto t0 = HttpRelayClock::now();
      auto a = s.send(small(s.service.base_url() + "/v1/responses"));
      auto t1 = HttpRelayClock::now();
      auto b = s.send(small(s.relay_url("/v1/responses")));
      auto t2 = HttpRelayClock::now();
      if (!a || !b || a->status != 200 || b->status != 200) {
        state.SkipWithError("request failed");
        return;
      }
      direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      relayed.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    state.counters["direct_p50_us"] = latency_percentile(direct, 0.5);
    state.counters["direct_p99_us"] = latency_percentile(direct, 0.99);
    state.counters["relay_p50_us"] = latency_percentile(relayed, 0.5);
    state.counters["relay_p99_us"] = latency_percentile(relayed, 0.99);
    state.counters["added_p50_us"] = latency_percentile(relayed, 0.5) - latency_percentile(direct, 0.5);
    state.counters["added_p99_us"] = latency_percentile(relayed, 0.99) - latency_percentile(direct, 0.99);
  }
}
BENCHMARK(BM_RelayAddedLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_RelayStreamThroughput(benchmark::State& state) {
  HttpRelaySetup s;
  fakes::ModelReply stream{.status = 200, .headers = {{"content-type", "text/event-stream"}}};
  std::string frame = "event: response.output_text.delta\ndata: " + std::string(65536 - 52, 'x') + "\n\n";
  for (int i = 0; i < 1024; ++i) stream.pieces.push_back({frame, std::nullopt});
  s.service.script("/v1/responses", {stream});
  for (auto _ : state) {
    for (bool through_relay : {false, true}) {
      std::size_t received = 0;
      Request req = small(through_relay ? s.relay_url("/v1/responses") : s.service.base_url() + "/v1/responses");
      req.on_body = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
      };
      auto t0 = HttpRelayClock::now();
      auto r = s.send(std::move(req));
      double secs = std::chrono::duration<double>(HttpRelayClock::now() - t0).count();
      if (!r || r->status != 200) {
        state.SkipWithError("stream failed");
        return;
      }
      state.counters[through_relay ? "relay_MiB_per_s" : "direct_MiB_per_s"] =
          static_cast<double>(received) / (1024.0 * 1024.0) / secs;
    }
  }
}
BENCHMARK(BM_RelayStreamThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Resets the resident-memory high-water mark so each upload reports its own peak.
void reset_relay_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double rss_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// The same 100 MiB body (one shared buffer) sent directly and through the
// relay; the service and the client are in this process for both, so the
// difference of the two peaks is what the relay holds.
void BM_RelayUploadPeakMemory(benchmark::State& state) {
  HttpRelaySetup s;
  s.service.script("/v1/responses",
                   {{.status = 200, .headers = {{"content-type", "application/json"}}, .body = R"({"ok":1})"}});
  // state.range(0) input items share the 100 MiB: one huge item, or many
  // of about a mebibyte (the shape of a chat with pasted images).
  const std::size_t items = static_cast<std::size_t>(state.range(0));
  const std::size_t each = 100u * 1024 * 1024 / items - 64;
  std::string text = R"({"model":"m","input":[)";
  for (std::size_t i = 0; i < items; ++i) {
    if (i > 0) text += ',';
    text += R"({"type":"message","content":")" + std::string(each, 'x') + R"("})";
  }
  text += "]}";
  auto body = std::make_shared<const std::string>(std::move(text));
  for (auto _ : state) {
    double growth[2] = {0, 0};
    for (bool through_relay : {false, true}) {
      Request req = small(through_relay ? s.relay_url("/v1/responses") : s.service.base_url() + "/v1/responses");
      req.body.clear();
      req.shared_body = body;
      reset_relay_peak_rss();
      const double before = rss_mib("VmRSS:");
      auto r = s.send(std::move(req));
      if (!r || r->status != 200) {
        state.SkipWithError("upload failed");
        return;
      }
      growth[through_relay ? 1 : 0] = rss_mib("VmHWM:") - before;
    }
    state.counters["body_MiB"] = static_cast<double>(body->size()) / (1024.0 * 1024.0);
    state.counters["direct_peak_growth_MiB"] = growth[0];
    state.counters["relay_peak_growth_MiB"] = growth[1];
    state.counters["relay_extra_MiB"] = growth[1] - growth[0];
  }
}
BENCHMARK(BM_RelayUploadPeakMemory)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
