// The commit command: what an instance staged becomes a stored revision.
// A main commit stores the staged State of the repository (files through
// parallel directory and file tasks, deletes leave the tree, directories are
// rehashed, the delta block, per-file history, metadata and State record are
// written), moves the branch head by compare-and-swap and makes the new
// revision current; then every layer with staged work is committed the same
// way. A layer can also be committed alone.
//
//   CommitOptions options{.message = "Light the scene"};
//   auto revision = co_await commit::commit_boxed(context, token, std::move(options));
//   int32_t code = commit::result_code(revision.error());   // NothingStaged: 40
//
// Runs inside a command (the execution context gives force, dry run, the
// statistics level and the event interval) and under the repository's write
// token, which keeps other writers of this process out; another instance is
// noticed only by the branch head's compare-and-swap. Every shared record of
// one commit (counters, delta buffer, lists) is safe to use from its tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-storage/src/write_stats.h"

namespace vorn_revision::fs::filesystem_provider {
class InstanceOperationImpl;
}

namespace vorn_revision::commit {

namespace leaf = vorn_base::error;
using repository::write_token::RepositoryWriteToken;
using state::SharedContext;
using state::SharedState;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using SharedOperation = std::shared_ptr<fs::filesystem_provider::InstanceOperationImpl>;

// The four kinds a commit raises itself lead; then every shared kind.
VORN_ERROR_SET(CommitError, leaf::NothingStaged, leaf::BranchAdvanced, leaf::Conflict, leaf::MissingIdentity,
               leaf::NotFound, leaf::NodeNotFound, leaf::LinkNotFound, leaf::FileNotFound, leaf::InvalidArguments,
               leaf::InvalidPath, leaf::InvalidNodeHierarchy, leaf::AddressNotFound, leaf::PayloadNotFound,
               leaf::Disconnected, leaf::NotConnected, leaf::Oversized, leaf::AlreadyLinked, leaf::LayerNotFound,
               leaf::SlowDown, leaf::NotAuthorized, leaf::NotAuthenticated, leaf::Maintenance, leaf::NoRemote,
               leaf::NotSupported, leaf::BranchNotFound, leaf::BranchAlreadyExists, leaf::DeleteCurrent,
               leaf::DeleteDefault, leaf::DeleteProtected, leaf::Divergent, leaf::LocalModifications,
               leaf::MaxHistorySearchDepth, leaf::RevisionNotFound, leaf::WriteRequired, leaf::LinkPathNotFound,
               leaf::NotALink, leaf::NotALayer, leaf::IdenticalMetadata, leaf::LockNotFound, leaf::LockNotOwned,
               leaf::RepositoryAlreadyExists, leaf::RepositoryNotFound, leaf::SharedStoreNotFound, leaf::TokenNotFound);
static_assert(CommitError::kind_count == 44);

template <class T>
using CommitResult = boost::asio::awaitable<std::expected<T, CommitError>>;

// The command API's number for a failed commit; -1 for Internal.
int32_t result_code(const CommitError& error);

inline constexpr std::string_view kLogTarget = "vorn_revision::commit";

// --- options, counters, reporting --------------------------------------------------

struct CommitOptions {
  std::string message;
  std::optional<std::string> link;   // commit only this link's repository
  std::optional<std::string> layer;  // commit only the layer mounted at this target path
  std::map<std::string, std::string> link_messages;
  std::map<std::string, std::string> layer_messages;
};

// The counters of one commit command, shared by every task of it; each is
// only ever incremented.
struct CommitStats {
  std::atomic<uint64_t> files_queued{0};
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<uint64_t> files_seen{0};
  std::atomic<uint64_t> directories_seen{0};
  std::atomic<uint64_t> directories_done{0};
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> directories_deleted{0};
  std::atomic<uint64_t> files_deleted{0};
  std::atomic<uint64_t> files_changed{0};
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<uint64_t> files_read{0};
  std::atomic<uint64_t> files_added{0};
  std::atomic<uint64_t> files_modified{0};
  std::atomic<uint64_t> files_moved{0};
  std::atomic<uint64_t> files_copied{0};
  std::atomic<uint64_t> bytes_changed{0};
  std::atomic<bool> walk_complete{false};
  bool detailed = false;  // fixed at creation: the command's statistics level is not 0

  // `detailed` from the running command; false outside one.
  static std::shared_ptr<CommitStats> make();
  // The action counters of a changed file; nothing unless detailed.
  void record_file_action(uint16_t flags, uint64_t size);
};
using SharedStats = std::shared_ptr<CommitStats>;

struct CommitReporting {
  std::chrono::milliseconds event_interval{100};
  SharedStats stats;
  bool enabled = false;          // statistics level 1 or more
  bool fragment_events = false;  // statistics level 2 or more

  static CommitReporting from_context();
};

// Sends the commit-stats event once, when released, if statistics are on.
class CommitStatsReport {
 public:
  explicit CommitStatsReport(CommitReporting reporting);
  ~CommitStatsReport();
  CommitStatsReport(const CommitStatsReport&) = delete;
  CommitStatsReport& operator=(const CommitStatsReport&) = delete;

 private:
  CommitReporting reporting_;
  vorn_storage::write_stats::FragmentWriteCounts before_;
};

event::VornRevisionCommitCountData count_data(const CommitStats& stats);
event::VornRevisionCommitStatsEventData stats_data(const CommitStats& stats,
                                                   const vorn_storage::write_stats::FragmentWriteCounts& before,
                                                   const vorn_storage::write_stats::FragmentWriteCounts& now);
event::VornRevisionCommitRevisionEventData revision_data(const vorn_base::types::Partition& repository,
                                                         const Context& branch, const Hash& revision, uint64_t number,
                                                         const Hash& parent_self, const Hash& parent_other);
// Sends one of the commit events when a command is running.
void send_revision_event(event::VornRevisionCommitRevisionEventData data);

// --- the delta block -----------------------------------------------------------------

// The delta records of one commit, appended by many tasks.
class DeltaBuffer {
 public:
  void add(uint32_t node_id, uint16_t flags);
  std::vector<uint8_t> take();
  // Not one whole record yet.
  bool empty();

 private:
  std::mutex mu_;
  std::vector<uint8_t> bytes_;  // guarded by mu_
};
using SharedDelta = std::shared_ptr<DeltaBuffer>;

// The 12-byte record: node id, 4 reserved bytes, action, change bits.
std::array<uint8_t, 12> delta_record(uint32_t node_id, uint16_t flags);
uint16_t delta_action(uint16_t flags);
uint16_t delta_change_bits(uint16_t flags);
CommitResult<void> generate_delta_block(SharedContext repository, SharedState state, SharedDelta delta,
                                        std::shared_ptr<vorn_storage::write_tracker::WriteTracker> tracker);

// --- the tree steps --------------------------------------------------------------------

// Directory hashes bottom up from `node_id`; the root is always rehashed.
CommitResult<void> rehash_directory(SharedContext repository, SharedState state, uint32_t node_id);
// Working-copy-only marks and nodes leave the State before it is committed.
CommitResult<void> prune_dirty_for_commit(SharedState state, SharedContext repository);
// Per-file history records and the new revision number.
CommitResult<void> weave_history(SharedContext repository, SharedState state, bool match_counterparts);
// The node at the path in the State itself (not inside a link); none for the root.
boost::asio::awaitable<std::expected<std::optional<uint32_t>, errors::StateErrors>> node_at_path(
    SharedContext repository, SharedState state, std::string path);
// The node's path, or empty when it cannot be built.
boost::asio::awaitable<std::string> path_for_message(SharedContext repository, SharedState state, uint32_t id);

// The files of the staged tree into the store, discards, rehash, delta block.
struct FilePhase {
  SharedOperation operation;
  SharedContext repository;
  SharedState state;
  std::shared_ptr<const metadata::Metadata> metadata;
  std::shared_ptr<const std::map<std::string, std::string>> link_messages;
  Context branch;
  std::shared_ptr<vorn_storage::write_tracker::WriteTracker> tracker;
  std::shared_ptr<state::RecordedModifiedTimes> recorded;
  SharedStats stats;
  util::path::RelativePath root_path;
  uint32_t root_node = 0;
  std::chrono::milliseconds event_interval{100};
};
CommitResult<void> commit_files_and_rehash(FilePhase phase);
// Conflict for a merge conflict that was never resolved.
std::expected<void, CommitError> reject_unresolved_conflict(uint16_t flags, const std::string& path);

// A staged Link node's nested commit: the linked repository's staged work
// becomes a revision on the link's branch and the link is re-pinned to it.
// `parent` is the file phase of the repository holding the link node.
CommitResult<void> commit_link_node(FilePhase parent, SharedDelta parent_delta, util::path::RelativePath path,
                                    uint32_t node_id);

// --- metadata ---------------------------------------------------------------------------

struct TypedMetadata {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<uint32_t> types;  // VornMetadataType codes
};

// Starts from the staged State's metadata; InvalidArguments for lists of unequal length.
CommitResult<std::shared_ptr<const metadata::Metadata>> build_commit_metadata(std::string message,
                                                                              SharedContext repository,
                                                                              SharedState staged, Context branch,
                                                                              TypedMetadata typed);
CommitResult<std::shared_ptr<const metadata::Metadata>> prepare_commit_metadata(std::string message,
                                                                                SharedContext repository,
                                                                                metadata::Metadata start,
                                                                                Context branch,
                                                                                std::optional<TypedMetadata> typed);
// No entry, or an empty text entry.
bool string_key_is_unset(const metadata::Metadata& metadata, std::string_view key);

// --- one revision ------------------------------------------------------------------------

struct StagedRevision {
  RepositoryWriteToken write_token;
  CommitReporting reporting;
  SharedOperation operation;
  SharedContext repository;
  SharedState current;
  SharedState staged;
  util::path::RelativePath root_path;
  uint32_t root_node = 0;
  std::shared_ptr<const metadata::Metadata> metadata;
  std::shared_ptr<const std::map<std::string, std::string>> link_messages;
  Context branch;
};
struct CommittedRevision {
  Hash revision;
  std::shared_ptr<state::RecordedModifiedTimes> recorded;
};
CommitResult<CommittedRevision> commit_staged_revision(StagedRevision input);

struct Finalize {
  SharedContext repository;
  SharedState current;
  SharedState committed;
  Hash expected_head;
  Hash revision;
  Context branch;
  SharedOperation operation;  // may be null
};
CommitResult<void> finalize_commit(Finalize input);

// --- layers and the command ----------------------------------------------------------------

// (the layer's target path, the layer repository's node of its source path).
CommitResult<std::pair<util::path::RelativePath, uint32_t>> layer_commit_root(std::string target_path,
                                                                              std::string source_path,
                                                                              SharedContext layer_repository,
                                                                              SharedState staged);
CommitResult<Hash> commit_staged_with_layers(CommitOptions options, TypedMetadata typed, SharedContext repository,
                                             RepositoryWriteToken write_token, SharedOperation operation,
                                             CommitReporting reporting);

CommitResult<Hash> commit_boxed(SharedContext repository, RepositoryWriteToken write_token, CommitOptions options);
CommitResult<Hash> commit_with_metadata(SharedContext repository, RepositoryWriteToken write_token,
                                        CommitOptions options, TypedMetadata typed);
CommitResult<Hash> commit_with_metadata_in_operation(CommitOptions options, SharedOperation operation,
                                                     SharedContext repository, RepositoryWriteToken write_token,
                                                     TypedMetadata typed);

}  // namespace vorn_revision::commit
