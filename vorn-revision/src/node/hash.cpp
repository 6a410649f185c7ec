/*
 * Computes a directory's digest: the children are sorted, and each one's fixed 72-byte record is
 * packed with its name into one buffer that goes through keyed BLAKE3. Record layout, order and
 * key together define the digest, so a change to one of them changes stored directory hashes.
 */
#include "vorn-revision/src/node/hash.h"

#include <blake3.h>

#include <algorithm>

namespace vorn_revision::node {

using vorn_base::types::Hash;

// Only a link's `child` is copied. In a directory that field is the slot of its first child, which
// says where nodes were stored and nothing about their content.
NodeHashData NodeHashData::from_node(const Node& node) noexcept {
  NodeHashData d;
  d.name_hash = node.name_hash;
  d.mode = node.mode;
  d.address = node.address;
  d.link = node.is_link() ? node.child : 0;
  d.size = node.size;
  return d;
}

Hash directory_hash(std::vector<ChildHashData>& children, std::span<const uint8_t> names) {
  auto name_of = [names](const ChildHashData& c) { return names.subspan(c.name_start, c.name_end - c.name_start); };
  std::sort(children.begin(), children.end(), [&](const ChildHashData& a, const ChildHashData& b) {
    if (a.data.name_hash != b.data.name_hash) return a.data.name_hash < b.data.name_hash;
    const auto an = name_of(a);
    const auto bn = name_of(b);
    return std::lexicographical_compare(an.begin(), an.end(), bn.begin(), bn.end());
  });
  // One contiguous input: BLAKE3 is far faster on large updates than on
  // three small ones per child.
  std::vector<uint8_t> input;
  // Two children named "ab" and "c" need 2 * 76 + 3 = 155 bytes.
  input.reserve(children.size() * (sizeof(NodeHashData) + 4) + names.size());
  for (const auto& child : children) {
    const auto* record = reinterpret_cast<const uint8_t*>(&child.data);
    input.insert(input.end(), record, record + sizeof(NodeHashData));
    const auto name = name_of(child);
    // The length marks where the name ends and the next record starts; without it, different child
    // lists could pack into the same bytes.
    const auto length = static_cast<uint32_t>(name.size());
    const auto* length_bytes = reinterpret_cast<const uint8_t*>(&length);
    input.insert(input.end(), length_bytes, length_bytes + sizeof length);
    input.insert(input.end(), name.begin(), name.end());
  }
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, reinterpret_cast<const uint8_t*>(DIRECTORY_HASH_KEY.data()));
  if (!input.empty()) blake3_hasher_update(&hasher, input.data(), input.size());
  Hash out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

}  // namespace vorn_revision::node
