// Whether a conflict of the three-way diff was already settled by a merge:
// the last change one side made to a path is looked up in revision history,
// and when the other side's line of that file holds a merge from the first
// side at or after that change, the change is already merged.
//
//   auto merged = co_await is_last_change_merged(own_branch, other_branch, base, own_change, other_change);
//   auto outcome = co_await check_conflict_pair(std::move(permit), index, source_branch, target_branch,
//                                               base, source_change, target_change);
//
// Walks only read States and blocks; every walk stops at the base revision.
// Log target "vorn_revision::revision".
#pragma once

#include <cstddef>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/change/change.h"

namespace vorn_revision::revision {

inline constexpr std::string_view kRevisionLogTarget = "vorn_revision::revision";

// The answer for one conflict pair.
struct HistoryWalkOutcome {
  size_t conflict_index = 0;
  bool source_merged = false;  // the source change already reached the target side
  bool target_merged = false;  // the target change already reached the source side
  bool operator==(const HistoryWalkOutcome&) const = default;
};

// True when the own change's last modification is found merged into the
// other branch's line of the path. `own_branch` is the branch the own change
// was made on.
state::StateResult<bool> is_last_change_merged(vorn_base::types::Context own_branch,
                                               vorn_base::types::Context other_branch, state::SharedState base,
                                               change::NodeChange own, change::NodeChange other);

// Both directions for one pair; the permit is given back when it ends.
state::StateResult<HistoryWalkOutcome> check_conflict_pair(platform::async::Permit permit, size_t conflict_index,
                                                           vorn_base::types::Context source_branch,
                                                           vorn_base::types::Context target_branch,
                                                           state::SharedState base, change::NodeChange source,
                                                           change::NodeChange target);

}  // namespace vorn_revision::revision
