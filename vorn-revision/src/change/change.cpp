/*
 * Classifies, inverts, orders and compares the records that describe one path on two sides. A
 * Delete is read through `from` and the other actions through `to`, so path, sort order and move
 * identity follow the live side. Answers held in the record come back directly; questions about
 * directories load a node from the side's State and are therefore coroutines.
 */
#include "vorn-revision/src/change/change.h"

#include <algorithm>
#include <cstring>

namespace vorn_revision::change {

namespace {

using node::NodeFlags;

// Needs the whole mask, since masks overlap: flags 0x2 (Merge) share a bit with Conflict (0x6),
// yet 0x2 & 0x6 is 0x2, so the test fails.
constexpr bool all(uint16_t flags, uint16_t mask) noexcept { return (flags & mask) == mask; }

// File, link or directory.
constexpr int kind_of(uint16_t flags) noexcept {
  if ((flags & NodeFlags::File) != 0) return 1;
  if ((flags & NodeFlags::Link) != 0) return 2;
  return 0;
}

}  // namespace

std::string_view as_string_short(FileAction action) noexcept {
  switch (action) {
    case FileAction::Keep: return "M";
    case FileAction::Add: return "A";
    case FileAction::Delete: return "D";
    case FileAction::Move: return "V";
    case FileAction::Copy: return "C";
    case FileAction::Graft: return "G";
  }
  return "?";
}

// The first mask that matches in full wins, so the order of the tests decides when several would
// match; no match gives Keep.
FileAction from_node_flags(uint16_t flags) noexcept {
  if (all(flags, NodeFlags::StagedDelete)) return FileAction::Delete;
  if (all(flags, NodeFlags::StagedAdd)) return FileAction::Add;
  if (all(flags, NodeFlags::StagedMove)) return FileAction::Move;
  if (all(flags, NodeFlags::StagedCopy)) return FileAction::Copy;
  return FileAction::Keep;
}

NodeChangeState NodeChangeState::invalid(state::SharedContext repository, state::SharedState state,
                                         util::path::RelativePath path) {
  NodeChangeState side;
  side.mapping = state::NodeMapping{
      .repository = std::move(repository), .state = std::move(state), .path = std::move(path), .node = node::NO_NODE};
  return side;
}

bool NodeChangeState::differs_from(const NodeChangeState& other) const noexcept {
  // Only bit 0 of the mode counts: 0644 against 0755 differs, 0644 against 0664 does not.
  return address.hash != other.address.hash || ((mode ^ other.mode) & 1) != 0;
}

state::StateResult<node::Node> NodeChangeState::get_node() const {
  return mapping.state->node(mapping.repository, mapping.node);
}

void NodeChange::reverse() {
  switch (action) {
    case FileAction::Add:
    case FileAction::Copy: action = FileAction::Delete; break;
    case FileAction::Delete:
      // A conflict whose `to` side is a staged delete stays a Delete. The test reads `to` and the
      // conflict bits, so it has to run before the swap and the masking below.
      if (!(all(flags, Flags::Conflict) && all(to.flags, NodeFlags::StagedDelete))) action = FileAction::Add;
      break;
    default: break;
  }
  std::swap(from, to);
  flags &= Flags::Modify;
}

std::optional<util::path::RelativePath> NodeChange::relocated_from() const {
  if (action == FileAction::Delete || !from.has_node() || from.path().is_root()) return std::nullopt;
  if (from.path().as_str() == path().as_str()) return std::nullopt;
  return from.path();
}

vorn_base::types::Context NodeChange::move_identity() const noexcept {
  const auto& side = live();
  if ((side.flags & NodeFlags::Link) != 0) return vorn_base::types::Context::zero();
  return side.address.context;
}

bool NodeChange::is_case_variant() const {
  // Compares lowercased paths, so "Readme.md" to "README.md" qualifies, but only for a file with
  // unmodified content.
  return action == FileAction::Move && !from.path().is_root() &&
         from.path().as_lowercase_str() == to.path().as_lowercase_str() && (flags & Flags::Modify) == 0 &&
         (from.flags & NodeFlags::File) != 0;
}

state::StateResult<bool> NodeChange::is_directory() const {
  const NodeChangeState& side = to.has_node() ? to : from;
  auto reading = side.get_node();
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record).error());
  co_return record->is_directory();
}

void reverse(std::vector<NodeChange>& changes) {
  // Undoing runs last change first, hence the list is turned round as well as each record.
  std::reverse(changes.begin(), changes.end());
  for (auto& change : changes) change.reverse();
}

void sort_by_path(std::vector<NodeChange>& changes) {
  if (changes.size() < 2) return;
  // A Delete sorts by its `from` path. Bytewise order puts "a-b" before "a/b", so a directory's
  // entries need not directly follow it.
  std::sort(changes.begin(), changes.end(),
            [](const NodeChange& a, const NodeChange& b) { return a.path().as_str() < b.path().as_str(); });
}

void sort_conflict_by_path(std::vector<std::pair<NodeChange, NodeChange>>& pairs) {
  if (pairs.size() < 2) return;
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.second.path().as_str() < b.second.path().as_str(); });
}

bool is_link_replacement(const NodeChange& change) noexcept {
  if (!change.from.has_node() || !change.to.has_node()) return false;
  const int from = kind_of(change.from.flags);
  const int to = kind_of(change.to.flags);
  // File against directory (1 and 0) differs too, but is no link replacement.
  return from != to && (from == 2 || to == 2);
}

state::StateResult<bool> is_conflict(const NodeChange& a, const NodeChange& b) {
  if (a.action == FileAction::Delete && b.action == FileAction::Delete) co_return false;
  auto testing_a = a.is_directory();
  auto dir_a = co_await std::move(testing_a);
  if (!dir_a) co_return std::unexpected(std::move(dir_a).error());
  auto testing_b = b.is_directory();
  auto dir_b = co_await std::move(testing_b);
  if (!dir_b) co_return std::unexpected(std::move(dir_b).error());
  if (*dir_a && *dir_b) co_return false;
  // Two non-directories clash only on content hash; a differing mode alone is no conflict. A
  // directory against a non-directory always is.
  if (!*dir_a && !*dir_b) co_return a.to.address.hash != b.to.address.hash;
  co_return true;
}

}  // namespace vorn_revision::change

namespace vorn_revision::state {

change::NodeChange moved(change::NodeChangeState from, change::NodeChangeState to) {
  // Compared first, because both sides are moved from in the return below.
  const uint16_t flags = from.differs_from(to) ? change::Flags::Modify : change::Flags::None;
  return change::NodeChange{
      .action = change::FileAction::Move, .flags = flags, .from = std::move(from), .to = std::move(to)};
}

bool changes_own_file(const State& state, const change::NodeChange& change) noexcept {
  const bool delete_live = change.action == change::FileAction::Delete;
  const auto& live = delete_live ? change.from : change.to;
  const auto& other = delete_live ? change.to : change.from;
  // Matches the State object by pointer: a second State loaded from the same revision does not
  // count.
  return other.mapping.state.get() == &state && (live.flags & node::NodeFlags::File) != 0 &&
         !live.address.context.is_zero();
}

}  // namespace vorn_revision::state
