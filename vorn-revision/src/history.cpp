#include "vorn-revision/src/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::history {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Context;

struct Line {
  std::vector<Hash> entries;
  Hash head;
  bool local = true;
  size_t fresh = 0;  // entries appended in this pass
};

// Up to kLocalSteps first-parent steps in the local store. A revision that
// is not held is still appended, and turns the line remote.
boost::asio::awaitable<std::expected<void, HistoryError>> walk_local(SharedContext repository, Line& line) {
  for (size_t steps = 0; steps < kLocalSteps && !line.head.is_zero(); ++steps) {
    const Hash current = line.head;
    line.entries.push_back(current);
    line.fresh += 1;
    if (!co_await immutable::is_stored_local(repository, vorn_base::types::Address{current, Context::zero()})) {
      line.local = false;
      co_return std::expected<void, HistoryError>{};
    }
    auto loading = state::State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<HistoryError>(
          std::move(loaded).error(), fmt::format("failed to deserialize state {}", current.to_string())));
    line.head = (*loaded)->parent_self();
  }
  co_return std::expected<void, HistoryError>{};
}

BranchPointSplit cut(const Line& a, const Line& b, size_t at_a, size_t at_b) {
  return BranchPointSplit{std::vector<Hash>(a.entries.begin(), a.entries.begin() + static_cast<std::ptrdiff_t>(at_a)),
                          a.entries[at_a],
                          std::vector<Hash>(b.entries.begin(), b.entries.begin() + static_cast<std::ptrdiff_t>(at_b))};
}

// Only pairs with at least one entry of this pass: B's new entries against
// all of A, then A's new entries against B's older ones.
std::optional<BranchPointSplit> compare(const Line& a, const Line& b) {
  const size_t b_old = b.entries.size() - b.fresh;
  for (size_t j = b_old; j < b.entries.size(); ++j) {
    auto hit = std::find(a.entries.begin(), a.entries.end(), b.entries[j]);
    if (hit != a.entries.end()) return cut(a, b, static_cast<size_t>(hit - a.entries.begin()), j);
  }
  for (size_t i = a.entries.size() - a.fresh; i < a.entries.size(); ++i) {
    auto end = b.entries.begin() + static_cast<std::ptrdiff_t>(b_old);
    auto hit = std::find(b.entries.begin(), end, a.entries[i]);
    if (hit != end) return cut(a, b, i, static_cast<size_t>(hit - b.entries.begin()));
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<BranchPointSplit, HistoryError>> find_branch_point(SharedContext repository,
                                                                                        Hash a, Hash b) {
  if (a.is_zero() && b.is_zero()) co_return std::unexpected(HistoryError::internal("failed to find a branch point"));
  Line line_a{{}, a};
  Line line_b{{}, b};
  while (true) {
    line_a.fresh = 0;
    line_b.fresh = 0;
    for (Line* line : {&line_a, &line_b}) {
      if (!line->local) continue;
      auto walking = walk_local(repository, *line);
      auto walked = co_await std::move(walking);
      if (!walked) co_return std::unexpected(std::move(walked).error());
    }
    // A line that left the local store ends: no revision list continues it.
    for (Line* line : {&line_a, &line_b}) {
      if (!line->local && !line->head.is_zero()) {
        VORN_LOG(Level::Debug, kLogTarget, "No revision list continues the line at {}", line->head.to_string());
        line->head = Hash::zero();
      }
    }
    if (auto split = compare(line_a, line_b)) co_return std::move(*split);
    if (line_a.head.is_zero() && line_b.head.is_zero())
      co_return BranchPointSplit{std::move(line_a.entries), Hash::zero(), std::move(line_b.entries)};
  }
}

}  // namespace vorn_revision::history
