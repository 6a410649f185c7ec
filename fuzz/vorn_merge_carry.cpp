// Stored merge carries and legacy anchor files: any bytes decode to a carry
// or none without reading past the end; a decoded carry re-encodes to a blob
// that decodes to the same paths and parents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn-revision/src/anchor.h"
#include "vorn-revision/src/merge_carry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_revision::merge_carry;
  std::span<const std::uint8_t> bytes(data, size);
  auto carry = decode(bytes);
  if (carry) {
    auto again = decode(encode(carry->paths, carry->first_parent, carry->second_parent));
    if (!again || again->paths.size() != carry->paths.size() || again->first_parent != carry->first_parent ||
        again->second_parent != carry->second_parent)
      std::abort();
    for (size_t i = 0; i < carry->paths.size(); ++i)
      if (again->paths[i].as_str() != carry->paths[i].as_str()) std::abort();
  }
  auto anchor = vorn_revision::anchor::decode_legacy_anchor(bytes);
  if (anchor.has_value() != (size >= vorn_revision::anchor::kLegacyAnchorSize)) std::abort();
  return 0;
}
