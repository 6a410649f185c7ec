// The relay's HTTP leg against going to the model service directly, with the
// same client and the same fake service: the latency the relay adds to small
// requests (p50 and p99 over 2,000), the throughput of a 64 MiB event
// stream through it beside nginx proxying the same stream (proxy_buffering
// off), and the rate and resident memory of a 100 MiB upload.
//
//   quorrel_bench --benchmark_filter='BM_Relay(StreamThroughput|UploadPeakMemory)'
//   RELAY_BENCH_ROUNDS=5   each figure is the median of this many rounds (default 5),
//                          the legs of a round taken one after the other, so
//                          that load coming and going on a shared machine
//                          falls on all of them alike
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_support.h"

#include "platform/async/runtime.h"
#include "src/core/http/http_client.h"
#include "src/core/server/http_server.h"
#include "tests/fakes/fake_model_service.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using app_lib::core::http::BodyLimit;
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
  Result send(Request req, app_lib::core::http::BodyReader body = BodyLimit::kept(64 << 20)) {
    return client->async_send(std::move(req), std::move(body), asio::use_future).get();
  }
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

int relay_bench_rounds() {
  const char* v = std::getenv("RELAY_BENCH_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

double median_of(std::vector<double> v) { return v.empty() ? 0 : latency_percentile(std::move(v), 0.5); }

bool relay_bench_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// nginx in the foreground with one worker, proxying everything to `upstream`
// ("127.0.0.1:port") as a reverse proxy in front of a streaming service is
// set up: no response buffering, no request buffering, HTTP/1.1 upstream.
class NginxProxy {
 public:
  explicit NginxProxy(const std::string& upstream) : dir_("relay-bench-nginx") {
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      port_ = a.local_endpoint().port();
    }
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "nginx.conf") << fmt::format(
        "worker_processes 1;\n"
        "daemon off;\n"
        "pid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {0}/body;\n"
        "  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n"
        "  scgi_temp_path {0}/scgi;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{1};\n"
        "    client_max_body_size 0;\n"
        "    location / {{\n"
        "      proxy_pass http://{2};\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Connection \"\";\n"
        "      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n"
        "    }}\n"
        "  }}\n"
        "}}\n",
        d, port_, upstream);
    const std::string conf = (dir_.path() / "nginx.conf").string();
    const char* binary = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    std::vector<std::string> args = {binary, "-p", d, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 200 && pid_ != 0 && !relay_bench_accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~NginxProxy() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;
  bool ready() const { return pid_ != 0 && relay_bench_accepts(port_); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  bench_support::ScratchDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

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
  const std::string service_base = s.service.base_url();
  NginxProxy nginx(service_base.substr(service_base.find("://") + 3));
  if (!nginx.ready()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  enum Leg { direct, relayed, proxied };
  const std::string urls[] = {service_base + "/v1/responses", s.relay_url("/v1/responses"), nginx.url("/v1/responses")};
  for (auto _ : state) {
    std::vector<double> rates[3];
    for (int round = 0; round < relay_bench_rounds(); ++round) {
      for (Leg leg : {direct, relayed, proxied}) {
        std::size_t received = 0;
        Request req = small(urls[leg]);
        app_lib::core::http::BodyConsumer count{BodyLimit::passed_through(), [&](std::string_view chunk) {
                                                  received += chunk.size();
                                                  return true;
                                                }};
        auto t0 = HttpRelayClock::now();
        auto r = s.send(std::move(req), std::move(count));
        double secs = std::chrono::duration<double>(HttpRelayClock::now() - t0).count();
        if (!r || r->status != 200 || received != frame.size() * 1024) {
          state.SkipWithError("stream failed");
          return;
        }
        rates[leg].push_back(static_cast<double>(received) / (1024.0 * 1024.0) / secs);
      }
    }
    const double d = median_of(rates[direct]), r = median_of(rates[relayed]), n = median_of(rates[proxied]);
    state.counters["direct_MiB_per_s"] = d;
    state.counters["relay_MiB_per_s"] = r;
    state.counters["nginx_MiB_per_s"] = n;
    state.counters["relay_over_direct"] = d > 0 ? r / d : 0;
    state.counters["relay_over_nginx"] = n > 0 ? r / n : 0;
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
  const double body_mib = static_cast<double>(body->size()) / (1024.0 * 1024.0);
  for (auto _ : state) {
    std::vector<double> growth[2], rate[2];
    for (int round = 0; round < relay_bench_rounds(); ++round) {
      for (bool through_relay : {false, true}) {
        Request req = small(through_relay ? s.relay_url("/v1/responses") : s.service.base_url() + "/v1/responses");
        req.body.clear();
        req.shared_body = body;
        // The fake keeps every request it saw; the earlier uploads' copies go first.
        s.service.forget_requests();
        reset_relay_peak_rss();
        const double before = rss_mib("VmRSS:");
        auto t0 = HttpRelayClock::now();
        auto r = s.send(std::move(req));
        double secs = std::chrono::duration<double>(HttpRelayClock::now() - t0).count();
        if (!r || r->status != 200) {
          state.SkipWithError("upload failed");
          return;
        }
        growth[through_relay ? 1 : 0].push_back(rss_mib("VmHWM:") - before);
        rate[through_relay ? 1 : 0].push_back(body_mib / secs);
      }
    }
    const double dg = median_of(growth[0]), rg = median_of(growth[1]);
    const double dr = median_of(rate[0]), rr = median_of(rate[1]);
    state.counters["body_MiB"] = body_mib;
    state.counters["direct_peak_growth_MiB"] = dg;
    state.counters["relay_peak_growth_MiB"] = rg;
    state.counters["relay_extra_MiB"] = rg - dg;
    state.counters["direct_MiB_per_s"] = dr;
    state.counters["relay_MiB_per_s"] = rr;
    state.counters["relay_over_direct"] = dr > 0 ? rr / dr : 0;
  }
}
BENCHMARK(BM_RelayUploadPeakMemory)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
