// The conflict pairs a merge leaves, realized into the working tree and the
// staged State after the plain changes (realize.h). Per same-path pair:
// "~theirs" and "~base" beside the file, for text also "~mine", then a line
// merge with markers into the file; a clean merge leaves only the merged
// file. Then the staged node with its merge marks, one counter and one file
// event per pair, and a progress event at the end.
//
//   auto args = std::make_shared<ConflictRealize>();   // staged, repository, operation, states, pairs, ...
//   auto done = co_await realize_conflicts(std::move(args));
//
// One task per pair, at most 1,000 unfinished; the first error is returned
// after every spawned task ended, and no pair is spawned once an error was
// seen. Log lines use the target "vorn_revision::fs::realize".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vorn-revision/src/fs/realize.h"

namespace vorn_revision::fs::realize {

// What the merge was, for the staged State's conflict mark; None marks
// nothing and fails a pair that needs a mark.
enum class MergeKind : uint8_t { None = 0, Merge = 1, CherryPick = 2, Revert = 3 };
inline constexpr size_t kConflictTasksInFlight = 1000;

using ConflictPair = std::pair<NodeChange, NodeChange>;  // source change, target change

struct ConflictRealize {
  SharedState staged;  // null: nothing is staged
  SharedContext repository;
  SharedOperation operation;
  SharedState base;    // the "~base" nodes
  SharedState source;  // the incoming ("~theirs") nodes
  SharedState target;  // accepted, not read
  std::shared_ptr<const std::vector<ConflictPair>> conflicts;
  SharedStats stats;  // files_merged, files_conflicted
  MergeKind merge_kind = MergeKind::None;
  // Each pair's outcome without merged text or a divergent-move file; side
  // files are removed afterwards.
  bool outcome_only = false;
};

SyncResult<void> realize_conflicts(std::shared_ptr<const ConflictRealize> args);

}  // namespace vorn_revision::fs::realize
