/*
 * Turns node flags into debug text, checks the links met while walking a list of sibling nodes,
 * and validates node names. A walk passes each node to walk_step, which first compares its stored
 * parent with the parent being walked and then lets a SiblingCycleGuard look for a repeated node.
 * Both failures are reported as InvalidNodeHierarchy. Names for storing go through the general
 * name check first and then a length limit.
 */
#include "vorn-revision/src/node.h"

#include <array>
#include <cstdio>

#include "vorn-revision/src/repository.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::node {

namespace {

// The value is a mask that may hold several bits; debug_string tests it as a whole.
struct NamedFlag {
  std::string_view name;
  uint16_t value;
};

// The order in which the debug text names them.
constexpr std::array<NamedFlag, 27> kFlagTable{{
    {"NoFlags", NodeFlags::NoFlags},
    {"File", NodeFlags::File},
    {"Link", NodeFlags::Link},
    {"ExternalNameDeprecated", NodeFlags::ExternalNameDeprecated},
    {"Dirty", NodeFlags::Dirty},
    {"Staged", NodeFlags::Staged},
    {"StagedModify", NodeFlags::StagedModify},
    {"StagedAdd", NodeFlags::StagedAdd},
    {"StagedDelete", NodeFlags::StagedDelete},
    {"StagedMove", NodeFlags::StagedMove},
    {"StagedCopy", NodeFlags::StagedCopy},
    {"StagedMerge", NodeFlags::StagedMerge},
    {"StagedMergeConflict", NodeFlags::StagedMergeConflict},
    {"StagedMergeResolved", NodeFlags::StagedMergeResolved},
    {"StagedMergeMine", NodeFlags::StagedMergeMine},
    {"StagedMergeTheirs", NodeFlags::StagedMergeTheirs},
    {"StagedBits", NodeFlags::StagedBits},
    {"StagedMergeBits", NodeFlags::StagedMergeBits},
    {"ActionBits", NodeFlags::ActionBits},
    {"MergeBits", NodeFlags::MergeBits},
    {"DirtyModify", NodeFlags::DirtyModify},
    {"DirtyAdd", NodeFlags::DirtyAdd},
    {"DirtyDelete", NodeFlags::DirtyDelete},
    {"DirtyMove", NodeFlags::DirtyMove},
    {"DirtyCopy", NodeFlags::DirtyCopy},
    {"DirtyBits", NodeFlags::DirtyBits},
    {"Discarded", NodeFlags::Discarded},
}};

// The default argument is evaluated at the call, so the recorded location is that of the caller,
// not of this helper.
StateErrors hierarchy_error(uint32_t node, uint32_t stored_parent, uint32_t walked_parent,
                            std::source_location at = std::source_location::current()) {
  return StateErrors(
      leaf::InvalidNodeHierarchy{.node = node, .expected_parent = walked_parent, .actual_parent = stored_parent}, at);
}

}  // namespace

std::string NodeFlags::debug_string() const {
  std::string out = "NodeFlags(";
  uint16_t covered = 0;
  bool first = true;
  for (const auto& entry : kFlagTable) {
    // A name is printed when it adds at least one bit not yet named. If masks 0x1, 0x2 and 0x3
    // came in that order, bits 0x3 would print the first two and skip the third. A zero mask adds
    // nothing and is skipped as well, so table order decides the text.
    if (!contains(entry.value) || (entry.value & ~covered) == 0) continue;
    if (!first) out += " | ";
    out += entry.name;
    covered |= entry.value;
    first = false;
  }
  const uint16_t left = bits & ~covered;
  // Bits without a name are shown in hex. If nothing was named, the hex is printed even for zero,
  // giving NodeFlags(0x0). The longest text, 0xffff, needs 7 of the 8 bytes with its terminator.
  if (left != 0 || first) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%x", left);
    if (!first) out += " | ";
    out += hex;
  }
  out += ")";
  return out;
}

std::expected<void, StateErrors> Node::check_parent_link(uint32_t stored_parent, uint32_t node,
                                                         uint32_t walked_parent) {
  if (stored_parent != walked_parent) return std::unexpected(hierarchy_error(node, stored_parent, walked_parent));
  return {};
}

// The caller must pass the same guard for all nodes of one walk, since the guard carries the
// memory of earlier nodes.
std::expected<void, StateErrors> Node::walk_step(uint32_t stored_parent, uint32_t node, uint32_t walked_parent,
                                                 SiblingCycleGuard& guard) {
  auto linked = check_parent_link(stored_parent, node, walked_parent);
  if (!linked) return linked;
  if (auto cycle = guard.observe(node)) {
    // The stored parent did match here, so the repeated node is given as its own actual parent to
    // make the error show a difference.
    return std::unexpected(hierarchy_error(cycle->first, cycle->first, cycle->second));
  }
  return {};
}

// Finds a cycle in constant memory by Brent's method: one remembered node is compared with each
// later one and replaced at doubling intervals. If count and power are both 2 when a node arrives,
// it is remembered and power becomes 4, so a cycle of up to 4 nodes returns to it before it is
// replaced. The comparison must come before the replacement for that to hold.
std::optional<std::pair<uint32_t, uint32_t>> SiblingCycleGuard::observe(uint32_t node) noexcept {
  if (found == 1 && node == tortoise) return std::pair{node, parent};
  if (count == power) {
    tortoise = node;
    found = 1;
    // Doubling with the top bit set would wrap to a small value, so power stays at its maximum
    // from there.
    power = static_cast<int32_t>(power) < 0 ? 0xFFFFFFFFu : power * 2;
    count = 0;
  }
  ++count;
  return std::nullopt;
}

std::expected<void, NodeNameError> validate_node_name(std::string_view name) {
  // front() is undefined on an empty view, so emptiness is tested first. An empty name passes this
  // test and goes on to the next.
  if (!name.empty() && name.front() == '\0') {
    return std::unexpected(NodeNameError(leaf::InvalidArguments{"invalid node name: " + std::string(name)}));
  }
  if (util::path::resolves_elsewhere(name)) {
    return std::unexpected(NodeNameError(leaf::InvalidArguments{"invalid node name: " + std::string(name)}));
  }
  if (repository::is_reserved_node_name(name)) {
    return std::unexpected(NodeNameError(leaf::InvalidArguments{"reserved node name: " + std::string(name)}));
  }
  return {};
}

std::expected<void, NodeNameError> validate_node_name_for_store(std::string_view name) {
  auto valid = validate_node_name(name);
  if (!valid) return valid;
  // The limit counts bytes, not characters, and a name of exactly that length passes. The error
  // gives the size and not the name itself.
  if (name.size() > MAX_NODE_NAME_LEN) {
    return std::unexpected(
        NodeNameError(leaf::Oversized{"node name is " + std::to_string(name.size()) +
                                      " bytes, exceeds MAX_NODE_NAME_LEN " + std::to_string(MAX_NODE_NAME_LEN)}));
  }
  return {};
}

}  // namespace vorn_revision::node
