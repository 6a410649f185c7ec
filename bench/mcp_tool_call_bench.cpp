// call_tool through the command layer (token registration, the services
// lock, the tool search, the bounded and cancellable call, the clean-up)
// beside the same echo call made on the MCP client session alone, both
// against one real server-everything over stdio (tests/fakes/mcp). One run
// each; the counters are the per-call p50 and p99 in microseconds. The
// command layer lists the server's tools before every call (the search is
// part of the command), so its figure includes one tools/list round trip;
// ClientListAndCall makes the same two requests on the client alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/mcp/stdio.h"
#include "src/core/mcp/commands.h"
#include "src/core/mcp/helpers.h"
#include "src/core/runtime.h"

#ifdef QUORREL_MCP_PEERS_DIR

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mcp = app_lib::core::mcp;
using nlohmann::json;
constexpr int kToolCalls = 400;

const fs::path kEverythingServer =
    fs::path(QUORREL_MCP_PEERS_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

struct Percentiles {
  double p50 = -1;
  double p99 = -1;
};

Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {.p50 = us[us.size() / 2], .p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

std::shared_ptr<app_lib::core::state::AppState> started_state() {
  auto state = std::make_shared<app_lib::core::state::AppState>(app_lib::core::state::AppState::create());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto node = platform::mcp::find_program("node", env);
  if (!node) return nullptr;
  mcp::helpers::StartContext ctx{.services = state->mcp_running_services, .pids = state->mcp_server_pids};
  ctx.initialize_limit = std::chrono::seconds(60);
  const json config = {{"command", node->string()}, {"args", {kEverythingServer.string(), "stdio"}}};
  auto started = app_lib::async_runtime().block_on(mcp::helpers::schedule_mcp_start_task(ctx, "everything", config));
  if (!started || !*started) return nullptr;
  return state;
}

boost::asio::awaitable<std::vector<double>> through_commands(std::shared_ptr<app_lib::core::state::AppState> state) {
  std::vector<double> us;
  for (int i = 0; i < kToolCalls + 20; ++i) {
    mcp::commands::CallToolRequest request{.tool_name = "echo",
                                           .server_name = std::nullopt,
                                           .arguments = json{{"message", "x"}},
                                           .cancellation_token = "bench"};
    const auto start = std::chrono::steady_clock::now();
    auto calling = mcp::commands::call_tool(state, std::move(request));
    auto r = co_await std::move(calling);
    if (!r) co_return std::vector<double>{};
    if (i >= 20)
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  co_return us;
}

// with_listing: the client also lists the tools first, as the command's search
// does, so the difference to the command layer is its own bookkeeping.
boost::asio::awaitable<std::vector<double>> client_alone(std::shared_ptr<platform::mcp::ClientSession> client,
                                                         bool with_listing) {
  std::vector<double> us;
  for (int i = 0; i < kToolCalls + 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (with_listing) {
      auto listing = client->list_all_tools();
      auto listed = co_await std::move(listing);
      if (!listed) co_return std::vector<double>{};
    }
    auto calling = client->call_tool("echo", json{{"message", "x"}});
    auto r = co_await std::move(calling);
    if (!r) co_return std::vector<double>{};
    if (i >= 20)
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  co_return us;
}

void report_percentiles(benchmark::State& state, const std::vector<double>& us) {
  if (us.empty()) return state.SkipWithError("the calls failed");
  auto p = percentiles(us);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

void BM_McpCallTool_Commands(benchmark::State& state) {
  if (!fs::exists(kEverythingServer)) return state.SkipWithError("MCP peers not installed");
  auto app_state = started_state();
  if (!app_state) return state.SkipWithError("the server could not start");
  for (auto _ : state) {
    auto us = app_lib::async_runtime().block_on(through_commands(app_state));
    report_percentiles(state, us ? *us : std::vector<double>{});
  }
  (*app_state->mcp_running_services->try_lock())->clear();
}
BENCHMARK(BM_McpCallTool_Commands)->Iterations(1)->Unit(benchmark::kMillisecond);

void client_bench(benchmark::State& state, bool with_listing) {
  if (!fs::exists(kEverythingServer)) return state.SkipWithError("MCP peers not installed");
  auto app_state = started_state();
  if (!app_state) return state.SkipWithError("the server could not start");
  auto session = std::static_pointer_cast<mcp::helpers::ToolkitSession>(
      (*app_state->mcp_running_services->try_lock())->at("everything").session);
  for (auto _ : state) {
    auto us = app_lib::async_runtime().block_on(client_alone(session->client(), with_listing));
    report_percentiles(state, us ? *us : std::vector<double>{});
  }
  (*app_state->mcp_running_services->try_lock())->clear();
}

void BM_McpCallTool_ClientAlone(benchmark::State& state) { client_bench(state, /*with_listing=*/false); }
BENCHMARK(BM_McpCallTool_ClientAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpCallTool_ClientListAndCall(benchmark::State& state) { client_bench(state, /*with_listing=*/true); }
BENCHMARK(BM_McpCallTool_ClientListAndCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
