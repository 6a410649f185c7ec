// Branches of a repository as records of its key/value store: the metadata
// record (pointing at a metadata blob), the name-to-id record, the head (moved
// only by compare-and-swap), the head status, the head history chain and the
// last-sync record. Creation writes the first three.
//
//   auto id = co_await branch::create(context, "main", branch::fallback_id("main"), {}, "", "me", now, false, false);
//   auto head = co_await branch::load_latest(context, *id);
//   co_await branch::store_latest(context, *id, *head, new_revision, /*synced=*/false);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/store/keys.h"

namespace vorn_revision::state {
class State;
}

namespace vorn_revision::branch {

namespace leaf = vorn_base::error;
using metadata::Metadata;
using repository::context::SharedContext;
using vorn_base::types::BranchPoint;
using vorn_base::types::Context;
using vorn_base::types::Hash;

// The declaration order is the order a boxed error is tested against.
VORN_ERROR_SET(BranchError, leaf::BranchNotFound, leaf::BranchAlreadyExists, leaf::DeleteProtected, leaf::DeleteCurrent,
               leaf::DeleteDefault, leaf::Divergent, leaf::MaxHistorySearchDepth, leaf::NodeNotFound,
               leaf::LinkNotFound, leaf::NotFound, leaf::FileNotFound, leaf::RevisionNotFound, leaf::LayerNotFound,
               leaf::WriteRequired, leaf::Oversized, leaf::InvalidPath, leaf::InvalidArguments,
               leaf::InvalidNodeHierarchy, leaf::AddressNotFound, leaf::PayloadNotFound, leaf::Disconnected,
               leaf::SlowDown, leaf::NotAuthorized, leaf::NotAuthenticated, leaf::Maintenance, leaf::NoRemote,
               leaf::NotSupported, leaf::NotConnected, leaf::AlreadyLinked, leaf::BranchAdvanced, leaf::Conflict,
               leaf::IdenticalMetadata, leaf::LinkPathNotFound, leaf::LocalModifications, leaf::LockNotFound,
               leaf::LockNotOwned, leaf::NotALayer, leaf::NotALink, leaf::NothingStaged, leaf::RepositoryAlreadyExists,
               leaf::RepositoryNotFound, leaf::SharedStoreNotFound, leaf::TokenNotFound, leaf::MissingIdentity);
static_assert(BranchError::kind_count == 44);

template <class T>
using BranchResult = boost::asio::awaitable<std::expected<T, BranchError>>;

inline constexpr std::string_view kLogTarget = "vorn_revision::branch";
// A new branch with a start revision: its name, its head and whether the
// linked step moved the head off the start revision (VornBranchCreateEventData).
inline constexpr uint32_t kBranchCreateEvent = 11;

// One branch as this repository's records (`is_local`) or the remote
// revision service describe it.
struct BranchStatus {
  bool is_local = false;
  bool deleted = false;
  Context id;
  Hash latest;
  Hash metadata;
  bool operator==(const BranchStatus&) const = default;
};

// --- keys and names ---
// The record key of `record` for one branch of one repository.
store::keys::KeyRecord mutable_key(std::string_view record, const vorn_base::types::Partition& repository_id,
                                   const Context& branch_id);
uint32_t mutable_key_type(std::string_view record) noexcept;
// Names that differ only in letter case share this key.
store::keys::KeyRecord mutable_name_key(std::string_view name);
// The first 16 bytes of the BLAKE3 digest of the name exactly as given.
Context fallback_id(std::string_view name);
// 1 to 1000 bytes, and not 32 hex digits naming a non-zero id.
bool is_valid_name(std::string_view name) noexcept;
// The id a 32-digit hex text names when it is not zero.
std::optional<Context> id_in_name(std::string_view name) noexcept;

// --- typed records ---
// An absent or zero record is BranchNotFound with the branch id's digits.
BranchResult<Hash> mutable_load(SharedContext repository, std::string record, Context branch_id);
// WriteRequired without write access.
BranchResult<void> mutable_store(SharedContext repository, std::string record, Context branch_id, Hash value);
// The compare-and-swap of one record; the value held before the call.
BranchResult<Hash> mutable_try_store(SharedContext repository, std::string record, Context branch_id, Hash expected,
                                     Hash value);

// --- metadata ---
BranchResult<Hash> metadata_hash(SharedContext repository, Context branch_id);
BranchResult<Metadata> load_metadata(SharedContext repository, Hash metadata_hash);
BranchResult<Metadata> metadata_local(SharedContext repository, Context branch_id);
// The local record first; a branch the remote knows is cached locally.
BranchResult<Metadata> metadata(SharedContext repository, Context branch_id);
// What the remote holds; nothing is written.
BranchResult<Metadata> metadata_remote(SharedContext repository, protocol::SharedConnection connection,
                                       Context branch_id);
BranchResult<Hash> metadata_store(SharedContext repository, Context branch_id, Metadata value);
std::expected<void, BranchError> metadata_populate(Metadata& value, const Context& id, std::string_view name,
                                                   std::string_view category, std::string_view creator,
                                                   uint64_t created, const std::vector<BranchPoint>& stack);
std::expected<bool, BranchError> patch_missing_metadata_fields(Metadata& value, std::string_view category,
                                                               std::string_view creator, uint64_t created);
std::expected<std::string, BranchError> name(const Metadata& value);
std::expected<std::string, BranchError> category(const Metadata& value);
std::vector<BranchPoint> stack(const Metadata& value);
// 48 bytes per entry (revision, then branch); a partial tail is ignored.
std::vector<BranchPoint> stack_from_bytes(std::span<const uint8_t> bytes);
std::vector<uint8_t> stack_to_bytes(const std::vector<BranchPoint>& stack);
// "[" the entries' debug forms, ", " between them, "]", as log lines show a stack.
std::string stack_debug(const std::vector<BranchPoint>& stack);

// --- names ---
BranchResult<void> store_name_to_id(SharedContext repository, std::string name, Context id);
BranchResult<Context> load_name_to_id_local(SharedContext repository, std::string name);
// A hex id is taken as it is; then the local record; then the remote's
// answer by name (cached locally); then an existing head under the name's
// fallback id.
BranchResult<Context> load_name_to_id(SharedContext repository, std::string name);
boost::asio::awaitable<bool> check_local_deleted(SharedContext repository, Hash metadata_hash,
                                                 std::optional<std::string> known_name, Context known_id,
                                                 Context branch_id);

// --- other ---
boost::asio::awaitable<bool> exist_local(SharedContext repository, Context branch_id);
// The branch as the remote revision service answers it by id.
BranchResult<BranchStatus> load_remote(protocol::SharedConnection connection, vorn_base::types::Partition repository_id,
                                       Context branch_id);
// Never fails.
boost::asio::awaitable<void> store_last_sync(SharedContext repository, Context branch_id, Hash revision);

// --- resolution ---
// Where `resolve` looks for a branch: the remote alone, the local records
// alone, or the local records first and then the remote.
enum class ResolveMode : uint8_t { Remote, Local, Default };
// The remote-only flag wins over the local-only flag.
ResolveMode resolve_mode(bool remote_only, bool local_only) noexcept;
// The branch a user names by its name or by its id in 32 hex digits, looked
// up as the running command's flags ask (outside a command: Default). In the
// Default mode an id nobody knows is answered with a zero head and metadata.
BranchResult<BranchStatus> resolve(SharedContext repository, std::string text);

// --- head ---
// One entry of the head history chain: a head and the previous entry's hash.
struct BranchLatestHistory {
  Hash latest;
  Hash previous;
  std::array<uint8_t, 64> to_bytes() const;
  static BranchLatestHistory from_bytes(std::span<const uint8_t> bytes);
};

// Moves the head from `expected` to `new_head`; BranchAdvanced, writing
// nothing, when another writer moved it first. A repository that publishes
// its writes to a remote moves the remote's head record from `expected`
// first, so a writer that did not build on the remote's head is refused too.
BranchResult<void> store_latest(SharedContext repository, Context branch_id, Hash expected, Hash new_head, bool synced);
BranchResult<void> store_latest_history(SharedContext repository, Context branch_id, Hash new_head);
// Zero when the branch exists without a head.
BranchResult<Hash> load_latest(SharedContext repository, Context branch_id);
// The head the remote revision service reports; BranchNotFound for any
// failure of the query itself.
BranchResult<Hash> load_remote_latest(protocol::SharedConnection connection, vorn_base::types::Partition repository_id,
                                      Context branch_id);
// The remote's branches, or none when it holds more than `limit`.
BranchResult<std::optional<std::vector<protocol::RemoteBranch>>> list_remote_bounded(
    protocol::SharedConnection connection, size_t limit);
BranchResult<bool> load_latest_divergent(SharedContext repository, Context branch_id);
// The head values recorded in the history chain, newest first, at most `limit`.
boost::asio::awaitable<std::vector<Hash>> load_latest_history(SharedContext repository, Context branch_id,
                                                              size_t limit);

// --- creation ---
// Creates the branch, or restores a known id whose name no longer resolves.
// With `with_links` and a non-zero start revision the branch is first made
// in every linked repository that follows it, and starts at the revision
// that re-pins those links when any moved. A new branch with a non-zero head
// is reported as event 11 (`skip_store` reports it too and writes nothing).
BranchResult<Context> create(SharedContext repository, std::string name, Context id, std::vector<BranchPoint> stack,
                             std::string category, std::string creator, uint64_t created, bool skip_store,
                             bool with_links);
// The linked step of `create`: the branch `id` in every linked repository
// that `state`'s links follow into, then a revision re-pinning the links
// that follow a branch of their own when `state` changed. Answers the
// revision the new branch starts at (`start` when nothing changed).
BranchResult<Hash> create_linked_branches(SharedContext repository, std::shared_ptr<state::State> state,
                                          Context current_branch, std::string name, std::string category, Context id,
                                          Hash start);
// Deletes a branch on a linked repository's remote: BranchNotFound ("branch
// missing on remote") when the remote does not know it.
BranchResult<void> delete_remote_branch(protocol::SharedConnection connection, Context branch_id);

}  // namespace vorn_revision::branch
