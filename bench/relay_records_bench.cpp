// The relay's per-request work on large and frequent inputs: the summary of a
// 128 MiB Responses body with inline images (split with the raw JSON view,
// input items parsed one at a time) beside parsing the same body into one
// nlohmann value, each with its peak resident memory; and turn-stop
// recognition over a stream of server-sent-event frames.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/server/agent_messages_route.h"

namespace {

namespace amr = app_lib::core::server::agent_messages_route;

// 128 MiB: 31 screenshots of 4 MiB as data URLs between ordinary messages.
const std::string& large_body() {
  static const std::string body = [] {
    std::string items;
    std::string image(4 * 1024 * 1024, 'A');
    for (int i = 0; i < 31; ++i) {
      if (!items.empty()) items += ",";
      items += R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look at this"},)";
      items += R"({"type":"input_image","image_url":"data:image/png;base64,)" + image + R"("}]})";
    }
    std::string b = R"({"model":"m","stream":true,"tools":[{"type":"function","name":"shell"}],"input":[)" + items;
    std::size_t target = 128u * 1024 * 1024;
    std::string filler = R"(,{"type":"message","role":"assistant","content":")" + std::string(1024, 'x') + R"("})";
    while (b.size() + filler.size() + 2 < target) b += filler;
    return b + "]}";
  }();
  return body;
}

// Resets the resident-memory high-water mark so each run reports its own peak.
void reset_records_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double records_peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_RequestSummary128MiB(benchmark::State& state) {
  const std::string& body = large_body();
  reset_records_peak_rss();
  for (auto _ : state) {
    auto parsed = amr::request_summary_of(body);
    benchmark::DoNotOptimize(parsed);
    if (!parsed.summary || parsed.summary->image_count != 31) state.SkipWithError("wrong summary");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_rss_MiB"] = records_peak_rss_mib();
}
BENCHMARK(BM_RequestSummary128MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NlohmannParse128MiB(benchmark::State& state) {
  const std::string& body = large_body();
  reset_records_peak_rss();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_rss_MiB"] = records_peak_rss_mib();
}
BENCHMARK(BM_NlohmannParse128MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SseStopRecognition(benchmark::State& state) {
  std::string stream;
  constexpr int kFrames = 10000;
  for (int i = 0; i < kFrames - 1; ++i) {
    stream += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"word " +
              std::to_string(i) + "\",\"sequence_number\":" + std::to_string(i) + "}\n\n";
  }
  stream += "event: error\ndata: {\"type\":\"error\",\"error\":{\"error_code\":\"gateway_stream_failed\"}}\n\n";
  for (auto _ : state) {
    int stops = 0;
    std::string_view rest = stream;
    while (auto next = amr::take_next_sse_frame(rest)) {
      stops += amr::turn_stop_from_sse_frame(next->first, false).has_value();
      rest = next->second;
    }
    if (stops != 1) state.SkipWithError("stop not recognised");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SseStopRecognition)->Unit(benchmark::kMillisecond);

}  // namespace
