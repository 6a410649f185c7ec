// Searches for the newest revision two sides share, for the base of a merge:
// first-parent history lines (grown in pages while shorter than 500), a
// revision on the line of a newer one, the first revision two lines share,
// and a concurrent walk back from both sides that also follows the second
// parents of merges and stops at a known base.
//
//   auto outcome = co_await find_revision_in_history_line(context, newer, newer_n, older, older_n);
//   auto met = co_await find_common_revision_in_history_lines(context, first, second);   // none: no meeting
//   auto newest = co_await find_common_ancestor_from_merges(context, source_side, target_side, base);
//
// Unreadable revisions end lines and walkers without failing a search; only
// the merge walk fails, when it found nothing and part of the history could
// not be read. Log target "vorn_revision::branch".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn-revision/src/branch.h"

namespace vorn_revision::branch {

// A line is extended only while it holds fewer revisions than this.
inline constexpr size_t kMaxHistoryDepth = 500;
// Revisions of the walk over local states when no history page comes back.
inline constexpr size_t kLocalHistoryWalk = 100;

enum class LineSearchOutcome : uint8_t { OnLine = 0, Passed = 1, DepthReached = 2 };

// Hashes a revision hash by its first eight bytes (little-endian): revision
// hashes are already uniformly spread.
struct RevisionHasher {
  size_t operator()(const Hash& hash) const noexcept;
};

// The first-parent line from `start`, newest first; empty when `start` cannot be read.
boost::asio::awaitable<std::vector<Hash>> load_history_line(SharedContext repository, Hash start);
// Appends the next page; true when the line cannot or need not grow further.
boost::asio::awaitable<bool> load_additional_history(SharedContext repository, std::vector<Hash>& line, uint64_t floor);
// The last entry is numbered at most `floor`, cannot be read, or the line is empty.
boost::asio::awaitable<bool> history_reached_floor(SharedContext repository, const std::vector<Hash>& line,
                                                   uint64_t floor);
// 0 when the revision cannot be read.
boost::asio::awaitable<uint64_t> revision_number_or_zero(SharedContext repository, Hash revision);

boost::asio::awaitable<LineSearchOutcome> find_revision_in_history_line(SharedContext repository, Hash newer,
                                                                        uint64_t newer_number, Hash older,
                                                                        uint64_t older_number);
boost::asio::awaitable<std::optional<Hash>> find_common_revision_in_history_lines(SharedContext repository, Hash first,
                                                                                  Hash second);
// The newest revision reached from both sides above `base`; none when the walks met nowhere.
BranchResult<std::optional<Hash>> find_common_ancestor_from_merges(SharedContext repository, BranchPoint source,
                                                                   BranchPoint target, Hash base);

}  // namespace vorn_revision::branch
