// The three-way diff of two branches: the merge base is chosen from the
// branch stacks and history (refined by a walk that follows merges), the
// revision diff runs from that base to both sides, conflicts may be offered
// to automatic resolution, and the items stream into the caller's channel.
// The collectors run that task and gather its items into one DiffResult.
//
//   auto result = co_await diff3_collect(context, {source_branch, source_rev}, {target_branch, target_rev},
//                                        std::nullopt, /*include_matched=*/false, /*auto_resolve=*/false);
//   for (auto& [mine, theirs] : result->conflicts) ...
//
// Log target "vorn_revision::branch".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/async/channel.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/revision/diff3.h"

namespace vorn_revision::branch {

inline constexpr size_t kBranchDiffChannel = 256;

using BranchDiffMessage = std::expected<revision::DiffItem, BranchError>;
using BranchDiffSender = platform::async::Sender<BranchDiffMessage>;

struct BranchDiffRequest {
  BranchDiffRequest(SharedContext repository, BranchPoint source, BranchPoint target, BranchDiffSender sender)
      : repository(std::move(repository)), source(source), target(target), sender(std::move(sender)) {}

  SharedContext repository;
  BranchPoint source;  // the side whose changes are brought over
  BranchPoint target;
  std::optional<util::path::RelativePath> scope;
  std::shared_ptr<const filter::Filter> graft_source;
  bool include_matched = false;
  bool auto_resolve = false;
  BranchDiffSender sender;
};

// The newest revision both sides descend from; never zero.
BranchResult<Hash> resolve_diff3_base(SharedContext repository, BranchPoint source, BranchPoint target);

// Where the two branches' ancestries meet on a branch both stacks name; none
// when they share no branch.
boost::asio::awaitable<std::optional<Hash>> find_common_ancestor_from_branch_points(
    SharedContext repository, BranchPoint source, BranchPoint target, std::vector<BranchPoint> source_stack,
    std::vector<BranchPoint> target_stack);

// The task: base, revision diff, optional automatic resolution; items go to
// the request's sender in the engine's order.
BranchResult<revision::Diff3Summary> diff3(BranchDiffRequest request);

BranchResult<revision::DiffResult> diff3_collect_with_graft(SharedContext repository, BranchPoint source,
                                                            BranchPoint target,
                                                            std::optional<util::path::RelativePath> scope,
                                                            std::shared_ptr<const filter::Filter> graft_source,
                                                            bool include_matched, bool auto_resolve);
BranchResult<revision::DiffResult> diff3_collect(SharedContext repository, BranchPoint source, BranchPoint target,
                                                 std::optional<util::path::RelativePath> scope, bool include_matched,
                                                 bool auto_resolve);

}  // namespace vorn_revision::branch
