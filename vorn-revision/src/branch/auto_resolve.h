// Whether a conflict of a branch diff settles itself: the three versions of
// the file go into scratch files, and when the theirs version is text and a
// line merge of the three is clean, the conflict is replaced by the target
// side's change marked ConflictAutomerged.
//
//   auto resolved = co_await try_auto_resolve_conflict(source_change, target_change);
//   if (resolved && *resolved) emit(Edit(**resolved));   // else the conflict stays
//
// Scratch files live in a private (0700) folder of their own under the
// system temporary folder, created exclusively, and are removed with it
// before the call returns. Nothing in the repository or the working tree is
// touched. Log lines use the target "vorn_revision::branch".
#pragma once

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/change/change.h"

namespace vorn_revision::branch {

// None when the paths differ, a version cannot be written, theirs is not
// diffable text or the merge is not clean; an error only when a node block
// cannot be read.
boost::asio::awaitable<std::expected<std::optional<change::NodeChange>, BranchError>> try_auto_resolve_conflict(
    const change::NodeChange& source, const change::NodeChange& target);

}  // namespace vorn_revision::branch
