// The tree record of the revision layer: the 96-byte `Node` (file, directory
// or link; the same bytes in memory and inside a stored node block), its
// `NodeFlags`, the rules a node name must satisfy, the guards that stop a
// walk over a broken parent link or a cycle in a sibling chain, and
// `NodeLink`, a node inside a possibly linked repository at a revision.
//
//   auto ok = validate_node_name_for_store("scene.blend");
//   SiblingCycleGuard guard = SiblingCycleGuard::for_parent(dir);
//   for (uint32_t id = first; id - 1 < 0xFFFFFFFEu; id = next(id)) {
//     auto step = Node::walk_step(stored_parent(id), id, dir, guard);
//     if (!step) return step.error();
//   }
//
// Plain values; nothing here locks or allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::state {
class State;
}

namespace vorn_revision::node {

namespace leaf = vorn_base::error;
using errors::StateErrors;

VORN_ERROR_SET(NodeNameError, leaf::InvalidArguments, leaf::Oversized);

inline constexpr size_t MAX_NODE_NAME_LEN = 1000;
// Neither 0 nor this is ever handed out as a child or sibling id.
inline constexpr uint32_t NO_NODE = 0xFFFFFFFFu;

// Whether a child or sibling field names a node: 0 and 0xFFFFFFFF both mean none.
constexpr bool names_node(uint32_t id) noexcept { return id - 1u < 0xFFFFFFFEu; }

struct NodeFlags {
  uint16_t bits = 0;

  static constexpr uint16_t NoFlags = 0x0;
  static constexpr uint16_t File = 0x1;
  static constexpr uint16_t Link = 0x2;
  static constexpr uint16_t ExternalNameDeprecated = 0x4;
  static constexpr uint16_t Dirty = 0x8;
  static constexpr uint16_t Staged = 0x10;
  static constexpr uint16_t StagedModify = 0x30;
  static constexpr uint16_t StagedAdd = 0x50;
  static constexpr uint16_t StagedDelete = 0x90;
  static constexpr uint16_t StagedMove = 0x110;
  static constexpr uint16_t StagedCopy = 0x210;
  static constexpr uint16_t StagedMerge = 0x410;
  static constexpr uint16_t StagedMergeConflict = 0xc10;
  static constexpr uint16_t StagedMergeResolved = 0x1c10;
  static constexpr uint16_t StagedMergeMine = 0x2410;
  static constexpr uint16_t StagedMergeTheirs = 0x4410;
  static constexpr uint16_t StagedBits = 0x7ff0;
  static constexpr uint16_t StagedMergeBits = 0x7c10;
  static constexpr uint16_t ActionBits = 0x3e0;
  static constexpr uint16_t MergeBits = 0x7c00;
  static constexpr uint16_t DirtyModify = 0x28;
  static constexpr uint16_t DirtyAdd = 0x48;
  static constexpr uint16_t DirtyDelete = 0x88;
  static constexpr uint16_t DirtyMove = 0x108;
  static constexpr uint16_t DirtyCopy = 0x208;
  static constexpr uint16_t DirtyBits = 0x3e8;
  static constexpr uint16_t Discarded = 0x8000;

  // A composite value counts only when all of its bits are set.
  constexpr bool contains(uint16_t value) const noexcept { return (bits & value) == value; }
  // "NodeFlags(Staged | StagedModify)"; leftover bits as " | 0x..."; "NodeFlags(0x0)" when empty.
  std::string debug_string() const;

  bool operator==(const NodeFlags&) const = default;
};

// Brent's cycle detection over one directory's child chain.
struct SiblingCycleGuard {
  uint32_t found = 0;
  uint32_t tortoise = 0;
  uint32_t parent = 0;
  uint32_t count = 0;
  uint32_t power = 1;

  static SiblingCycleGuard for_parent(uint32_t parent) noexcept { return SiblingCycleGuard{.parent = parent}; }
  // (node, walked parent) when the node closes a cycle.
  std::optional<std::pair<uint32_t, uint32_t>> observe(uint32_t node) noexcept;
};

// Little-endian; the on-store layout of a node inside a block.
struct Node {
  uint16_t flags = 0;
  uint16_t mode = 0;  // bit 0: executable
  uint32_t unused = 0;
  uint32_t child = 0;  // directory: first child; link: the link value; file: 0
  uint32_t parent = 0;
  uint32_t sibling = 0;  // freed slot: the next slot of the free chain
  uint32_t name_offset = 0;
  uint32_t name_length = 0;
  uint32_t reserved = 0;
  uint64_t name_hash = 0;  // hash_string of the name: case-insensitive
  uint64_t size = 0;
  vorn_base::types::Address address;  // file: content; directory: directory hash

  NodeFlags node_flags() const noexcept { return NodeFlags{flags}; }
  bool is_file() const noexcept { return (flags & NodeFlags::File) != 0; }
  bool is_link() const noexcept { return (flags & NodeFlags::Link) != 0; }
  bool is_directory() const noexcept { return (flags & (NodeFlags::File | NodeFlags::Link)) == 0; }

  // InvalidNodeHierarchy naming the node, its stored parent and the walked parent.
  [[nodiscard]] static std::expected<void, StateErrors> check_parent_link(uint32_t stored_parent, uint32_t node,
                                                                          uint32_t walked_parent);
  // The parent check, then the cycle guard; once per child reached.
  [[nodiscard]] static std::expected<void, StateErrors> walk_step(uint32_t stored_parent, uint32_t node,
                                                                  uint32_t walked_parent, SiblingCycleGuard& guard);
};
static_assert(sizeof(Node) == 96 && offsetof(Node, name_hash) == 32 && offsetof(Node, address) == 48);
static_assert(std::is_trivially_copyable_v<Node> && std::is_standard_layout_v<Node>);

// The rules without the length limit; the first failing rule is reported.
[[nodiscard]] std::expected<void, NodeNameError> validate_node_name(std::string_view name);
// validate_node_name, then at most MAX_NODE_NAME_LEN bytes.
[[nodiscard]] std::expected<void, NodeNameError> validate_node_name_for_store(std::string_view name);

// A node in a repository (the one holding it) at a revision.
struct NodeLink {
  uint32_t node = NO_NODE;
  vorn_base::types::Partition repository;
  vorn_base::types::Hash revision;

  using Resolved = std::pair<repository::context::SharedContext, std::shared_ptr<state::State>>;
  // The given pair when the link names no node or the same repository and
  // revision; else `open`. Defined with the tree state.
  static boost::asio::awaitable<std::expected<Resolved, StateErrors>> resolve(
      NodeLink link, repository::context::SharedContext context, std::shared_ptr<state::State> state);
  // The linked repository's context and the state of `revision` in it.
  static boost::asio::awaitable<std::expected<Resolved, StateErrors>> open(NodeLink link,
                                                                           repository::context::SharedContext context);
};

}  // namespace vorn_revision::node
