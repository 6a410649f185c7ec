// A Blender tool call of the user's own agent through `/mcp/blender` (JSON-RPC,
// session key, the in-process backend) beside a direct `/v1/blender` POST of
// the same command, both through the loopback server to the same stand-in
// extension: the round trip's p50 and p99 over 1,000 calls each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "src/core/blender/types.h"
#include "src/core/http/http_client.h"
#include "src/core/server/http_server.h"
#include "src/core/server/mcp_blender_route.h"
#include "tests/fakes/fake_blender_extension.h"

namespace {

namespace asio = boost::asio;
using app_lib::core::http::BodyLimit;
using app_lib::core::http::Client;
using app_lib::core::http::Request;
using CallClock = std::chrono::steady_clock;
using nlohmann::json;
namespace server = app_lib::core::server;

// Takes the samples by value because it sorts them. The rank is rounded down: with 1000 samples,
// 0.5 gives 499.5 and so index 499, and 0.99 gives 989.01 and so index 989. The vector must not be
// empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_McpBlenderBesideDirectPost(benchmark::State& state) {
  fakes::FakeBlenderExtension ext;
  // Server and client share these two workers. The benchmark thread cannot help them, as it is
  // blocked on a future during each call.
  auto rt = platform::async::Runtime::create({.name = "mcp-blender-bench", .worker_threads = 2}).value();
  auto ctx = server::http_server::minimal_context();
  app_lib::core::blender::types::BlenderConfig config;
  // The port is set before the shared connection is made from this config, and the connection goes
  // into the context before the server is started with it.
  config.port = ext.port();
  ctx.blender = app_lib::core::blender::types::make_shared_connection(config);
  // Port 0 lets the system pick a free one; relay->port() below tells which.
  auto bound = server::http_server::bind_addr(rt.handle().executor(), "127.0.0.1:0");
  auto relay = server::http_server::LocalServer::serve(std::move(*bound), ctx);
  auto client = Client::create(rt.handle().executor());
  const std::string base = "http://127.0.0.1:" + std::to_string(relay->port());
  // The key is minted for the same tool name that through_mcp calls.
  auto key = server::mcp_blender_route::sessions().mint_scoped(
      {json{{"name", "blender_scene_info"}, {"description", "scene"}, {"inputSchema", {{"type", "object"}}}}}, false);
  if (!key) {
    state.SkipWithError("no session key");
    return;
  }

  // Sends one request and blocks until its response is in, so there is never more than one call in
  // flight. The body limit is 1 MiB on both paths.
  auto direct = [&] {
    Request req{.method = "POST", .url = base + "/v1/blender", .body = R"({"type":"get_scene_info","params":{}})"};
    req.headers.push_back({"origin", "app://localhost"});
    req.headers.push_back({"content-type", "application/json"});
    return client->async_send(std::move(req), BodyLimit::kept(1 << 20), asio::use_future).get();
  };
  auto through_mcp = [&] {
    Request req{
        .method = "POST",
        .url = base + "/mcp/blender",
        .body =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"blender_scene_info","arguments":{}}})"};
    req.headers.push_back({"authorization", "Bearer " + *key});
    req.headers.push_back({"accept", "application/json, text/event-stream"});
    req.headers.push_back({"content-type", "application/json"});
    return client->async_send(std::move(req), BodyLimit::kept(1 << 20), asio::use_future).get();
  };
  constexpr int kCalls = 1000;
  for (auto _ : state) {
    std::vector<double> a, b;
    for (int i = 0; i < kCalls; ++i) {
      // The two paths take turns inside one loop, so a change in machine load falls on both alike.
      // t1 ends the direct call and starts the other.
      auto t0 = CallClock::now();
      auto d = direct();
      auto t1 = CallClock::now();
      auto m = through_mcp();
      auto t2 = CallClock::now();
      // MCP reports a failed tool call inside a normal result, so a 200 status is not enough and
      // the body is searched as well.
      if (!d || !m || d->status != 200 || m->status != 200 || m->body.find("\"isError\":true") != std::string::npos) {
        state.SkipWithError("call failed");
        break;
      }
      a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      b.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    // If the very first pair fails there are no samples, and percentile must not be called.
    // Leaving by break still reaches the cleanup after the loop.
    if (a.empty() || b.empty()) break;
    state.counters["direct_p50_us"] = percentile(a, 0.5);
    state.counters["direct_p99_us"] = percentile(a, 0.99);
    state.counters["mcp_p50_us"] = percentile(b, 0.5);
    state.counters["mcp_p99_us"] = percentile(b, 0.99);
  }
  // The key was minted in sessions(), apart from the client and the server, so it is revoked
  // separately.
  server::mcp_blender_route::sessions().revoke(*key);
  client->shutdown();
  relay->shutdown();
}
// One iteration is enough, since it already makes 1000 calls on each path and the percentiles come
// from those.
BENCHMARK(BM_McpBlenderBesideDirectPost)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
