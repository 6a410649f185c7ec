// The pieces of a branch merge that work on the State being staged: grafts
// adopt the merged branch's version of out-of-view subtrees node by node
// (never touching the working tree), verification checks one change against
// the working tree, the metadata task carries a path's per-file metadata
// reference over, and the selection rules pick what the apply step uses of
// a branch diff.
//
//   auto touched = co_await apply_diff_grafts(context, staged, take_grafts(result.changes));
//   co_await merge_metadata_task(merged_state, context, path, staged);
//
// Log target "vorn_revision::branch::merge".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/revision/diff3.h"

namespace vorn_revision::branch::merge {

namespace leaf = vorn_base::error;
using change::NodeChange;
using state::SharedContext;
using state::SharedState;

inline constexpr std::string_view kLogTarget = "vorn_revision::branch::merge";
// Verification tasks in flight at most.
inline constexpr size_t kVerifyTasksInFlight = 1001;

// The declaration order is the order a boxed error is tested against.
VORN_ERROR_SET(MergeError, leaf::NodeNotFound, leaf::LinkNotFound, leaf::NotFound, leaf::FileNotFound,
               leaf::RevisionNotFound, leaf::BranchNotFound, leaf::WriteRequired, leaf::Oversized, leaf::InvalidPath,
               leaf::InvalidNodeHierarchy, leaf::AddressNotFound, leaf::PayloadNotFound, leaf::Disconnected,
               leaf::NothingStaged, leaf::BranchAdvanced, leaf::Conflict, leaf::InvalidArguments, leaf::AlreadyLinked,
               leaf::LayerNotFound, leaf::SlowDown, leaf::NotAuthorized, leaf::NotAuthenticated, leaf::Maintenance,
               leaf::NoRemote, leaf::NotSupported, leaf::LinkPathNotFound, leaf::NotALink, leaf::NotALayer,
               leaf::BranchAlreadyExists, leaf::NotConnected, leaf::DeleteCurrent, leaf::DeleteDefault,
               leaf::DeleteProtected, leaf::Divergent, leaf::LocalModifications, leaf::MaxHistorySearchDepth,
               leaf::IdenticalMetadata, leaf::LockNotFound, leaf::LockNotOwned, leaf::RepositoryAlreadyExists,
               leaf::RepositoryNotFound, leaf::SharedStoreNotFound, leaf::TokenNotFound, leaf::MissingIdentity);
static_assert(MergeError::kind_count == 44);

template <class T>
using MergeResult = boost::asio::awaitable<std::expected<T, MergeError>>;

// The same context with an empty filter: every path of the tree in view.
SharedContext full_tree_context(const SharedContext& context);

// --- selection rules of the apply step ---------------------------------------------------------

// Outside a link context, only changes (and pairs whose both changes) land
// in the merge's own repository.
void keep_same_repository(revision::DiffResult& result, const repository::context::RepositoryContext& context);
// The Graft changes, taken out of the list (the rest keep their order).
std::vector<NodeChange> take_grafts(std::vector<NodeChange>& changes);
// Some change, or the target side of some pair, deletes a directory.
bool deletes_directory(const revision::DiffResult& result);
// The moves handed to verification: only when a directory is deleted, the
// moves whose source is not the root.
std::vector<NodeChange> incoming_moves(const revision::DiffResult& result);

// --- grafts --------------------------------------------------------------------------------------------

// One task per graft, all joined; the nodes touched in total.
MergeResult<uint64_t> apply_diff_grafts(SharedContext context, SharedState staged, std::vector<NodeChange> grafts);
// One graft, in the full-tree context; the nodes it touched.
MergeResult<uint64_t> apply_graft_copy(SharedContext context, SharedState staged, NodeChange graft);

// --- verification and metadata ---------------------------------------------------------------------------

// One change against the working tree: its index and the flags verification left on it.
MergeResult<std::pair<size_t, uint16_t>> verify_changes_against_filesystem(
    NodeChange change, size_t index, SharedContext context, SharedState state,
    fs::filesystem_provider::SharedOperation operation, std::shared_ptr<const fs::realize::IncomingMoves> moves,
    uint8_t verify_option);

// Copies the merged branch's per-file metadata reference of `path` to the staged node.
MergeResult<void> merge_metadata_task(SharedState merged, SharedContext context, util::path::RelativePath path,
                                      SharedState staged);

}  // namespace vorn_revision::branch::merge
