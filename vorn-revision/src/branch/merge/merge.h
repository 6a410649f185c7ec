// The branch merge. `merge_start` refuses staged changes and an unfinished
// merge, carries dirty marks across, and merges the repository (or its
// links); `merge_repository` picks the revision to merge and runs the
// three-way diff; `apply_diff` writes it into the working tree and stages
// the merge; `auto_commit_merge` commits a clean merge.
//
//   auto revision = co_await merge_start(MergeStartOptions{}, context, token, branch_id);
//
// The pieces below work on the State being staged: grafts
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/fs/realize/conflicts.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/revision/diff3.h"

namespace vorn_revision::branch::merge {

namespace leaf = vorn_base::error;
using change::NodeChange;
using fs::realize::ConflictPair;
using repository::write_token::RepositoryWriteToken;
using state::SharedContext;
using state::SharedState;
using util::path::RelativePath;
using vorn_base::types::Context;
using vorn_base::types::Hash;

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

// --- options ------------------------------------------------------------------------------------

// Which repositories a merge covers: the repository alone, the one linked
// repository whose link node sits at `link_path`, or the repository and all
// its links.
struct CascadeScope {
  enum class Kind : uint8_t { RepositoryOnly, Link, AllLinks };
  Kind kind = Kind::RepositoryOnly;
  std::string link_path;

  static CascadeScope repository_only() { return CascadeScope(); }
  static CascadeScope link(std::string path) {
    CascadeScope s;
    s.kind = Kind::Link;
    s.link_path = std::move(path);
    return s;
  }
  static CascadeScope all_links() {
    CascadeScope s;
    s.kind = Kind::AllLinks;
    return s;
  }
};

// The defaults are what a sync of a diverged branch merges with.
struct MergeStartOptions {
  std::string message;                            // of the automatic commit
  std::optional<std::vector<std::string>> paths;  // revision-metadata keys the merge inherits
  CascadeScope cascade;
  std::map<std::string, std::string> link_messages;  // link path -> commit message
  bool no_commit = false;
};

// One linked repository merged by a cascaded merge (or by the run it resumes).
struct MergedLink {
  std::string path_text;
  RelativePath path;
  uint32_t node = 0;
  SharedContext context;
  state::LinkReference link;
  Hash revision;  // what the linked repository's merge produced
};

// The running command's dry-run flag; false outside a command.
bool dry_run();

// --- diff application ---------------------------------------------------------------------------

// 1 merge, 2 cherry-pick, 3 revert; anything else is refused.
inline constexpr uint8_t kMergeKindMerge = 1;
inline constexpr uint8_t kMergeKindCherryPick = 2;
inline constexpr uint8_t kMergeKindRevert = 3;

struct AppliedDiff {
  Hash address;  // of the written staged State
  std::shared_ptr<const std::vector<ConflictPair>> conflicts;
  SharedState staged;
  fs::realize::SharedStats stats;
};

// Verifies the diff against the working tree, grafts what lies outside the
// view, writes changes and conflicts into the tree and stages the result with
// its parents, flags and metadata; the staged anchor moves unless the command
// is a dry run.
MergeResult<AppliedDiff> apply_diff(revision::DiffResult diff, SharedContext context, SharedState target_state,
                                    std::optional<std::vector<std::string>> paths, Context current_branch,
                                    bool same_branch, uint8_t merge_kind);

// The merged revision's metadata for the staged State: the keys a merge may
// inherit (all of `paths` when given), or none.
MergeResult<void> merge_revision_metadata(SharedContext context, SharedState source, SharedState staged,
                                          std::optional<std::vector<std::string>> paths);
// "merged-by" with the command's user id, when it has one.
MergeResult<void> stamp_merged_by(metadata::Metadata& metadata);

// Incoming links of one linked repository must not expose nested source paths.
MergeResult<void> check_incoming_mount_overlaps(SharedContext context, SharedState target_state,
                                                std::shared_ptr<const std::vector<NodeChange>> changes);

// --- repository merge ---------------------------------------------------------------------------

// What realizing a merge's conflicts later needs.
struct ConflictRealizeContext {
  SharedState base;
  SharedState source;
  SharedState target;
  std::shared_ptr<const std::vector<ConflictPair>> conflicts;
};

struct MergeRepositoryResult {
  SharedState state;  // the staged State
  Hash address;
  Hash base;
  Hash source;
  std::optional<ConflictRealizeContext> conflict_realize;  // conflicted merges only
  bool conflicts = false;
};

// Merges the latest revision of `source_branch` (local, or the remote's when
// it is ahead) into `state`, the State of `current` on `current_branch`.
MergeResult<MergeRepositoryResult> merge_repository(Hash current, Context source_branch, Context current_branch,
                                                    SharedContext context, SharedState state,
                                                    std::optional<std::vector<std::string>> paths);

// One event per conflict the staged State still holds unresolved; kind 1
// merge, 2 cherry-pick, 3 revert, 0 none.
boost::asio::awaitable<void> emit_conflict_events(std::shared_ptr<const std::vector<ConflictPair>> conflicts,
                                                  SharedContext context, SharedState staged, uint8_t kind);

// A change of a linked repository in the mounting repository's paths; none
// when it lies outside what the link exposes.
boost::asio::awaitable<std::optional<NodeChange>> mount_conflict_change(NodeChange change, RelativePath exposed,
                                                                        RelativePath link_path);
boost::asio::awaitable<std::optional<RelativePath>> mounted_node_path(state::NodeMapping mapping, RelativePath exposed,
                                                                      RelativePath link_path);

// --- finishing and starting -----------------------------------------------------------------------

// Commits the staged merge with the options' messages.
MergeResult<Hash> auto_commit_merge(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token);

// Refuses staged changes; stores the dirty paths of a staged State as the
// merge carry (parents: the current revision, the branch's local latest).
MergeResult<void> check_and_capture_dirty_for_merge(Hash current, Hash latest, SharedState staged,
                                                    SharedContext context);
// Refuses a merge while the staged State is a merge, cherry-pick or revert.
MergeResult<void> validate_merge_in_progress(SharedContext context);

// Every linked repository first, one after another with a checkpoint after
// each (a `resume` State names the links already merged), then the
// repository itself; a conflicted link leaves a conflicted staged State.
MergeResult<Hash> merge_start_all(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token,
                                  SharedState current, Context branch, Context current_branch, SharedState resume);
// The repository's own merge after its links: re-pins the merged links,
// carries the other pins from the merged branch, creates the branch in the
// linked repositories that follow it, and commits when nothing stands in
// the way.
MergeResult<Hash> finalize_main_merge(MergeStartOptions options, SharedContext context,
                                      RepositoryWriteToken write_token, SharedState current,
                                      std::vector<MergedLink> merged, std::vector<state::LinkMergeEntry> resume,
                                      Context branch, Context current_branch, bool dry);
// The one linked repository at `options.cascade.link_path`.
MergeResult<Hash> merge_link(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token,
                             SharedState current, SharedState staged, Context branch, Context current_branch);

// Merges `branch` into the instance's working state; the new revision, or
// the staged State's address when the merge stops before a commit.
MergeResult<Hash> merge_start(MergeStartOptions options, SharedContext context, RepositoryWriteToken write_token,
                              Context branch);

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
