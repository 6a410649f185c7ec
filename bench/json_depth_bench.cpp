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
// The JsonPeer rows give the same figure for the worst body each JSON peer
// accepts: the MCP transports (HTTP reply, SSE event, stdio line: 64 MiB and
// a million values) and the update manifest (1 MiB and ten thousand values,
// through the strict reader). "Before" is the body the peer took without a
// count, 64 MiB of `,0` (thirty million values); "after" is each shape of
// small values at the count bound and within the byte limit: zeros, empty
// objects, and members whose long keys fill the byte limit. A row that is
// refused reads "refused" (the reader's answer; its growth is still shown).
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

// What one read cost in its child: the peak resident growth in MiB (negative
// when the child ran out of its address space) and whether the body was read.
struct Peak {
  double growth_mib = -1;
  bool accepted = false;
};

// Runs `read` on `body` in a child under the cap.
Peak peak_of(const std::string& body, const std::function<bool(const std::string&)>& read) {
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
    Peak peak;
    try {
      peak.accepted = read(body);
      benchmark::DoNotOptimize(peak.accepted);
      peak.growth_mib = status_mib("VmHWM:") - before;
    } catch (...) {
      // Out of the capped address space, whatever the allocation was for.
    }
    (void)::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  Peak peak;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = Peak{};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

double peak_growth_mib(const std::string& body, const std::function<bool(const std::string&)>& read) {
  return peak_of(body, read).growth_mib;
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

// The peers' bounds, as their callers set them.
constexpr std::size_t kMcpBytes = 64 * 1024 * 1024;
constexpr std::size_t kMcpValues = 1'000'000;
constexpr std::size_t kManifestBytes = 1024 * 1024;
constexpr std::size_t kManifestValues = 10'000;

// `values` values in all: an array of zeros, of empty objects, or an object
// of members with keys as long as fit `bytes`.
std::string zeros(std::size_t values) {
  std::string b = "[0";
  b.reserve(2 * values);
  for (std::size_t i = 2; i < values; ++i) b += ",0";
  return b + "]";
}
std::string empty_objects(std::size_t values) {
  std::string b = "[{}";
  b.reserve(3 * values);
  for (std::size_t i = 2; i < values; ++i) b += ",{}";
  return b + "]";
}
std::string long_keys(std::size_t values, std::size_t bytes) {
  const std::size_t members = values - 1;
  const std::size_t key = bytes / members > 16 ? bytes / members - 6 : 8;
  std::string b = "{";
  b.reserve(bytes);
  for (std::size_t i = 0; i < members; ++i) {
    std::string name = fmt::format("{:0{}}", i, key);
    b += (i == 0 ? "\"" : ",\"") + name + "\":0";
  }
  return b + "}";
}

bool mcp_read(const std::string& body) { return platform::json::parse(body, {.max_values = kMcpValues}).has_value(); }
bool manifest_read(const std::string& body) {
  return strict_json::parse(body, {"version", "notes", "pub_date", "platforms", "url", "signature", "force_update"},
                            {.max_values = kManifestValues})
      .has_value();
}
bool manifest_read_unbounded(const std::string& body) {
  return strict_json::parse(body, {"version", "notes", "pub_date", "platforms", "url", "signature", "force_update"})
      .has_value();
}

void run_peer(benchmark::State& state, const std::string& body, const std::function<bool(const std::string&)>& read) {
  Peak peak;
  for (auto _ : state) peak = peak_of(body, read);
  state.counters["peak_rss_growth_mib"] = peak.growth_mib;
  state.SetLabel(peak.growth_mib < 0 ? "over the cap"
                                     : fmt::format("{:.1f} MiB for {} KB{}", peak.growth_mib, body.size() / 1024,
                                                   peak.accepted ? "" : ", refused"));
}

std::string before_body() {
  std::string b = "[0";
  b.reserve(kMcpBytes);
  while (b.size() + 3 <= kMcpBytes) b += ",0";
  return b + "]";
}

void BM_JsonPeerMcpBefore64MiBOfZeros(benchmark::State& state) { run_peer(state, before_body(), generic_read); }
void BM_JsonPeerMcpAfter64MiBOfZeros(benchmark::State& state) { run_peer(state, before_body(), mcp_read); }
void BM_JsonPeerMcpAfterZerosAtTheBound(benchmark::State& state) { run_peer(state, zeros(kMcpValues), mcp_read); }
void BM_JsonPeerMcpAfterEmptyObjectsAtTheBound(benchmark::State& state) {
  run_peer(state, empty_objects(kMcpValues), mcp_read);
}
void BM_JsonPeerMcpAfterLongKeysAtTheBound(benchmark::State& state) {
  run_peer(state, long_keys(kMcpValues, kMcpBytes), mcp_read);
}
void BM_JsonPeerManifestBefore64MiBOfZeros(benchmark::State& state) {
  run_peer(state, before_body(), manifest_read_unbounded);
}
void BM_JsonPeerManifestAfterZerosAtTheBound(benchmark::State& state) {
  run_peer(state, zeros(kManifestValues), manifest_read);
}
void BM_JsonPeerManifestAfterEmptyObjectsAtTheBound(benchmark::State& state) {
  run_peer(state, empty_objects(kManifestValues), manifest_read);
}
void BM_JsonPeerManifestAfterLongKeysAtTheBound(benchmark::State& state) {
  run_peer(state, long_keys(kManifestValues, kManifestBytes), manifest_read);
}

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
BENCHMARK(BM_JsonPeerMcpBefore64MiBOfZeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerMcpAfter64MiBOfZeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerMcpAfterZerosAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerMcpAfterEmptyObjectsAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerMcpAfterLongKeysAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerManifestBefore64MiBOfZeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerManifestAfterZerosAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerManifestAfterEmptyObjectsAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPeerManifestAfterLongKeysAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
