// finish_turn_trace runs on the thread that delivers the page's calls: its
// cost with the agent-token registry full (128 live tokens) and 64 other turns
// registered, for a turn that touched no scene. The span's export is skipped
// (no ingest token), as its post runs in the background anyway.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "src/core/server/otel_export.h"
#include "src/core/server/rarur_otel_route.h"
#include "src/core/server/turn_record_commands.h"
#include "src/core/server/turn_trace_finish.h"

namespace {

namespace server = app_lib::core::server;
namespace ttf = server::turn_trace_finish;
using nlohmann::json;

void BM_FinishTurnTrace(benchmark::State& state) {
  ::unsetenv("QUORREL_OTLP_INGEST_TOKEN");
  server::rarur_otel_route::reset_for_tests();
  for (int i = 0; i < 128; ++i) (void)server::turn_record_commands::start_turn_trace(fmt::format("live-{}", i));
  for (int i = 0; i < 64; ++i) server::otel_export::register_turn(fmt::format("registered-{}", i));
  ttf::FinishContext ctx;
  ctx.scene_touched = std::make_shared<std::atomic<bool>>(false);
  ctx.api_base = "http://127.0.0.1:9";
  json events = json::array();
  for (int i = 0; i < 8; ++i) events.push_back({{"name", fmt::format("milestone_{}", i)}, {"epochMs", 1.7e12 + i}});
  const json input = {{"turnId", "live-0"},
                      {"status", "ok"},
                      {"events", events},
                      {"prompt", std::string(300, 'p')},
                      {"chatId", "chat-1"}};
  for (auto _ : state) {
    state.PauseTiming();
    server::otel_export::register_turn("live-0");
    auto parsed = ttf::input_from_json(input);
    state.ResumeTiming();
    ttf::finish_turn_trace(ctx, std::move(*parsed));
  }
  state.SetLabel("128 tokens, 64 registrations");
  server::rarur_otel_route::reset_for_tests();
}
BENCHMARK(BM_FinishTurnTrace)->Unit(benchmark::kMicrosecond);

}  // namespace
