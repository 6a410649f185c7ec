// The two fixed records of a stored State, as any store may hand them back:
// the 320-byte state record and the 288-byte block tree. A record that is
// taken must say what the checks promise; a refused one names its cause.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn-revision/src/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace state = vorn_revision::state;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto record = state::parse_state_data(bytes)) {
    if (record->magic != state::STATE_DATA_MAGIC || record->version == 0 || record->version > 2) std::abort();
    if ((record->flags & ~state::STATE_STORED_FLAGS) != 0) std::abort();
  } else if (record.error().to_string().empty()) {
    std::abort();
  }
  if (auto tree = state::parse_tree(bytes)) {
    if (tree->magic != state::TREE_MAGIC || tree->version != 1 || tree->block_count > state::TREE_BLOCK_LIMIT) {
      std::abort();
    }
  } else if (tree.error().to_string().empty()) {
    std::abort();
  }
  return 0;
}
