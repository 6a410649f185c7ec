// What the loopback route `/v1/media/image` adds to a picture's round trip:
// the same small request posted straight to the fake media service, and
// through the route (request checks, session token, the service call, the
// answer's checks, normalisation, the atomic save and the hash), one run each.
// p50 and p99 of the per-request times are reported as counters, in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "platform/http/http_client.h"
#include "platform/keychain/memory.h"
#include "src/core/runtime.h"
#include "src/core/server/media_image_request.h"
#include "src/core/server/media_route_files.h"
#include "src/secret_store.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_media_service.h"

namespace {

namespace fs = std::filesystem;
namespace image = app_lib::core::server::media_image_route;
namespace media_route = app_lib::core::server::media_route;
namespace secret_store = app_lib::secret_store;
using nlohmann::json;

// Sends the same prompt 200 times in sequence, once with a plain HTTP client and once by calling
// the route's handler, and collects one wall-clock time per request. Both benchmarks use one
// lazily built fixture whose fake service returns the same canned picture, so the gap between
// their percentiles is the route's own work. The library's own time per iteration covers all 200
// requests; the counters hold the per-request figures.
constexpr int kRequests = 200;

// scratch comes first because the folder paths are built from it; being destroyed last, it also
// outlives the store whose vault lies inside it. The constructor points the API base URL at the
// fake before either benchmark sends anything.
struct ImageSetup {
  bench_support::ScratchDir scratch{"quorrel-media-image-bench"};
  fakes::FakeMediaService media;
  std::shared_ptr<secret_store::SecretStore> store;
  fs::path root = scratch.path() / "sdk-workspaces";  // the agents' workspaces
  fs::path out = root / "chat";
  std::string reply;

  ImageSetup() {
    fs::create_directories(out);
    ::setenv("QUORREL_API_BASE_URL", (media.base_url() + "/").c_str(), 1);
    // Backed by an in-memory keychain, so no system keychain is involved. The session token put
    // into it has the same value as the bearer token the direct benchmark sends.
    store =
        secret_store::SecretStore::open(scratch.path() / "vault", std::make_shared<platform::keychain::MemoryBackend>())
            .value();
    (void)store->set("session_token", secret_store::to_bytes("jwt"));
    reply =
        json{{"image_base64", media_route::base64(fakes::FakeBlenderExtension::tiny_png())}, {"mime_type", "image/png"}}
            .dump();
    media.set_image_reply({200, reply, std::nullopt});
  }
};

ImageSetup& image_setup() {
  static ImageSetup s;
  return s;
}

// Takes its own copy to sort. The early return keeps ms.size() - 1 from wrapping on an empty list.
// With 200 samples p50 is element 100 and p99 element 198, the second slowest.
void report_latency(benchmark::State& st, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  st.counters["p50_ms"] = ms[ms.size() / 2];
  st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_MediaImageStraightToTheService(benchmark::State& st) {
  auto& s = image_setup();
  auto client = platform::http::Client::create(app_lib::async_runtime().executor());
  const std::string body = json{{"prompt", "a cat"}}.dump();
  std::vector<double> ms;
  for (auto _ : st) {
    for (int i = 0; i < kRequests; ++i) {
      platform::http::Request req;
      req.method = "POST";
      req.url = s.media.base_url() + "/v1/media/image";
      req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer jwt"}};
      req.body = body;
      // The clock starts once the request is built, so only sending and waiting are timed. The
      // blocking get() keeps one request in flight at a time.
      const auto t0 = std::chrono::steady_clock::now();
      auto answer =
          client->async_send(std::move(req), platform::http::BodyLimit::kept(64 << 20), boost::asio::use_future).get();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // Tested after the time is taken, so the check is not measured; a failure returns before any
      // percentile is reported.
      if (!answer || answer->status != 200) return st.SkipWithError("the fake did not answer");
    }
  }
  report_latency(st, std::move(ms));
}
BENCHMARK(BM_MediaImageStraightToTheService)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_MediaImageThroughTheRoute(benchmark::State& st) {
  auto& s = image_setup();
  // output_dir lies under s.root, the workspace root handed to the handler below.
  const std::string body = json{{"prompt", "a cat"}, {"output_dir", s.out.string()}}.dump();
  std::vector<double> ms;
  for (auto _ : st) {
    for (int i = 0; i < kRequests; ++i) {
      app_lib::core::server::http::Request r;
      r.method = "POST";
      r.target = "/v1/media/image";
      r.headers.add("origin", "app://localhost");
      r.body = app_lib::core::server::http::memory_body(body);
      const auto t0 = std::chrono::steady_clock::now();
      // The handler is called directly, so the figure holds no inbound socket or HTTP parsing,
      // just the route's work and its onward call.
      auto answer = app_lib::async_runtime().block_on(image::handle(r, s.root, s.store));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!answer || answer->status != 200) {
        // The skip message is fixed text, so the status and body are printed first; status 0 means
        // there was no answer at all.
        std::fprintf(stderr, "%u %s\n", answer ? answer->status : 0u, answer ? answer->body.c_str() : "");
        return st.SkipWithError("the route did not save the picture");
      }
    }
  }
  report_latency(st, std::move(ms));
}
BENCHMARK(BM_MediaImageThroughTheRoute)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
