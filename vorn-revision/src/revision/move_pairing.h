// Path joins over path-sorted change lists, and the second pass of the
// three-way diff that pairs moves: a file moved on one side and edited on the
// other shows under two paths, and everything in a moved directory changes
// its path, so an exact-path join misses them.
//
//   change::sort_by_path(edits);
//   auto at = index_at(edits, "a/b.txt");            // {index, found}
//   auto [begin, end] = indices_below(edits, "a");   // strictly below "a"
//   co_await pair_moved_nodes(edits, unmatched_target, target_moves, conflicts, include_matched);
//
// Every lookup is a binary search over a list sorted once; settled elements
// are flagged and removed once at the end.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-revision/src/change/change.h"

namespace vorn_revision::revision {

using change::NodeChange;
using change::NodeChangeState;
using ConflictList = std::vector<std::pair<NodeChange, NodeChange>>;  // (source change, target change)

struct IndexAt {
  size_t index = 0;  // the change, or where one would be inserted
  bool found = false;
};

// By effective path (`NodeChange::path`), byte order.
IndexAt index_at(const std::vector<NodeChange>& changes, std::string_view path);
// The path `prefix` followed by `rest`, without building it.
IndexAt index_at_joined(const std::vector<NodeChange>& changes, std::string_view prefix, std::string_view rest);
// [begin, end) of the changes strictly below `prefix` ("prefix/...").
std::pair<size_t, size_t> indices_below(const std::vector<NodeChange>& changes, std::string_view prefix);
// `a` covers `b` and differs from it.
bool is_below(const util::path::RelativePath& a, const util::path::RelativePath& b);
void push_unique_path(std::vector<util::path::RelativePath>& paths, const util::path::RelativePath& path);
// The side's path re-rooted from `from_dir` to `to_dir` when it lies strictly below `from_dir`.
void move_below(NodeChangeState& side, std::string_view from_dir, std::string_view to_dir);
// The origin of a relocated change, else "".
std::string_view relocation_source(const NodeChange& change);

// The `to` side is a file or link and differs from `from`.
bool edits(const NodeChange& change);
bool edits_both(const NodeChange& a, const NodeChange& b);
// A different file took the place of an identified file.
bool replaces(const NodeChange& change);
// A copy of the side placed at `path` in `repository`.
NodeChangeState on_target(state::SharedContext repository, const NodeChangeState& side, util::path::RelativePath path);
// Both changes become plain conflicts (flags Conflict) and the pair is kept.
void push_conflict(ConflictList& conflicts, NodeChange source, NodeChange target);

// Pairs source moves with target moves and with target changes at the move
// origin, carries target edits into moved files, follows moved directories
// and records conflicts; leaves `edits` and `unmatched` without their
// settled elements. Nothing happens without target moves or relocated edits.
// Both lists must be sorted by path; `target_moves` is consumed.
state::StateResult<void> pair_moved_nodes(std::vector<NodeChange>& edits, std::vector<NodeChange>& unmatched,
                                          std::vector<NodeChange> target_moves, ConflictList& conflicts,
                                          bool include_matched);

}  // namespace vorn_revision::revision
