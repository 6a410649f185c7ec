// How two revisions relate on first-parent history: the revisions only each
// side has, and the first revision both lines share (the branch point).
//
//   auto split = co_await history::find_branch_point(context, remote_latest, local_latest);
//   bool remote_ahead = split->a_only.size() > 0 && split->b_only.empty();
#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::history {

namespace leaf = vorn_base::error;
using repository::context::SharedContext;
using vorn_base::types::Hash;

inline constexpr std::string_view kLogTarget = "vorn_revision::history";
// Local first-parent steps per line before the lines are compared again.
inline constexpr size_t kLocalSteps = 10;
// Revisions per line: a history longer than this is not followed further.
inline constexpr size_t kMaxLine = 1'000'000;

struct [[nodiscard]] HistoryError : vorn_error_set::set::ErrorSetOf<HistoryError, leaf::RevisionKinds> {
  using ErrorSet::ErrorSet;
  bool is_slow_down() const noexcept { return is<leaf::SlowDown>(); }
};

struct BranchPointSplit {
  std::vector<Hash> a_only;  // newest first, above the branch point
  Hash point;                // zero when the lines never met
  std::vector<Hash> b_only;
  bool operator==(const BranchPointSplit&) const = default;
};

// Walks both first-parent lines until they meet: in the local store while it
// holds the line, then one remote history page per line and pass (both
// asked for at once, their state records kept locally). A line the remote
// cannot continue ends. A line whose history comes back to a revision it
// holds, or grows past kMaxLine, ends as well; when the lines then never
// met, the search fails ("failed to find a branch point").
// Appends the page's revisions from `start` on (`start` itself once); gives
// how many were appended and the revision the next page starts at (zero at
// the end of history or when the page lacks `start`).
std::pair<size_t, Hash> extend_line_from_page(std::vector<Hash>& line, const protocol::RevisionListResponse& page,
                                              const Hash& start);

boost::asio::awaitable<std::expected<BranchPointSplit, HistoryError>> find_branch_point(SharedContext repository,
                                                                                        Hash a, Hash b);

}  // namespace vorn_revision::history
