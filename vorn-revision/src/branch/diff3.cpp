/*
 * Turns two branch points into a stream of diff items measured from a base revision. The base
 * comes from the history lines when both points lie on one branch, otherwise from the branch
 * stacks, and a walk over merges may then replace it. The revision engine runs as its own task and
 * feeds one channel; a relay takes items from it, offers conflicts to automatic resolution and
 * sends the results into the caller's channel. The collector drains that second channel before it
 * joins the task and builds one result.
 */
#include "vorn-revision/src/branch/diff3.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch/ancestor.h"
#include "vorn-revision/src/branch/auto_resolve.h"

namespace vorn_revision::branch {

namespace {

namespace pa = platform::async;
using revision::Diff3Message;
using revision::Diff3Summary;
using revision::DiffItem;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

constexpr std::string_view kDiffFailed = "Failed to calculate branch diff";

// One side's stack: local metadata, else the remote's; empty when neither answers.
boost::asio::awaitable<std::vector<BranchPoint>> side_stack(SharedContext repository, Context branch, bool source) {
  const std::string_view side = source ? "source" : "target";
  auto reading = metadata(repository, branch);
  auto read = co_await std::move(reading);
  // A successful local read is final even when its stack is empty; the remote is asked only when
  // the read itself fails.
  if (read) {
    auto found = stack(*read);
    VORN_LOG(Level::Detail, kLogTarget, "Loaded local metadata for {} branch {}, found stack {}", side,
             branch.to_string(), stack_debug(found));
    co_return found;
  }
  auto connecting = repository->remote();
  auto connection = co_await std::move(connecting);
  if (!connection) {
    VORN_LOG(Level::Detail, kLogTarget, "No local {} branch metadata available and have no remote", side);
    co_return std::vector<BranchPoint>();
  }
  auto asking = metadata_remote(repository, *connection, branch);
  auto asked = co_await std::move(asking);
  if (!asked) {
    VORN_LOG(Level::Detail, kLogTarget, "No local or remote {} branch metadata available", side);
    // A failed lookup ends as an empty stack, which the caller cannot tell from a branch without
    // one. A match stays possible if the other side's stack names this branch.
    co_return std::vector<BranchPoint>();
  }
  auto found = stack(*asked);
  VORN_LOG(Level::Detail, kLogTarget, "Loaded remote metadata for {} branch {}, found stack {}", side,
           branch.to_string(), stack_debug(found));
  co_return found;
}

struct PointPair {
  Hash source;
  Hash target;
  Context branch;
};

// Looks for a branch both sides touch: the source's stack names the target's branch, the target's
// stack names the source's, or both name a third. A side already on that branch contributes its
// own revision, the other its stack entry. With source {feature, s1}, stack [{main, b1}] and
// target {main, t3}, the first loop yields {b1, t3, main}.
std::optional<PointPair> match_stacks(const BranchPoint& source, const BranchPoint& target,
                                      const std::vector<BranchPoint>& source_stack,
                                      const std::vector<BranchPoint>& target_stack) {
  for (const BranchPoint& entry : source_stack) {
    if (entry.branch == target.branch) return PointPair{entry.revision, target.revision, target.branch};
  }
  // Entries are tried in the target stack's order and the first match wins, so an earlier entry
  // naming a third shared branch is taken before a later one naming the source's branch.
  for (const BranchPoint& entry : target_stack) {
    if (entry.branch == source.branch) return PointPair{source.revision, entry.revision, source.branch};
    for (const BranchPoint& mine : source_stack) {
      if (mine.branch == entry.branch) return PointPair{mine.revision, entry.revision, entry.branch};
    }
  }
  return std::nullopt;
}

// Offers a conflict to automatic resolution, then hands the item on.
BranchResult<void> emit_diff_item_with_auto_resolve(DiffItem item, bool auto_resolve, BranchDiffSender& sender) {
  using Done = std::expected<void, BranchError>;
  // An edit passes through untouched. For a conflict, a failed attempt ends the relay with its
  // error, while an attempt that yields no merged change leaves the pair to be sent as a conflict.
  if (auto_resolve && !item.is_edit()) {
    auto resolving = try_auto_resolve_conflict(item.pair().first, item.pair().second);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    if (*resolved) item = DiffItem::edit(std::move(**resolved));
  }
  auto sending = sender.send(BranchDiffMessage(std::move(item)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(BranchError::internal("diff3 channel closed"));
  co_return Done();
}

// Moves the engine's items to the caller's channel while the engine runs;
// dropping the engine's task set ends the engine with the relay.
BranchResult<Diff3Summary> relay_revision_diff3(pa::JoinSet<std::expected<Diff3Summary, state::StateErrors>> engine,
                                                pa::Receiver<Diff3Message> items, bool auto_resolve,
                                                BranchDiffSender& sender) {
  // The channel is drained before the engine is joined. It holds a limited number of messages, so
  // an engine with more items than that would wait for room while this side waited for the engine.
  for (;;) {
    auto receiving = items.recv();
    auto received = co_await std::move(receiving);
    if (!received) break;
    if (!*received)
      co_return std::unexpected(forward_error_any<BranchError>(std::move(*received).error(), kDiffFailed));
    auto emitting = emit_diff_item_with_auto_resolve(std::move(**received), auto_resolve, sender);
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return std::unexpected(std::move(emitted).error());
  }
  // The joined value is peeled in layers: no task in the set, a task that did not finish, an error
  // from the engine, and last the summary, which ***joined reaches.
  auto joining = engine.join_next();
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(BranchError::internal("3-way diff task missing"));
  if (!*joined) co_return std::unexpected(BranchError::internal_with_context(std::move(*joined).error(), kDiffFailed));
  if (!**joined) co_return std::unexpected(forward_error_any<BranchError>(std::move(**joined).error(), kDiffFailed));
  co_return ***joined;
}

}  // namespace

// Reduces both sides to points on one shared branch, then orders the points by revision number to
// find where they meet. Only a missing shared branch returns nothing; a pair yields a revision, if
// need be the older point itself.
boost::asio::awaitable<std::optional<Hash>> find_common_ancestor_from_branch_points(
    SharedContext repository, BranchPoint source, BranchPoint target, std::vector<BranchPoint> source_stack,
    std::vector<BranchPoint> target_stack) {
  VORN_LOG(Level::Detail, kLogTarget,
           "Find common ancestor from branch points of source branch {} revision {} and target branch {} revision {}",
           source.branch.to_string(), source.revision.to_string(), target.branch.to_string(),
           target.revision.to_string());
  const auto pair = match_stacks(source, target, source_stack, target_stack);
  if (!pair) co_return std::nullopt;
  if (pair->source == pair->target) {
    VORN_LOG(Level::Detail, kLogTarget, "Found common branch {} in the branch stacks, both sides at branch point {}",
             pair->branch.to_string(), pair->source.to_string());
    co_return pair->source;
  }
  // Both numbers are read at once; a read that never finished counts as 0, as an unreadable one does.
  const pa::Handle runtime = vorn_base::runtime::core_runtime();
  auto numbering_source = runtime.spawn(revision_number_or_zero(repository, pair->source), pa::Locals::current());
  auto numbering_target = runtime.spawn(revision_number_or_zero(repository, pair->target), pa::Locals::current());
  auto joining_source = numbering_source.join();
  auto source_joined = co_await std::move(joining_source);
  auto joining_target = numbering_target.join();
  auto target_joined = co_await std::move(joining_target);
  const uint64_t source_number = source_joined.value_or(0);
  const uint64_t target_number = target_joined.value_or(0);
  VORN_LOG(Level::Detail, kLogTarget,
           "Found common branch {} in the branch stacks, source branch point {} -> {} and target branch point {} -> {}",
           pair->branch.to_string(), pair->source.to_string(), source_number, pair->target.to_string(), target_number);
  // On a tie the source is labelled the newer, which decides nothing more, as a tie goes straight
  // to the search for a meeting point. One unreadable number, taken as 0, makes its side the older
  // beside a nonzero one.
  const bool source_newer = source_number >= target_number;
  const Hash newer = source_newer ? pair->source : pair->target;
  const uint64_t newer_number = source_newer ? source_number : target_number;
  const Hash older = source_newer ? pair->target : pair->source;
  const uint64_t older_number = source_newer ? target_number : source_number;
  // The points are known to differ here, so with equal numbers neither is expected behind the
  // other, and following the line is skipped.
  bool meet = source_number == target_number;
  if (!meet) {
    auto following = find_revision_in_history_line(repository, newer, newer_number, older, older_number);
    const LineSearchOutcome outcome = co_await std::move(following);
    // The older point lies behind the newer one and is itself the ancestor. For siblings started
    // at t2 and b1 on main, the line from t2 reaches b1.
    if (outcome == LineSearchOutcome::OnLine) co_return older;
    if (outcome == LineSearchOutcome::Passed) meet = true;
    if (outcome == LineSearchOutcome::DepthReached)
      VORN_LOG(Level::Detail, kLogTarget, "Skipping the search for where the lines meet, the budget is spent");
  }
  if (meet) {
    auto meeting = find_common_revision_in_history_lines(repository, newer, older);
    auto met = co_await std::move(meeting);
    if (met) {
      VORN_LOG(Level::Detail, kLogTarget, "Branch point lines meet at {}", met->to_string());
      co_return *met;
    }
  }
  // Reached when the line search gave no answer or no meeting revision came back. The older point
  // then serves as the base, and the warning records that it was not confirmed.
  VORN_LOG(Level::Warn, kLogTarget,
           "Found no revision shared by branch point {} -> {} and branch point {} -> {} on common branch {}, using {} "
           "-> {} as the common ancestor",
           newer.to_string(), newer_number, older.to_string(), older_number, pair->branch.to_string(),
           older.to_string(), older_number);
  co_return older;
}

// Picks a candidate by one of two routes, lets the merge walk replace it, and refuses a zero
// result at the end, so callers need no zero test of their own.
BranchResult<Hash> resolve_diff3_base(SharedContext repository, BranchPoint source, BranchPoint target) {
  VORN_LOG(Level::Detail, kLogTarget,
           "Resolve diff base between source branch {} revision {} and target branch {} revision {}",
           source.branch.to_string(), source.revision.to_string(), target.branch.to_string(),
           target.revision.to_string());
  Hash base = Hash::zero();
  if (source.branch == target.branch) {
    std::optional<Hash> first_entry;
    auto reading = metadata(repository, source.branch);
    auto read = co_await std::move(reading);
    if (read) {
      const auto found = stack(*read);
      VORN_LOG(Level::Detail, kLogTarget, "Loaded local metadata for source branch {}, found stack {}",
               source.branch.to_string(), stack_debug(found));
      if (!found.empty()) first_entry = found.front().revision;
    }
    auto meeting = find_common_revision_in_history_lines(repository, source.revision, target.revision);
    auto met = co_await std::move(meeting);
    // The stack's front entry stands in when the lines do not meet. Zero means no candidate and is
    // not yet an error, because the merge walk below can still supply a base.
    base = met ? *met : first_entry.value_or(Hash::zero());
    VORN_LOG(Level::Detail, kLogTarget, "History lines give common ancestor {}", base.to_string());
  } else {
    auto loading_source = side_stack(repository, source.branch, true);
    auto source_stack = co_await std::move(loading_source);
    auto loading_target = side_stack(repository, target.branch, false);
    auto target_stack = co_await std::move(loading_target);
    auto matching = find_common_ancestor_from_branch_points(repository, source, target, std::move(source_stack),
                                                            std::move(target_stack));
    auto matched = co_await std::move(matching);
    // Sides without a shared branch are refused as bad arguments before the merge walk runs.
    // Divergent is a different outcome: the search ran through and still left a zero base.
    if (!matched) {
      co_return std::unexpected(BranchError(leaf::InvalidArguments{
          fmt::format("source branch {} and target branch {} have no common branch in their branch stacks",
                      source.branch.to_string(), target.branch.to_string())}));
    }
    base = *matched;
    VORN_LOG(Level::Detail, kLogTarget, "Branch points give common ancestor {}", base.to_string());
  }
  auto walking = find_common_ancestor_from_merges(repository, source, target, base);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  // A walk without a finding keeps the candidate. If feature starts at b1 and its revision s1 is
  // later merged into main, the stacks give b1 and the walk gives s1, so work already merged is
  // not compared again.
  if (*walked) base = **walked;
  VORN_LOG(Level::Detail, kLogTarget,
           "Resolved diff base {} for source branch {} revision {} and target branch {} revision {}", base.to_string(),
           source.branch.to_string(), source.revision.to_string(), target.branch.to_string(),
           target.revision.to_string());
  if (base.is_zero()) {
    VORN_LOG(
        Level::Warn, kLogTarget, "Found no common ancestor between branch {} revision {} and branch {} revision {}",
        source.branch.to_string(), source.revision.to_string(), target.branch.to_string(), target.revision.to_string());
    co_return std::unexpected(BranchError(leaf::Divergent{}));
  }
  co_return base;
}

// Without a base this fails before any item is sent; later failures can follow items already
// delivered. A failure comes back as the result, while the request's sender carries only items.
BranchResult<Diff3Summary> diff3(BranchDiffRequest request) {
  VORN_LOG(Level::Detail, kLogTarget, "Branch diff branch {} revision {} -> branch {} revision {}",
           request.source.branch.to_string(), request.source.revision.to_string(), request.target.branch.to_string(),
           request.target.revision.to_string());
  auto resolving = resolve_diff3_base(request.repository, request.source, request.target);
  auto base = co_await std::move(resolving);
  if (!base) co_return std::unexpected(std::move(base).error());
  VORN_LOG(Level::Detail, kLogTarget, "Revision diff base {} source {} target {}", base->to_string(),
           request.source.revision.to_string(), request.target.revision.to_string());
  auto [tx, rx] = pa::channel<Diff3Message>(kBranchDiffChannel);
  // The sender moves into the engine's request and no copy stays here. Were one kept, the relay's
  // receive loop would not end when the engine does.
  revision::Diff3Request engine_request(request.repository, *base, request.source.revision, request.target.revision,
                                        std::move(tx));
  engine_request.scope = request.scope;
  engine_request.graft_source = request.graft_source;
  engine_request.include_matched = request.include_matched;
  pa::JoinSet<std::expected<Diff3Summary, state::StateErrors>> engine;
  engine.spawn(vorn_base::runtime::core_runtime(), revision::diff3_with_source_cap(std::move(engine_request)),
               pa::Locals::current());
  // The relay takes the sender by reference, which holds because the request lives in this
  // coroutine's frame until the relay has been awaited.
  auto relaying = relay_revision_diff3(std::move(engine), std::move(rx), request.auto_resolve, request.sender);
  co_return co_await std::move(relaying);
}

BranchResult<revision::DiffResult> diff3_collect_with_graft(SharedContext repository, BranchPoint source,
                                                            BranchPoint target,
                                                            std::optional<util::path::RelativePath> scope,
                                                            std::shared_ptr<const filter::Filter> graft_source,
                                                            bool include_matched, bool auto_resolve) {
  auto [tx, rx] = pa::channel<BranchDiffMessage>(kBranchDiffChannel);
  BranchDiffRequest request(std::move(repository), source, target, std::move(tx));
  request.scope = std::move(scope);
  request.graft_source = std::move(graft_source);
  request.include_matched = include_matched;
  request.auto_resolve = auto_resolve;
  auto task = vorn_base::runtime::core_runtime().spawn(diff3(std::move(request)), pa::Locals::current());
  std::vector<DiffItem> items;
  std::optional<BranchError> received_error;
  for (;;) {
    auto receiving = rx.recv();
    auto received = co_await std::move(receiving);
    if (!received) break;
    if (received_error) continue;
    if (!*received) {
      received_error = std::move(*received).error();
      // Closing makes the producer's next send fail, which ends it early. The loop still reads on
      // until the channel is empty, dropping what was already queued.
      rx.close();
      continue;
    }
    items.push_back(std::move(**received));
  }
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  // The channel's error goes first, since closing the channel can make the task end with a
  // closed-channel error that would hide the cause. Items gathered so far are discarded on each of
  // these error returns.
  if (received_error) co_return std::unexpected(std::move(*received_error));
  if (!joined) {
    co_return std::unexpected(
        BranchError::internal_with_context(std::move(joined).error(), "streaming producer task did not finish"));
  }
  if (!*joined) co_return std::unexpected(std::move(*joined).error());
  co_return revision::diff_result_from_summary_and_items(**joined, std::move(items));
}

BranchResult<revision::DiffResult> diff3_collect(SharedContext repository, BranchPoint source, BranchPoint target,
                                                 std::optional<util::path::RelativePath> scope, bool include_matched,
                                                 bool auto_resolve) {
  auto collecting = diff3_collect_with_graft(std::move(repository), source, target, std::move(scope), nullptr,
                                             include_matched, auto_resolve);
  co_return co_await std::move(collecting);
}

}  // namespace vorn_revision::branch
