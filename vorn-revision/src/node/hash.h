// The directory hash: a directory node's `address` holds a keyed BLAKE3
// digest of its children, so equal directory hashes mean equal subtrees
// (names exact, letter case included). Children are ordered by name hash and
// then by their name bytes, which is a total order: the same children give
// the same digest whatever the order of the child chain. The commit's rehash
// pass walks the tree and writes the digests back.
//
//   const Hash digest = directory_hash(children, names);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/node/block.h"

namespace vorn_revision::node {

// The same for every directory and every process; 32 bytes.
inline constexpr std::string_view DIRECTORY_HASH_KEY = "quiet fern sums up kin sets 2.0!";
static_assert(DIRECTORY_HASH_KEY.size() == 32);

// What one child contributes, little-endian, no padding.
struct NodeHashData {
  uint64_t name_hash = 0;
  uint32_t mode = 0;
  vorn_base::types::Address address;
  uint32_t link = 0;  // the child's link value when it is a Link node
  uint64_t size = 0;

  static NodeHashData from_node(const Node& node) noexcept;
};
static_assert(sizeof(NodeHashData) == 72 && offsetof(NodeHashData, address) == 12 &&
              offsetof(NodeHashData, link) == 60 && offsetof(NodeHashData, size) == 64);

struct ChildHashData {
  NodeHashData data;
  size_t name_start = 0;  // into the collected name bytes
  size_t name_end = 0;
};

// The digest of the children (in any order; they are sorted here) with their
// names in `names`. No children: the keyed hash of the empty input.
vorn_base::types::Hash directory_hash(std::vector<ChildHashData>& children, std::span<const uint8_t> names);

}  // namespace vorn_revision::node
