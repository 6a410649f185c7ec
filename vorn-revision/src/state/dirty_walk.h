// The dirty paths of a State: a walk down the Dirty marks (and through
// linked repositories) that lists the paths whose own change counts, for
// commit (carrying unstaged changes), merge, and the staged-state rebase of
// sync, which marks the old staged State's dirty paths again on top of a new
// current State.
//
//   std::vector<RelativePath> found;
//   auto walked = co_await collect_dirty_paths_inner(state, context, buf, found, 0,
//   DirtyWalkOptions::from_context(true)); auto staged = co_await rebase_staged_state(old_staged, new_current, context,
//   /*forced=*/false);
//
// The walk runs in the caller's task, one node at a time. Paths come out in
// depth-first order of the child chains; on an error the list holds what was
// found so far and is to be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::state {

struct DirtyWalkOptions {
  bool skip_staged = false;  // leave out nodes that are staged too (commit)
  bool forced = false;       // the command's force flag: the filter excludes nothing

  static DirtyWalkOptions from_context(bool skip_staged);
};

// Links are followed while fewer than this many are open around the walk.
inline constexpr uint64_t kDirtyLinkNestingLimit = 8;

// Whether the walk enters a node: a directory that is neither deleted nor moved dirty.
bool dirty_path_descends(uint16_t flags) noexcept;
// Whether a dirty node's own path is reported: it has an action, is not
// skipped as staged, and is not a new directory with content (its content
// stands for it).
bool dirty_path_contributes(uint16_t flags, uint32_t first_child, bool skip_staged) noexcept;

// The dirty paths below `start` (never `start` itself), appended to `found`.
StateResult<void> collect_dirty_paths_inner(SharedState state, SharedContext context, util::path::RelativePathBuf& path,
                                            std::vector<util::path::RelativePath>& found, uint32_t start,
                                            DirtyWalkOptions options);
StateResult<void> collect_dirty_paths_linked(SharedState state, SharedContext context,
                                             util::path::RelativePathBuf& path,
                                             std::vector<util::path::RelativePath>& found, uint32_t start,
                                             filter::FilterStates states, DirtyWalkOptions options,
                                             uint64_t link_nesting);

// The record hash of the new staged State: the old staged State's dirty
// paths marked on top of the new current State; none when nothing dirty
// survives. Starts no filesystem operation when nothing is dirty.
StateResult<std::optional<vorn_base::types::Hash>> rebase_staged_state(vorn_base::types::Hash old_staged,
                                                                       vorn_base::types::Hash new_current,
                                                                       SharedContext context, bool forced);

}  // namespace vorn_revision::state
