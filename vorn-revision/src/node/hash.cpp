#include "vorn-revision/src/node/hash.h"

#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vorn-base/src/log.h"

namespace vorn_revision::node {

namespace {

using errors::StateErrors;
using vorn_base::log::Level;
using vorn_base::types::Hash;

constexpr std::string_view kCommitTarget = "vorn_revision::commit";
constexpr uint16_t kFlagsKeptByHash = 0x800f;

std::expected<NodeBlock, StateErrors> block_of(const BlockLookup& blocks, uint32_t id) {
  auto block = blocks(id >> 9);
  if (!block) return std::unexpected(StateErrors::internal(fmt::format("node block {} is not loaded", id >> 9)));
  return std::move(*block);
}

// The refusals of the commit's rehash pass, each logged first where it says so.
std::expected<void, StateErrors> refuse_unfinished(uint32_t id, const Node& child) {
  const NodeFlags flags = child.node_flags();
  if (flags.contains(NodeFlags::StagedDelete)) {
    VORN_LOG(Level::Error, kCommitTarget, "Deleted node {} remains after nodes were committed", id);
    return std::unexpected(StateErrors::internal("Deleted node remains after nodes were committed"));
  }
  if (flags.contains(NodeFlags::Dirty)) {
    VORN_LOG(Level::Info, kCommitTarget, "Dirty node {} remains after nodes were committed", id);
    return std::unexpected(StateErrors::internal("Dirty node remain after nodes were committed"));
  }
  if ((child.is_file() || child.is_link()) && flags.contains(NodeFlags::Staged)) {
    VORN_LOG(Level::Info, kCommitTarget, "Staged node {} remains after nodes were committed", id);
    return std::unexpected(StateErrors::internal("Staged node remain after nodes were committed"));
  }
  if (child.is_file() && child.address.hash.is_zero() && child.size != 0) {
    return std::unexpected(StateErrors::internal("Node with zero hash remain after nodes were committed"));
  }
  if (child.is_link()) {
    VORN_LOG(Level::Info, kCommitTarget, "Rehashing encountered link node {}, address {}", id,
             child.address.hash.to_string());
  }
  return {};
}

}  // namespace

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
  input.reserve(children.size() * (sizeof(NodeHashData) + 4) + names.size());
  for (const auto& child : children) {
    const auto* record = reinterpret_cast<const uint8_t*>(&child.data);
    input.insert(input.end(), record, record + sizeof(NodeHashData));
    const auto name = name_of(child);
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

std::expected<void, StateErrors> hash_directory(const BlockLookup& blocks, uint32_t directory) {
  auto dir_block = block_of(blocks, directory);
  if (!dir_block) return std::unexpected(std::move(dir_block).error());
  const Node dir = dir_block->node(directory & 0x1ff);
  std::vector<ChildHashData> children;
  std::vector<uint8_t> names;
  uint64_t total = 0;
  SiblingCycleGuard guard = SiblingCycleGuard::for_parent(directory);
  for (uint32_t id = dir.child; names_node(id);) {
    auto block = block_of(blocks, id);
    if (!block) return std::unexpected(std::move(block).error());
    const size_t start = names.size();
    auto child = block->node_and_name_bytes(id & 0x1ff, names);
    if (!child)
      return std::unexpected(
          vorn_error_set::ext::forward_error_any<StateErrors>(std::move(child).error(), "reading a child's name"));
    auto step = Node::walk_step(child->parent, id, directory, guard);
    if (!step) return step;
    auto finished = refuse_unfinished(id, *child);
    if (!finished) return finished;
    if (names.size() > 0xFFFFFFFFu) {
      return std::unexpected(StateErrors::internal("Names of a directory's children exceed 4 GiB"));
    }
    children.push_back(ChildHashData{NodeHashData::from_node(*child), start, names.size()});
    total += child->size;
    id = child->sibling;
  }
  const Hash digest = directory_hash(children, names);
  auto writer = dir_block->writer();
  Node& node = writer.node(directory & 0x1ff);
  node.address.hash = digest;
  node.size = total;
  node.flags &= kFlagsKeptByHash;
  writer.mark_modified();
  return {};
}

std::expected<void, StateErrors> rehash_tree(const BlockLookup& blocks, uint32_t directory) {
  auto dir_block = block_of(blocks, directory);
  if (!dir_block) return std::unexpected(std::move(dir_block).error());
  const Node dir = dir_block->node(directory & 0x1ff);
  SiblingCycleGuard guard = SiblingCycleGuard::for_parent(directory);
  for (uint32_t id = dir.child; names_node(id);) {
    auto block = block_of(blocks, id);
    if (!block) return std::unexpected(std::move(block).error());
    const Node child = block->node(id & 0x1ff);
    auto step = Node::walk_step(child.parent, id, directory, guard);
    if (!step) return step;
    if (child.is_directory()) {
      auto below = rehash_tree(blocks, id);
      if (!below) return below;
    }
    id = child.sibling;
  }
  return hash_directory(blocks, directory);
}

}  // namespace vorn_revision::node
