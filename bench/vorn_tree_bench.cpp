// The stored tree: node-block write and read round trips through the
// content store, the directory hash of a 100,000-child directory next to
// plain BLAKE3 of the same bytes (the bound), and a metadata lookup at the
// end of a 1 MiB blob.
#include <benchmark/benchmark.h>

#include <blake3.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/nametable.h"
#include "vorn-revision/src/node/block.h"
#include "vorn-revision/src/node/hash.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/hash.h"

namespace {

namespace node = vorn_revision::node;
using vorn_revision::testing::block_on;

void BM_NodeBlockWriteReadRoundTrip(benchmark::State& state) {
  auto context = vorn_revision::testing::memory_context();
  auto names = std::make_shared<vorn_revision::nametable::NameTableSlot>(vorn_base::types::Hash::zero());
  uint64_t round = 0;
  for (auto _ : state) {
    node::NodeBlock block = node::NodeBlock::new_zeroed();
    {
      auto w = block.writer();
      for (uint32_t i = 0; i < 512; ++i) {
        const uint32_t slot = *w.take_slot();
        auto stored = w.node_name_store("file-" + std::to_string(round) + "-" + std::to_string(i) + ".blend", 0, 0);
        w.node(slot).name_offset = stored->first;
        w.node(slot).name_length = stored->second;
        w.node(slot).size = round + i;  // every round stores a new block
      }
    }
    ++round;
    auto address = block_on(block.write(context));
    auto loaded = block_on(node::NodeBlock::load(context, *address, names));
    auto named = block_on(loaded->deserialize_nametable(context));
    benchmark::DoNotOptimize(named);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeBlockWriteReadRoundTrip)->Unit(benchmark::kMicrosecond);

struct Children {
  std::vector<node::ChildHashData> children;
  std::vector<uint8_t> names;
  std::vector<uint8_t> flat;  // the bytes the keyed hash is fed, in order
};

const Children& hundred_thousand() {
  static const Children c = [] {
    Children c;
    for (int i = 0; i < 100'000; ++i) {
      const std::string name = "asset_" + std::to_string(i * 7919 % 100'000) + ".png";
      node::ChildHashData d;
      d.data.name_hash = vorn_storage::hash::hash_string(name);
      d.data.size = static_cast<uint64_t>(i);
      d.data.address.hash.bytes[0] = static_cast<uint8_t>(i);
      d.name_start = c.names.size();
      c.names.insert(c.names.end(), name.begin(), name.end());
      d.name_end = c.names.size();
      c.children.push_back(d);
    }
    for (const auto& d : c.children) {
      const auto* p = reinterpret_cast<const uint8_t*>(&d.data);
      c.flat.insert(c.flat.end(), p, p + sizeof(node::NodeHashData));
      const uint32_t len = static_cast<uint32_t>(d.name_end - d.name_start);
      c.flat.insert(c.flat.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
      c.flat.insert(c.flat.end(), c.names.begin() + static_cast<std::ptrdiff_t>(d.name_start),
                    c.names.begin() + static_cast<std::ptrdiff_t>(d.name_end));
    }
    return c;
  }();
  return c;
}

void BM_DirectoryHash100k(benchmark::State& state) {
  const Children& c = hundred_thousand();
  for (auto _ : state) {
    auto children = c.children;  // sorted in place, as the pass collects them anew
    benchmark::DoNotOptimize(node::directory_hash(children, c.names));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.flat.size()));
}
BENCHMARK(BM_DirectoryHash100k)->Unit(benchmark::kMillisecond);

void BM_PlainBlake3SameBytes100k(benchmark::State& state) {
  const Children& c = hundred_thousand();
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, c.flat.data(), c.flat.size());
    uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.flat.size()));
}
BENCHMARK(BM_PlainBlake3SameBytes100k)->Unit(benchmark::kMillisecond);

void BM_MetadataGetOnOneMebibyteBlob(benchmark::State& state) {
  vorn_revision::metadata::Metadata m;
  const std::vector<uint8_t> value(1000, 7);
  int keys = 0;
  while (m.bytes().size() + 1100 < vorn_revision::metadata::METADATA_MAX_SIZE) {
    (void)m.set_binary("key-" + std::to_string(keys++), value);
  }
  const std::string last = "key-" + std::to_string(keys - 1);
  for (auto _ : state) benchmark::DoNotOptimize(m.get(last));
  state.counters["entries"] = keys;
}
BENCHMARK(BM_MetadataGetOnOneMebibyteBlob)->Unit(benchmark::kMicrosecond);

}  // namespace
