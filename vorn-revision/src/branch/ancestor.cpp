/*
 * Finds how two revisions relate in history, in two ways. The line searches page a revision's
 * history into a vector and extend it at its oldest end until a match, a number floor, the end of
 * the history or the depth limit stops them. The merge search follows both parents of merged
 * revisions from two starting points at once; its tasks share one AncestorWalk, whose marks show
 * where the two sides meet, and its result is read after the tasks are joined. An unreadable
 * revision simply ends a line, whereas the merge walk records it as an error.
 */
#include "vorn-revision/src/branch/ancestor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::branch {

namespace {

namespace pa = platform::async;
using state::State;
using state::StateErrors;
using vorn_base::log::Level;

using HashSet = std::unordered_set<Hash, RevisionHasher>;

// Drops the error of a failed load, so the line helpers can treat an unreadable revision as the
// end of the history.
boost::asio::awaitable<std::optional<std::shared_ptr<State>>> try_load(SharedContext repository, Hash revision) {
  auto loading = State::deserialize(std::move(repository), revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

// Starting at `from` lets a caller that extends a line search just the new entries; a `from` equal
// to the size finds nothing.
std::optional<size_t> find_in(const std::vector<Hash>& line, size_t from, const Hash& wanted) {
  for (size_t i = from; i < line.size(); ++i) {
    if (line[i] == wanted) return i;
  }
  return std::nullopt;
}

// Which sides of the merge walk have reached one revision; with both flags set, it belongs to both
// histories.
struct WalkVisit {
  bool source = false;
  bool target = false;
};

// Shared by every walker of one merge walk.
struct AncestorWalk {
  // A revision maps to the same shard for both sides, so one shard lock covers its check and mark,
  // while walkers in other shards need not wait.
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<Hash, WalkVisit, RevisionHasher> visits;
  };

  AncestorWalk(Hash base, uint64_t base_number) : base(base), base_number(base_number) {}

  // Marks `revision` seen by `side`; none when this side saw it before,
  // else whether the other side saw it (a meeting point).
  std::optional<bool> visit(const Hash& revision, uint8_t side) {
    Shard& shard = shards[RevisionHasher{}(revision) % kShards];
    std::lock_guard lock(shard.mu);
    WalkVisit& v = shard.visits[revision];
    bool& mine = side == 0 ? v.source : v.target;
    // For one revision, a first source visit answers false, a later target visit true, and a
    // repeat by either side none. Test and mark share one lock, so when both sides arrive together
    // exactly one of them sees the meeting.
    if (mine) return std::nullopt;
    mine = true;
    return side == 0 ? v.target : v.source;
  }

  // The larger number wins; of equal numbers the first recorded stays.
  void offer(uint64_t number, const Hash& revision) {
    std::lock_guard lock(mu);
    if (!best || best->first < number) best = std::make_pair(number, revision);
  }

  // The bound at which a walker gives up. It starts at the base's number and rises with the best
  // meeting point: with base 10, a best of 14 gives 14, while a best of 8 leaves it at 10.
  uint64_t prune_at_or_below() {
    std::lock_guard lock(mu);
    return best ? std::max(best->first, base_number) : base_number;
  }

  void fail(StateErrors error) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = std::move(error);
  }

  std::array<Shard, kShards> shards;
  // Separate from the shard mutexes; no method holds both kinds, so there is no lock order to
  // keep.
  std::mutex mu;
  std::optional<std::pair<uint64_t, Hash>> best;  // guarded by mu
  // Not changed after construction, like `base_number`, so walkers read it without a lock.
  Hash base;
  uint64_t base_number = 0;
  std::optional<StateErrors> first_error;  // guarded by mu
};

// Drains the set until `join_next` has nothing left. The integers carry no meaning: walkers report
// through the shared AncestorWalk.
boost::asio::awaitable<int> await_children(pa::JoinSet<int>& children) {
  for (;;) {
    auto joining = children.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) co_return 0;  // an abnormal end of a child is ignored
  }
}

// Follows the self parents in its own loop and hands each other parent to a child walker. Say the
// base has number 10, the source runs 15, 13, 11 with 12 as the other parent of 13, and the target
// runs 14, 12. Whichever side reaches 12 second offers it, the bound becomes 12, and a source
// walker arriving at 11 after that stops.
boost::asio::awaitable<int> find_ancestor_walker(std::shared_ptr<AncestorWalk> walk, SharedContext repository,
                                                 Hash start, uint8_t side) {
  pa::JoinSet<int> children;
  Hash current = start;
  while (!current.is_zero()) {
    auto loading = State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      VORN_LOG(Level::Warn, kLogTarget, "Could not deserialize state for {} - aborting walk: {}", current.to_string(),
               loaded.error().to_string());
      // Ends this path alone; the other walkers go on, and a meeting point they find still counts.
      walk->fail(std::move(loaded).error());
      break;
    }
    const auto meeting = walk->visit(current, side);
    // A walker of this side has already been here. Without this stop, histories that split and
    // merge again would be walked once per path.
    if (!meeting) break;
    const Hash revision = (*loaded)->revision();
    const uint64_t number = (*loaded)->revision_number();
    if (*meeting) {
      walk->offer(number, revision);
      break;
    }
    // Relies on parents having smaller numbers than their children, so nothing behind this
    // revision could beat the bound. The mark is already set at this point, so the other side can
    // still meet this walker here.
    if (number <= walk->prune_at_or_below()) break;
    // Still stops at the base when its number could not be read beforehand and the bound therefore
    // began at 0.
    if (current == walk->base) break;
    const Hash second = (*loaded)->parent_other();
    // The child keeps `side`, so its marks count for the same branch as this walker's.
    if (!second.is_zero()) {
      auto child = find_ancestor_walker(walk, repository, second, side);
      children.spawn(vorn_base::runtime::core_runtime(), std::move(child), pa::Locals::current());
    }
    current = (*loaded)->parent_self();
  }
  // Also reached after each break: a walker ends after its children, so joining the two top
  // walkers waits for the whole tree of tasks.
  auto awaiting = await_children(children);
  co_return co_await std::move(awaiting);
}

boost::asio::awaitable<int> top_walker(std::shared_ptr<AncestorWalk> walk, SharedContext repository, BranchPoint point,
                                       uint8_t side) {
  if (side == 0) {
    VORN_LOG(Level::Detail, kLogTarget, "Walking backwards on source branch {} from {}", point.branch.to_string(),
             point.revision.to_string());
  } else {
    VORN_LOG(Level::Detail, kLogTarget, "Walking backwards on target branch {} from {}", point.branch.to_string(),
             point.revision.to_string());
  }
  auto walking = find_ancestor_walker(std::move(walk), std::move(repository), point.revision, side);
  co_return co_await std::move(walking);
}

struct ExtendedLine {
  std::vector<Hash> line;
  bool finished = false;
};

// One extension to the floor 0, on a line the task holds by value.
boost::asio::awaitable<ExtendedLine> extended_line(SharedContext repository, std::vector<Hash> line) {
  // The callee extends `line` by reference, so it must finish before `line` is moved out below.
  auto extending = load_additional_history(std::move(repository), line, 0);
  const bool finished = co_await std::move(extending);
  co_return ExtendedLine{std::move(line), finished};
}

}  // namespace

// Reads the first eight bytes as a little-endian number: 01 02 followed by zeros gives 513, which
// lands in shard 1 (513 % 16). Nothing is mixed in, so an even spread depends on those bytes.
size_t RevisionHasher::operator()(const Hash& hash) const noexcept {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(hash.bytes[i]) << (8 * i);
  return static_cast<size_t>(value);
}

// Falls back to following self parents one load at a time when the batch load returns nothing. The
// result is empty when `start` cannot be read either.
boost::asio::awaitable<std::vector<Hash>> load_history_line(SharedContext repository, Hash start) {
  auto paging = find::batch_load_history(repository, start);
  std::vector<Hash> line = co_await std::move(paging);
  if (!line.empty()) {
    line.reserve(kMaxHistoryDepth);
    co_return line;
  }
  VORN_LOG(Level::Detail, kLogTarget, "Found no revision from {}, walking locally", start.to_string());
  auto reading = try_load(repository, start);
  auto state = co_await std::move(reading);
  if (!state) co_return line;
  line.push_back(start);
  while (line.size() < kLocalHistoryWalk) {
    const Hash parent = (*state)->parent_self();
    if (parent.is_zero()) break;
    auto reading_parent = try_load(repository, parent);
    auto loaded = co_await std::move(reading_parent);
    if (!loaded) break;
    // Added only once loaded, so the fallback line ends at the last readable revision.
    line.push_back(parent);
    state = std::move(loaded);
  }
  co_return line;
}

// Tests the oldest entry alone: with floor 40, a last entry numbered 38 answers true and 41 false.
// Empty or unreadable lines answer true, which tells callers to stop extending.
boost::asio::awaitable<bool> history_reached_floor(SharedContext repository, const std::vector<Hash>& line,
                                                   uint64_t floor) {
  if (line.empty()) co_return true;
  auto reading = try_load(std::move(repository), line.back());
  auto state = co_await std::move(reading);
  if (!state) co_return true;
  co_return (*state)->revision_number() <= floor;
}

// Appends the next page after the oldest entry. True means that the floor was reached or no more
// history can be had; false asks the caller to search the new entries and call again.
boost::asio::awaitable<bool> load_additional_history(SharedContext repository, std::vector<Hash>& line,
                                                     uint64_t floor) {
  if (line.empty()) co_return true;
  auto paging = find::batch_load_history(repository, line.back());
  std::vector<Hash> page = co_await std::move(paging);
  if (page.empty()) co_return true;
  size_t from = 0;
  if (page.front() == line.back()) from = 1;
  // A page without new entries must count as the end, or a caller could loop forever on a line
  // that no longer grows.
  if (from == page.size()) co_return true;
  line.insert(line.end(), page.begin() + static_cast<std::ptrdiff_t>(from), page.end());
  auto testing = history_reached_floor(std::move(repository), line, floor);
  co_return co_await std::move(testing);
}

// Zero is the loosest floor, so a failed read lengthens a search instead of cutting it short.
boost::asio::awaitable<uint64_t> revision_number_or_zero(SharedContext repository, Hash revision) {
  auto loading = State::deserialize(std::move(repository), revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    VORN_LOG(Level::Warn, kLogTarget, "Could not read revision {} to bound a history search: {}", revision.to_string(),
             loaded.error().to_string());
    co_return uint64_t{0};
  }
  co_return (*loaded)->revision_number();
}

// Passed also covers a history that ends early or a `newer` that cannot be read. `newer_number` is
// used just for the log, while `older_number` is the floor.
boost::asio::awaitable<LineSearchOutcome> find_revision_in_history_line(SharedContext repository, Hash newer,
                                                                        uint64_t newer_number, Hash older,
                                                                        uint64_t older_number) {
  VORN_LOG(Level::Detail, kLogTarget, "Follow {} -> {} back to {} -> {}", newer.to_string(), newer_number,
           older.to_string(), older_number);
  if (newer == older) co_return LineSearchOutcome::OnLine;
  auto loading = load_history_line(repository, newer);
  std::vector<Hash> line = co_await std::move(loading);
  size_t scanned = 0;
  for (;;) {
    if (find_in(line, scanned, older)) {
      VORN_LOG(Level::Detail, kLogTarget, "Revision {} -> {} is on the line from {}", older.to_string(), older_number,
               newer.to_string());
      co_return LineSearchOutcome::OnLine;
    }
    scanned = line.size();
    // Checked after the search, so a match in the last page wins over the limit. The line can
    // exceed the limit by part of a page, since the size is tested before extending.
    if (line.size() >= kMaxHistoryDepth) {
      VORN_LOG(Level::Warn, kLogTarget, "Reached maximum history depth of {} following {} back to {}", kMaxHistoryDepth,
               newer.to_string(), older.to_string());
      co_return LineSearchOutcome::DepthReached;
    }
    auto extending = load_additional_history(repository, line, older_number);
    const bool done = co_await std::move(extending);
    if (!done) continue;
    // The page that reaches the floor may itself hold `older`: with 40 wanted, a page running from
    // 45 to 38 ends the extension yet contains it.
    if (find_in(line, scanned, older)) {
      VORN_LOG(Level::Detail, kLogTarget, "Revision {} -> {} is on the line from {}", older.to_string(), older_number,
               newer.to_string());
      co_return LineSearchOutcome::OnLine;
    }
    VORN_LOG(Level::Detail, kLogTarget, "Line from {} passed revision number {} without reaching {}", newer.to_string(),
             older_number, older.to_string());
    co_return LineSearchOutcome::Passed;
  }
}

// Loads and extends both lines in parallel, comparing after each round. None means that no shared
// revision turned up, a depth limit was hit or an extension task failed.
boost::asio::awaitable<std::optional<Hash>> find_common_revision_in_history_lines(SharedContext repository, Hash first,
                                                                                  Hash second) {
  VORN_LOG(Level::Detail, kLogTarget, "Follow {} and {} back until the lines meet", first.to_string(),
           second.to_string());
  const pa::Handle runtime = vorn_base::runtime::core_runtime();
  auto loading_first = runtime.spawn(load_history_line(repository, first), pa::Locals::current());
  auto loading_second = runtime.spawn(load_history_line(repository, second), pa::Locals::current());
  auto joining_first = loading_first.join();
  auto joined_first = co_await std::move(joining_first);
  auto joining_second = loading_second.join();
  auto joined_second = co_await std::move(joining_second);
  // A load that never finished reads as an empty line, as an unreadable start does.
  std::vector<Hash> a = joined_first ? std::move(*joined_first) : std::vector<Hash>();
  std::vector<Hash> b = joined_second ? std::move(*joined_second) : std::vector<Hash>();
  HashSet a_set(a.begin(), a.end());
  HashSet b_set(b.begin(), b.end());
  bool a_finished = false;
  bool b_finished = false;
  size_t a_scanned = 0;
  size_t b_scanned = 0;
  for (;;) {
    for (size_t i = a_scanned; i < a.size(); ++i) {
      if (b_set.contains(a[i])) co_return a[i];
    }
    // Catches new entries of `b` that match older ones of `a`, which the loop above does not
    // revisit: with `a` at 5, 4, 3 and `b` growing from 9, 8, 7 by 6, 5, 4, revision 5 is found
    // here.
    for (size_t i = b_scanned; i < b.size(); ++i) {
      if (a_set.contains(b[i])) co_return b[i];
    }
    a_scanned = a.size();
    b_scanned = b.size();
    // Comes after both scans, so the final pages are compared before giving up.
    if (a_finished && b_finished) co_return std::nullopt;
    // A line that is finished or at the limit stays as it is while the other may still grow.
    const bool grow_a = !a_finished && a.size() < kMaxHistoryDepth;
    const bool grow_b = !b_finished && b.size() < kMaxHistoryDepth;
    if (!grow_a && !grow_b) {
      VORN_LOG(Level::Warn, kLogTarget,
               "Reached maximum history depth of {} following {} and {} back to a shared revision", kMaxHistoryDepth,
               first.to_string(), second.to_string());
      co_return std::nullopt;
    }
    // Both extensions run at once; each task owns its line until it is joined.
    std::optional<pa::JoinHandle<ExtendedLine>> extending_a, extending_b;
    if (grow_a) extending_a = runtime.spawn(extended_line(repository, std::move(a)), pa::Locals::current());
    if (grow_b) extending_b = runtime.spawn(extended_line(repository, std::move(b)), pa::Locals::current());
    if (extending_a) {
      auto joining = extending_a->join();
      auto joined = co_await std::move(joining);
      // The line was moved into the task and is lost with it, so the search cannot go on.
      if (!joined) co_return std::nullopt;
      a = std::move(joined->line);
      a_finished = joined->finished;
      // `a_scanned` still holds the size before the extension, so just the new entries are added.
      a_set.insert(a.begin() + static_cast<std::ptrdiff_t>(a_scanned), a.end());
    }
    if (extending_b) {
      auto joining = extending_b->join();
      auto joined = co_await std::move(joining);
      if (!joined) co_return std::nullopt;
      b = std::move(joined->line);
      b_finished = joined->finished;
      b_set.insert(b.begin() + static_cast<std::ptrdiff_t>(b_scanned), b.end());
    }
  }
}

// Answers the best meeting point, none when the caller should keep `base`, or an error when
// nothing was found and part of the history was unreadable.
BranchResult<std::optional<Hash>> find_common_ancestor_from_merges(SharedContext repository, BranchPoint source,
                                                                   BranchPoint target, Hash base) {
  using Found = std::optional<Hash>;
  // Stays 0 when the base cannot be read, which makes the walk go deeper but does not fail it.
  uint64_t base_number = 0;
  {
    auto loading = State::deserialize(repository, base);
    auto loaded = co_await std::move(loading);
    if (loaded) {
      base_number = (*loaded)->revision_number();
    } else {
      VORN_LOG(Level::Warn, kLogTarget, "Could not read base revision {} to bound the common ancestor search: {}",
               base.to_string(), loaded.error().to_string());
    }
  }
  VORN_LOG(Level::Detail, kLogTarget,
           "Find common ancestor from merges of source branch {} revision {} and target branch {} revision {}, above "
           "base revision {} -> {}",
           source.branch.to_string(), source.revision.to_string(), target.branch.to_string(),
           target.revision.to_string(), base.to_string(), base_number);
  auto walk = std::make_shared<AncestorWalk>(base, base_number);
  {
    pa::JoinSet<int> walkers;
    walkers.spawn(vorn_base::runtime::core_runtime(), top_walker(walk, repository, source, 0), pa::Locals::current());
    walkers.spawn(vorn_base::runtime::core_runtime(), top_walker(walk, repository, target, 1), pa::Locals::current());
    auto awaiting = await_children(walkers);
    co_await std::move(awaiting);
  }
  std::optional<std::pair<uint64_t, Hash>> best;
  std::optional<StateErrors> error;
  {
    std::lock_guard lock(walk->mu);
    best = walk->best;
    error = std::move(walk->first_error);
    // A moved-from optional still holds a value, so it is cleared explicitly.
    walk->first_error.reset();
  }
  // A meeting point outranks a read failure, which then only produces a warning.
  if (best) {
    if (error) {
      VORN_LOG(Level::Warn, kLogTarget,
               "Revision {} -> {} found as common ancestor, but part of the history could not be read, so a newer "
               "common ancestor may exist: {}",
               best->second.to_string(), best->first, error->to_string());
    } else {
      VORN_LOG(Level::Detail, kLogTarget, "Revision {} -> {} found as common ancestor", best->second.to_string(),
               best->first);
    }
    co_return Found(best->second);
  }
  if (!error) {
    VORN_LOG(Level::Detail, kLogTarget,
             "Walk found no common ancestor newer than revision {} -> {}, keeping it as base", base.to_string(),
             base_number);
    co_return Found();
  }
  // With part of the history unread, finding no meeting point does not prove there is none, so the
  // caller gets the failure rather than an empty answer.
  co_return std::unexpected(vorn_error_set::ext::forward_error_any<BranchError>(
      std::move(*error), "Failed to read revision history while searching for a common ancestor"));
}

}  // namespace vorn_revision::branch
