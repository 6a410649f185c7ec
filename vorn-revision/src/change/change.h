// Change records: what differs at one path between two trees. Diffs stream
// them (state/stream.h); realize, commit, the three-way diff and merges read
// them. Plain values: the handles they hold to a repository or a State are
// shared, everything else is copied.
//
//   NodeChange c{.action = FileAction::Add, .flags = Flags::Staged, .from = NodeChangeState::invalid(...), .to = side};
//   change::sort_by_path(changes);
//   change::reverse(changes);   // the list that undoes it
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::change {

using state::StateErrors;

enum class FileAction : uint16_t { Keep = 0, Add = 1, Delete = 2, Move = 3, Copy = 4, Graft = 5 };

// "M", "A", "D", "V", "C", "G".
std::string_view as_string_short(FileAction action) noexcept;
// The action a node's staged flags record; Graft never comes from flags.
FileAction from_node_flags(uint16_t flags) noexcept;

namespace Flags {
inline constexpr uint16_t None = 0x0;
inline constexpr uint16_t Modify = 0x1;
inline constexpr uint16_t Merge = 0x2;
inline constexpr uint16_t Conflict = 0x6;
inline constexpr uint16_t ConflictResolved = 0xE;
inline constexpr uint16_t ConflictAutomerged = 0x16;
inline constexpr uint16_t ConflictMine = 0x26;
inline constexpr uint16_t ConflictTheirs = 0x46;
inline constexpr uint16_t Staged = 0x80;
inline constexpr uint16_t Dirty = 0x100;
inline constexpr uint16_t LocalMode = 0x200;
}  // namespace Flags

// One side of a change: a node of a State as it was when the side was taken.
struct NodeChangeState {
  state::NodeMapping mapping;
  std::optional<fs::filesystem_provider::FileInfo> observed;  // from a working-copy scan only
  uint16_t flags = 0;
  vorn_base::types::Address address;
  uint16_t mode = 0;

  // A side without a node (id INVALID) at `path`.
  static NodeChangeState invalid(state::SharedContext repository, state::SharedState state,
                                 util::path::RelativePath path);
  bool has_node() const noexcept { return mapping.node != 0 && mapping.node != node::NO_NODE; }
  const util::path::RelativePath& path() const noexcept { return mapping.path; }
  // Content hash or executable bit differ; the context halves are not compared.
  bool differs_from(const NodeChangeState& other) const noexcept;
  state::StateResult<node::Node> get_node() const;
};

struct NodeChange {
  FileAction action = FileAction::Keep;
  uint16_t flags = Flags::None;
  NodeChangeState from;
  NodeChangeState to;

  // The live side: `from` for a Delete, else `to`.
  const NodeChangeState& live() const noexcept { return action == FileAction::Delete ? from : to; }
  const util::path::RelativePath& path() const noexcept { return live().path(); }
  void reverse();
  std::optional<util::path::RelativePath> relocated_from() const;
  // Zero for a link, else the live side's address context.
  vorn_base::types::Context move_identity() const noexcept;
  bool is_case_variant() const;
  state::StateResult<bool> is_directory() const;
};

void reverse(std::vector<NodeChange>& changes);
// Bytewise by path; not stable.
void sort_by_path(std::vector<NodeChange>& changes);
void sort_conflict_by_path(std::vector<std::pair<NodeChange, NodeChange>>& pairs);
bool is_link_replacement(const NodeChange& change) noexcept;
state::StateResult<bool> is_conflict(const NodeChange& a, const NodeChange& b);

}  // namespace vorn_revision::change

namespace vorn_revision::state {
// A Move from `from` to `to`, with Modify when they differ.
change::NodeChange moved(change::NodeChangeState from, change::NodeChangeState to);
// Whether the change's other side is `state` itself and it moves an identified file.
bool changes_own_file(const State& state, const change::NodeChange& change) noexcept;
}  // namespace vorn_revision::state
