// The MCP client's echo round trips (one tools/call each) against the real
// server-everything, over stdio and streamable HTTP, beside the same round
// trips made by the @modelcontextprotocol/sdk client (tests/fakes/mcp; run
// once each, reported as "us_per_call"). Skipped when the peers are not
// installed (scripts/bootstrap).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/mcp/client.h"
#include "platform/mcp/stdio.h"
#include "src/core/mcp/http_transport.h"
#include "src/core/runtime.h"
#include "src/vesk_utils/network.h"

#ifdef QUORREL_MCP_PEERS_DIR

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Both clients share this count: echo_rounds loops and divides by it, and sdk_rounds passes it to
// the script, so a change here moves both sides together.
constexpr int kEchoCalls = 500;

const fs::path kPeers = QUORREL_MCP_PEERS_DIR;
// Doubles as the installed check of the benchmarks below. It is built from kPeers, so it has to
// stay defined after it.
const fs::path kEverythingScript = kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Gives the first available port from 41000 to 41999, or 0 when none is. The port is probed, not
// held.
std::uint16_t free_http_server_port() {
  for (std::uint16_t p = 41000; p < 42000; ++p) {
    if (vesk_utils::network::is_port_available(p)) return p;
  }
  return 0;
}

// The child leads a process group of its own, which lets stop() signal it together with what it
// spawns. If node cannot be executed, the child exits with 127 and never returns into the
// benchmark's code.
pid_t start_http_server(std::uint16_t port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    ::execlp("node", "node", kEverythingScript.c_str(), "streamableHttp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The port ceasing to be available is the sign that the server listens. The wait ends after 600
  // × 50 ms, about 30 s plus the probes, and the pid is returned either way.
  for (int i = 0; i < 600 && vesk_utils::network::is_port_available(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Gives the mean microseconds per call, or -1 when the connection or a timed call fails. The
// transport is taken by value so that the coroutine's frame keeps it alive across suspensions.
boost::asio::awaitable<double> echo_rounds(std::shared_ptr<platform::mcp::Transport> transport) {
  platform::mcp::ClientInfo info;
  auto connecting = platform::mcp::ClientSession::connect(transport, info, std::chrono::seconds(60));
  auto session = co_await std::move(connecting);
  if (!session) co_return -1.0;
  // Twenty untimed calls let first-use costs pass before the clock starts; their results are
  // dropped.
  for (int i = 0; i < 20; ++i) {
    auto warm = (*session)->call_tool("echo", json{{"message", "warm"}});
    (void)co_await std::move(warm);
  }
  const auto start = std::chrono::steady_clock::now();
  // Each call waits for the answer to the one before, so the figure is round-trip latency, not
  // throughput under parallel calls.
  for (int i = 0; i < kEchoCalls; ++i) {
    auto call = (*session)->call_tool("echo", json{{"message", "x"}});
    auto r = co_await std::move(call);
    if (!r) co_return -1.0;
  }
  // Read before close(), so the shutdown is not counted: 250,000 us over 500 calls gives 500.
  const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  co_await (*session)->close();
  co_return us / kEchoCalls;
}

double sdk_rounds(const std::string& mode, const std::string& target) {
  const std::string cmd =
      fmt::format("cd '{}' && node sdk_echo_bench.mjs {} {} '{}'", kPeers.string(), mode, kEchoCalls, target);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  double us = -1;
  // Only the first line of output is read, and its leading number is the result; with no output,
  // us stays -1.
  if (std::fgets(buf, sizeof buf, p)) us = std::atof(buf);
  ::pclose(p);
  return us;
}

// Any negative figure means failure and marks the run as skipped with an error.
void report_us_per_call(benchmark::State& state, double us) {
  if (us < 0) return state.SkipWithError("the round trips failed");
  state.counters["us_per_call"] = us;
}

void BM_McpEchoStdio_Ours(benchmark::State& state) {
  if (!fs::exists(kEverythingScript)) return state.SkipWithError("MCP peers not installed");
  for (auto _ : state) {
    auto node = platform::mcp::find_program("node", environment());
    platform::mcp::StdioSpec spec{
        .program = *node, .args = {kEverythingScript.string(), "stdio"}, .env = environment()};
    auto transport = platform::mcp::StdioTransport::start(spec, app_lib::async_runtime());
    if (!transport) return state.SkipWithError("the server could not start");
    auto us = app_lib::async_runtime().block_on(echo_rounds(*transport));
    report_us_per_call(state, us ? *us : -1);
  }
}
// One iteration is enough, since it already makes all the calls. Its own time also covers starting
// the server, connecting and the warm-up, so the figure to compare is us_per_call.
BENCHMARK(BM_McpEchoStdio_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpEchoStdio_Sdk(benchmark::State& state) {
  if (!fs::exists(kEverythingScript)) return state.SkipWithError("MCP peers not installed");
  for (auto _ : state) report_us_per_call(state, sdk_rounds("stdio", kEverythingScript.string()));
}
BENCHMARK(BM_McpEchoStdio_Sdk)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpEchoHttp_Ours(benchmark::State& state) {
  if (!fs::exists(kEverythingScript)) return state.SkipWithError("MCP peers not installed");
  const std::uint16_t port = free_http_server_port();
  // Started before the loop and stopped after it, so the server's start is outside the measured
  // time, unlike in the stdio case.
  pid_t server = start_http_server(port);
  for (auto _ : state) {
    auto transport = app_lib::core::mcp::http_transport::streamable(fmt::format("http://127.0.0.1:{}/mcp", port), {});
    auto us = app_lib::async_runtime().block_on(echo_rounds(transport));
    report_us_per_call(state, us ? *us : -1);
  }
  stop(server);
}
BENCHMARK(BM_McpEchoHttp_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpEchoHttp_Sdk(benchmark::State& state) {
  if (!fs::exists(kEverythingScript)) return state.SkipWithError("MCP peers not installed");
  const std::uint16_t port = free_http_server_port();
  pid_t server = start_http_server(port);
  for (auto _ : state) report_us_per_call(state, sdk_rounds("http", fmt::format("http://127.0.0.1:{}/mcp", port)));
  stop(server);
}
BENCHMARK(BM_McpEchoHttp_Sdk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
