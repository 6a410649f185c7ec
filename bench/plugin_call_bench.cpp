// A plugin tool call through `/v1/plugins/<id>` (manifest read, stored secret,
// peer check, the command over the kept bridge connection, redaction) beside a
// direct `/v1/blender` command to the same stand-in extension: what the plugin
// route adds per call. Both commands reuse the kept bridge connection; the
// direct command's managed guard opens two short connections of its own, and
// the "connections" counter shows how many the extension accepted in all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "src/core/server/blender_route.h"
#include "src/core/server/plugins_route.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace server = app_lib::core::server;
using nlohmann::json;

// Drives two route handlers directly, without an HTTP server, each on its own io_context that is
// run to completion once per request. Both reach one process-wide fake extension, while each
// benchmark run creates its own shared connection before the loop so that iterations can reuse it.
// The connections counter is the fake's running total, so it also includes earlier benchmarks and
// the library's trial runs.
constexpr const char* kOrigin = "app://localhost";

// Allocated once and never deleted, so the fake stays up until the process ends, whatever order
// other statics are destroyed in.
fakes::FakeBlenderExtension& extension() {
  static auto* fake = new fakes::FakeBlenderExtension();
  return *fake;
}

server::http::Request post(std::string target, std::string body) {
  server::http::Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers.add("Origin", kOrigin);
  r.body = server::http::memory_body(std::move(body));
  return r;
}

// Runs one handler to its end on the calling thread and returns the status; an exception thrown in
// the handler comes out of get().
template <class Handler>
unsigned run(asio::io_context& io, Handler handler) {
  auto fut = asio::co_spawn(io, std::move(handler), asio::use_future);
  // A run() that finishes its work leaves the context stopped. Without restart() the next run()
  // would return at once and get() would wait for ever.
  io.restart();
  io.run();
  return fut.get().status;
}

// Each call makes a separate shared connection, so the two benchmarks do not share one. The port
// is the one the fake listens on.
app_lib::core::blender::types::SharedBlenderConnection connection() {
  app_lib::core::blender::types::BlenderConfig c;
  c.port = extension().port();
  c.read_timeout_secs = 5;
  return app_lib::core::blender::types::make_shared_connection(c);
}

void BM_DirectBlenderCommand(benchmark::State& state) {
  asio::io_context io;
  auto shared = connection();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto buffer = std::make_shared<server::http_server::RecipeBufferState>();
  for (auto _ : state) {
    auto req = post("/v1/blender", R"({"type":"get_scene_info","params":{}})");
    // Captures by reference, which holds because run() does not return before the coroutine has
    // finished with req.
    auto handler = [&]() -> asio::awaitable<server::http::Response> {
      co_return co_await server::blender_route::handle(req, shared, flag, buffer);
    };
    if (run(io, handler) != 200) state.SkipWithError("blender command failed");
  }
  state.counters["connections"] = static_cast<double>(extension().connections());
}
BENCHMARK(BM_DirectBlenderCommand)->Unit(benchmark::kMicrosecond);

void BM_PluginCallWithSecret(benchmark::State& state) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "plugins";
  fs::create_directories(root / "keyed");
  // The temporary stream is destroyed at the end of the statement, so the manifest is flushed and
  // closed before the first call reads it.
  std::ofstream(root / "keyed" / "plugin.json") << json{
      {"id", "keyed"},
      {"name", "keyed"},
      {"description", "d"},
      {"handler", "handler.py"},
      {"secret", {{"name", "API_KEY"}}}}.dump();
  std::ofstream(root / "keyed" / "handler.py") << "def run(): pass\n";
  // Answers any name with a fixed secret, so no real secret store lookup is timed. The outer layer
  // stands for a failed read, the inner optional for a secret that is not there.
  auto reader = std::make_shared<const server::http_server::PluginSecretReader>(
      [](std::string_view) -> std::expected<std::optional<std::string>, std::monostate> {
        return std::optional<std::string>("sk-bench");
      });
  server::plugins_route::RouteContext context;
  context.blender = connection();
  context.scene_touched = std::make_shared<std::atomic<bool>>(false);
  context.credentials = {root, reader, nullptr};
  asio::io_context io;
  for (auto _ : state) {
    auto req = post("/v1/plugins/keyed", R"({"tool":"run","params":{"n":2}})");
    auto handler = [&]() -> asio::awaitable<server::http::Response> {
      co_return co_await server::plugins_route::handle_with_connection(req, context);
    };
    if (run(io, handler) != 200) state.SkipWithError("plugin call failed");
  }
  state.counters["connections"] = static_cast<double>(extension().connections());
}
BENCHMARK(BM_PluginCallWithSecret)->Unit(benchmark::kMicrosecond);

}  // namespace
