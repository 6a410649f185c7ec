// Shared by the .cpp files of the commit module only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/commit/commit.h"

namespace vorn_revision::commit {

// A lower-level failure as a commit error, with the step that failed.
template <class E>
CommitError fwd(E&& error, std::string_view context, std::source_location at = std::source_location::current()) {
  return vorn_error_set::ext::forward_error_any<CommitError>(std::forward<E>(error), context, at);
}

// A record of the parent the store no longer holds (lost with a damaged
// index or pack): the commit goes on without what it would have told.
template <class E>
bool lost_record(const E& error) {
  return error.template is<leaf::AddressNotFound>() || error.template is<leaf::PayloadNotFound>();
}

// The head of the branch, zero when the branch has none. A head record that
// cannot be read is an error: taken for none, it would let a commit start a
// new root over the revisions the head leads to.
CommitResult<Hash> head_or_zero(SharedContext repository, Context branch);

// `finalize_commit` for a merge that took in the remote's head: the remote's
// head record moves from that head, the local one from the expected head.
CommitResult<void> finalize_commit_over(Finalize input, std::optional<Hash> remote_expected_head);

// A list of node ids appended to by many tasks of one commit.
class IdList {
 public:
  void push(uint32_t id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::vector<uint32_t> copy() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> ids_;  // guarded by mu_
};

CommitResult<void> collect_discard_subnodes(SharedContext repository, SharedState state, uint32_t directory,
                                            SharedDelta delta, std::shared_ptr<IdList> subnodes, SharedStats stats);
CommitResult<void> commit_discard_subnodes(SharedContext repository, SharedState state,
                                           std::shared_ptr<IdList> subnodes, SharedStats stats);
CommitResult<void> commit_discard(SharedContext repository, SharedState state, SharedDelta delta,
                                  std::shared_ptr<IdList> deletions, SharedStats stats);

// The file phase of a linked repository inside its parent's commit: no
// events, no ticker; false when nothing below the link changed (the State
// is then neither rehashed nor given a delta block).
CommitResult<bool> commit_nested_files(FilePhase phase, SharedDelta delta);

// The file phase with at most `directory_permits` directory tasks at once;
// the walk takes the other directories in place, to the same result.
CommitResult<void> commit_files_and_rehash_with_permits(FilePhase phase, size_t directory_permits);

// Commits the linked repository whose link node stands at `options.link`,
// re-pins that link and commits every linked repository between it and the
// opened one; the opened repository's staged State keeps the new pins.
CommitResult<Hash> commit_link_only(CommitOptions options, TypedMetadata typed, SharedContext repository,
                                    RepositoryWriteToken write_token, SharedOperation operation,
                                    CommitReporting reporting);

}  // namespace vorn_revision::commit
