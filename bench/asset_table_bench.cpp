// The embedded asset table: perfect-hash lookups over a table of 700 keys
// shaped like the web interface's build output, beside the standard hash map
// over the same keys; and what serving the largest entry (7.8 MB) copies.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/desktop/assets.h"
#include "src/lib/asset_table.h"

namespace {

namespace asset_table = app_lib::asset_table;
namespace phf = asset_table::phf;
namespace desktop = platform::desktop;

// The keys are numbered 0 to 699, and index 1 is the one given the large entry.
constexpr std::size_t kKeys = 700;
constexpr std::size_t kLargest = 7'835'511;

// A table built in memory the way the generator lays it out.
struct Table {
  // Holds the text that the views handed to phf::build point into, so it must not change once the
  // layout is built.
  std::vector<std::string> keys;
  std::vector<std::uint8_t> small{std::vector<std::uint8_t>(238, 'x')};
  // One buffer of kLargest bytes for key 1. The other 699 entries all point at small, so the table
  // stays cheap to build.
  std::vector<std::uint8_t> large{std::vector<std::uint8_t>(kLargest, 'v')};
  // Entries in slot order, not key order. They hold raw pointers into small and large, so those
  // buffers must live as long as the slots.
  std::vector<asset_table::AssetEntry> slots;
  phf::Layout layout;
  asset_table::TableDescriptor descriptor{};

  Table() {
    const char* places[] = {"/assets/chunk-", "/images/plugins/logo-", "/tour/topic-", "/fonts/face-", "/logos/org-"};
    for (std::size_t i = 0; i < kKeys; ++i) {
      // The product is taken in 64 bits. Its multiplier ends in 1, so it shares no factor with
      // 100000000 and the numbers stay distinct. For i = 7 it is 18581050327, which leaves
      // 81050327 and the key "/tour/topic-81050327.js".
      keys.push_back(std::string(places[i % 5]) + std::to_string(i * 2654435761u % 100000000) + ".js");
    }
    // Both fixed names go in before the views are taken, since the layout is computed from the
    // final key text.
    keys[0] = "/index.html";
    keys[1] = "/tour/intro-dark.mp4";
    std::vector<std::string_view> views(keys.begin(), keys.end());
    layout = phf::build(views).value();
    // key_at_slot gives the key index for each slot, so pushing in this order puts every entry
    // where the layout expects it.
    for (std::uint32_t index : layout.key_at_slot) {
      const auto& bytes = index == 1 ? large : small;
      slots.push_back({keys[index], bytes.data(), bytes.size()});
    }
    descriptor.asset_seed = layout.seed;
    descriptor.asset_displacements = layout.displacements;
    descriptor.assets = slots;
  }
};

const Table& table() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static const Table t;
  return t;
}

void BM_PerfectHashLookup(benchmark::State& state) {
  const auto& t = table();
  asset_table::EmbeddedAssets assets(t.descriptor);
  std::size_t i = 0;
  for (auto _ : state) {
    auto bytes = assets.get(t.keys[i]);
    benchmark::DoNotOptimize(bytes);
    // Walks the keys in order and wraps from 699 to 0, the same pattern as the map benchmark.
    i = (i + 1) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["pairs"] = static_cast<double>(t.layout.displacements.size());
}
BENCHMARK(BM_PerfectHashLookup);

void BM_UnorderedMapLookup(benchmark::State& state) {
  const auto& t = table();
  std::unordered_map<std::string_view, std::span<const std::uint8_t>> map;
  for (const auto& e : t.slots) map.emplace(e.key, std::span<const std::uint8_t>(e.data, e.size));
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(t.keys[i]);
    benchmark::DoNotOptimize(it);
    i = (i + 1) % kKeys;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookup);

// Serving the largest entry: the response hands out a view of the table.
void BM_ServeLargestEntry(benchmark::State& state) {
  const auto& t = table();
  asset_table::EmbeddedAssets assets(t.descriptor);
  const std::vector<desktop::CspDirective> csp{{"script-src", {"'self'"}}};
  std::size_t copied = 0, served = 0;
  for (auto _ : state) {
    auto r = desktop::serve_asset(assets, csp, "app://localhost/tour/intro-dark.mp4");
    // Counts only the bytes the response owns itself, while served counts everything it hands out;
    // kAvgIterations then divides both totals by the iteration count.
    copied += r.owned.size();
    served += r.bytes().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes_copied_per_serving"] =
      benchmark::Counter(static_cast<double>(copied), benchmark::Counter::kAvgIterations);
  state.counters["bytes_served_per_serving"] =
      benchmark::Counter(static_cast<double>(served), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServeLargestEntry);

}  // namespace
