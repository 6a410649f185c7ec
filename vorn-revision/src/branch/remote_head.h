// Moving a branch head whose remote record may stand elsewhere than the
// local one: a merge that took in the remote's head publishes over that
// head while the local head may still stand behind it.
//
//   co_await branch::store_latest_over(context, branch_id, local_head, remote_head, merge_revision, false);
#pragma once

#include "vorn-revision/src/branch.h"

namespace vorn_revision::branch {

// `store_latest`, with the remote's head record moved from `remote_expected`
// and the local one from `expected`; BranchAdvanced, writing nothing
// locally, when either stands elsewhere.
BranchResult<void> store_latest_over(SharedContext repository, Context branch_id, Hash expected, Hash remote_expected,
                                     Hash new_head, bool synced);

}  // namespace vorn_revision::branch
