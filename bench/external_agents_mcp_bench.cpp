// `/mcp` `tools/list` under load beside `/health` in the same run, with wrk
// (a Lua script posts the request): requests per second and p99 latency. The
// token file is read for every `/mcp` request, so this is its cost.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/external_tools.h"
#include "platform/async/runtime.h"
#include "src/core/server/connection_token.h"
#include "src/core/server/connections.h"
#include "src/core/server/http_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace server = app_lib::core::server;

struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool ok = false;
};

double wrk_value_ms(const std::string& value) {
  double v = std::stod(value);
  if (value.ends_with("us")) return v / 1000.0;
  if (value.ends_with("ms")) return v;
  if (value.ends_with("s")) return v * 1000.0;
  return v;
}

// wrk's report: "Requests/sec:" and the 99% row of --latency.
WrkFigures run_wrk_script(const std::string& url, const std::string& script) {
  std::string command =
      fmt::format("wrk -t2 -c16 -d3s --latency {} {} 2>&1", script.empty() ? "" : "-s " + script, url);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  WrkFigures figures;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (auto at = text.find("Requests/sec:"); at != std::string::npos) {
      figures.requests_per_second = std::stod(text.substr(at + 13));
      figures.ok = true;
    }
    if (auto at = text.find("99%"); at != std::string::npos) {
      std::string value = text.substr(at + 3);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\n") + 1);
      figures.p99_ms = wrk_value_ms(value);
    }
    if (text.find("Non-2xx") != std::string::npos) figures.ok = false;
  }
  ::pclose(pipe);
  return figures;
}

void BM_McpToolsListUnderWrk(benchmark::State& state) {
  if (!bench_tools::on_path("wrk")) {
    state.SkipWithError("wrk is not installed (scripts/bootstrap)");
    return;
  }
  test_support::TempDir dir;
  const std::string token = server::connection_token::mint();
  if (!server::connection_token::write_private(server::connection_token::token_path(dir.path()), token)) {
    state.SkipWithError("token file");
    return;
  }
  auto rt = platform::async::Runtime::create({.name = "mcp-bench", .worker_threads = 2}).value();
  auto ctx = server::http_server::minimal_context();
  ctx.connection_token_path = server::connection_token::token_path(dir.path());
  ctx.threads_folder = dir / "threads";
  ctx.connection_registry = std::make_shared<server::connections::ConnectionRegistry>(
      dir / "registry.json", server::connections::RegistryState{});
  auto bound = server::http_server::bind_addr(rt.handle().executor(), "127.0.0.1:0");
  auto local = server::http_server::LocalServer::serve(std::move(*bound), std::move(ctx));
  const std::string base = "http://127.0.0.1:" + std::to_string(local->port());
  const std::string script = (dir / "tools_list.lua").string();
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}'\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n";
  for (auto _ : state) {
    WrkFigures mcp = run_wrk_script(base + "/mcp", script);
    WrkFigures health = run_wrk_script(base + "/health", "");
    if (!mcp.ok || !health.ok) {
      state.SkipWithError("wrk failed or saw errors");
      break;
    }
    state.counters["mcp_rps"] = mcp.requests_per_second;
    state.counters["mcp_p99_ms"] = mcp.p99_ms;
    state.counters["health_rps"] = health.requests_per_second;
    state.counters["health_p99_ms"] = health.p99_ms;
  }
  local->shutdown();
}
BENCHMARK(BM_McpToolsListUnderWrk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
