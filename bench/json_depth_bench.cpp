// Peak resident memory that one body costs the JSON readers of outside input:
// a 1 MB body nested as deep as it goes (`[` × d then `]` × d) beside a 1 MB
// wide one (`[{},{},…]`), through the strict reader as the routes call it
// (with a member that must be unique, so it tracks where it stands) and
// through the bounded generic reader (`/mcp`). Each case runs in a child of
// its own under an address-space cap, so a reader whose memory grows with the
// square of the depth fails there instead of taking the machine's memory; the
// row then reads "over the cap". A 40 KB deep body (d = 20,000) shows that
// growth on a reader that has it without reaching the cap.
//
//   json_depth_bench                                 (or quorrel_bench --benchmark_filter=JsonDepth)
//   JSON_DEPTH_BENCH_CAP_MIB=4096                    the children's address-space cap (default 2048)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "platform/json/strict_json.h"

namespace {

namespace strict_json = platform::json::strict_json;

constexpr std::size_t kBodyBytes = 1024 * 1024;

std::string deep_body(std::size_t bytes) { return std::string(bytes / 2, '[') + std::string(bytes / 2, ']'); }

std::string wide_body(std::size_t bytes) {
  std::string b = "[{}";
  while (b.size() + 4 <= bytes) b += ",{}";
  return b + "]";
}

double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// Runs `read` on `body` in a child under the cap; the peak resident growth in
// MiB, or a negative figure when the child ran out of its address space.
double peak_growth_mib(const std::string& body, const std::function<bool(const std::string&)>& read) {
  const char* cap_text = std::getenv("JSON_DEPTH_BENCH_CAP_MIB");
  const rlim_t cap_mib = cap_text != nullptr ? std::strtoull(cap_text, nullptr, 10) : 2048;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rlimit cap{.rlim_cur = cap_mib << 20, .rlim_max = cap_mib << 20};
    ::setrlimit(RLIMIT_AS, &cap);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mib("VmRSS:");
    double growth = -1;
    try {
      benchmark::DoNotOptimize(read(body));
      growth = status_mib("VmHWM:") - before;
    } catch (...) {
      // Out of the capped address space, whatever the allocation was for.
    }
    (void)::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  double growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

void run(benchmark::State& state, const std::string& body, const std::function<bool(const std::string&)>& read) {
  double growth = 0;
  for (auto _ : state) growth = peak_growth_mib(body, read);
  state.counters["peak_rss_growth_mib"] = growth;
  state.SetLabel(growth < 0 ? "over the cap" : fmt::format("{:.1f} MiB for {} KB", growth, body.size() / 1024));
}

bool strict_read(const std::string& body) {
  auto value = strict_json::parse(body, {"type", "params"});
  return value.has_value();
}

bool generic_read(const std::string& body) { return platform::json::parse(body).has_value(); }

void BM_JsonDepthStrictDeep1MB(benchmark::State& state) { run(state, deep_body(kBodyBytes), strict_read); }
void BM_JsonDepthStrictDeep40KB(benchmark::State& state) { run(state, deep_body(40 * 1000), strict_read); }
void BM_JsonDepthStrictWide1MB(benchmark::State& state) { run(state, wide_body(kBodyBytes), strict_read); }
void BM_JsonDepthGenericDeep1MB(benchmark::State& state) { run(state, deep_body(kBodyBytes), generic_read); }
void BM_JsonDepthGenericWide1MB(benchmark::State& state) { run(state, wide_body(kBodyBytes), generic_read); }

}  // namespace

BENCHMARK(BM_JsonDepthStrictDeep1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDepthStrictDeep40KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDepthStrictWide1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDepthGenericDeep1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDepthGenericWide1MB)->Iterations(1)->Unit(benchmark::kMillisecond);
