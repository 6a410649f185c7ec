/*
 * Picks the revision and the side, local or remote, that a sync aims at, in up to two steps.
 * choose_target settles what the two latest hashes and the divergent flag can decide. If it sets
 * needs_branch_point, both sides exist and target is still unset, so the answer has to come from
 * choose_after_branch_point once the BranchPointSides are known. Both work from their arguments
 * alone.
 */
#include "vorn-revision/src/revision/sync_internal.h"

namespace vorn_revision::revision::sync {

TargetChoice choose_target(const TargetInputs& in) {
  const bool has_local = !in.local_latest.is_zero();
  const bool has_remote = !in.remote_latest.is_zero();
  TargetChoice c;
  c.divergent = in.divergent;
  if (!in.divergent && has_remote && (!has_local || in.local_latest == in.remote_latest)) {
    c.target = in.remote_latest;
    c.location = VornBranchLocation::Remote;
    c.log = "Local latest is synchronized with remote, pick remote latest as target";
    return c;
  }
  // Equal hashes also land here when in.divergent is set, since the shortcut above requires a
  // non-divergent state.
  if (has_remote && has_local) {
    c.needs_branch_point = true;
    return c;
  }
  if (has_local) {
    c.target = in.local_latest;
    return c;
  }
  // A remote without a local gets this far only if in.divergent is set; otherwise the first branch
  // has taken it.
  if (has_remote) {
    c.target = in.remote_latest;
    c.location = VornBranchLocation::Remote;
    return c;
  }
  c.no_remote = true;
  return c;
}

TargetChoice choose_after_branch_point(const TargetInputs& in, BranchPointSides sides) {
  TargetChoice c;
  c.divergent = true;
  const auto local = [&](std::string_view log) {
    c.target = in.local_latest;
    c.location = VornBranchLocation::Local;
    c.log = log;
  };
  const auto remote = [&](std::string_view log) {
    c.target = in.remote_latest;
    c.location = VornBranchLocation::Remote;
    c.log = log;
  };
  if (!sides.remote_only && !sides.local_only) {
    local("Current revision is at local latest, nothing to sync");
  } else if (sides.remote_only && !sides.local_only) {
    remote("Remote branch is ahead of local and convergent, pick remote latest as target");
  } else if (!sides.remote_only) {
    // local_only must be true here, because the case with both flags clear was handled first.
    c.divergent = false;
    if (in.force) {
      remote("Local branch ahead of remote and convergent, but pick remote latest as force flag is set");
    } else {
      local("Local branch ahead of remote and convergent, pick local latest as target");
    }
  } else if (in.force) {
    remote("Local and remote branch has diverged, pick remote latest as force flag is set");
  } else if (in.current != in.local_latest) {
    local("Local and remote branch has diverged, pick local latest as target as it is ahead of current revision");
  } else {
    remote("Local and remote branch has diverged, pick remote latest as target as current revision is local latest");
  }
  return c;
}

}  // namespace vorn_revision::revision::sync
