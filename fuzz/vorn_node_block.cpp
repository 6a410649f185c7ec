// Stored node blocks in any of their three layouts, and the deprecated name
// table. The first input byte picks the layout (or the table); the rest fills
// a buffer of that layout's size, which is stored and loaded as a tree would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/nametable.h"
#include "vorn-revision/src/node/block.h"
#include "vorn-revision/src/test_context.h"

namespace {

namespace node = vorn_revision::node;
namespace nt = vorn_revision::nametable;
using vorn_revision::testing::block_on;

// Each input gets a store of its own: blocks an earlier input wrote (and the
// context's caches) made the same input take other paths.
void load_block(std::vector<std::uint8_t> bytes) {
  const auto context = vorn_revision::testing::memory_context();
  auto written = block_on(vorn_revision::immutable::write(
      context, vorn_base::types::Context::zero(), vorn_base::types::Bytes::copy_from(bytes),
      vorn_revision::immutable::write_options_from_repository(*context)));
  if (!written) return;
  auto names = std::make_shared<nt::NameTableSlot>(vorn_base::types::Hash::zero());
  auto loaded = block_on(node::NodeBlock::load(context, *written, names));
  if (!loaded) return;
  (void)block_on(loaded->deserialize_nametable(context));
  std::vector<std::uint8_t> out;
  for (std::uint32_t slot = 0; slot < node::NODE_BLOCK_SLOTS; ++slot) {
    (void)loaded->node_name_ref_or_skip(slot, slot);
    (void)loaded->node_and_name_bytes(slot, out);
    (void)loaded->reader().is_node_in_use(slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorrel_fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte() % 4;
  if (pick == 3) {
    const std::size_t entries = (static_cast<std::size_t>(in.byte()) % 8) * 16;
    std::vector<std::uint8_t> table(entries);
    in.fill(table);
    auto rest = in.rest();
    auto loaded = nt::NameTable::from_buffers(table, std::vector<std::uint8_t>(rest.begin(), rest.end()));
    for (std::uint64_t key = 0; key < 64; ++key) (void)loaded.load(key * 3943 + key);
    return 0;
  }
  const std::size_t sizes[] = {sizeof(node::NodeBlockData), node::NODE_BLOCK_V0_SIZE, node::NODE_BLOCK_V2_SIZE};
  std::vector<std::uint8_t> bytes(sizes[pick], 0);
  auto rest = in.rest();
  // Spread the input over the header and the first records, where the fields are.
  std::memcpy(bytes.data(), rest.data(), std::min(rest.size(), bytes.size()));
  load_block(std::move(bytes));
  return 0;
}
