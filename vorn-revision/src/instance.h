// Working-copy instances of a repository and their anchors. Several working
// copies can share one repository store, so what belongs to one working
// copy is kept under keys that carry its instance id: the registration
// (instance id -> metadata blob naming the working-tree path and creation
// time) and the three anchors ("anchor-current", "anchor-current-branch",
// "anchor-staged"). The dot directory's "instance" file holds the id.
//
//   auto id = InstanceId::new_v7();
//   co_await InstanceId::write_to_file(dot_dir / "instance", id);
//   co_await register_instance(context, path_text, id);
//   co_await store_current_anchor_branch(context, branch);
//   auto [revision, branch] = *co_await load_current_anchor(context);
//
// Writers rely on the repository write token for exclusion within the
// process; nothing here takes a lock of its own. Loads fall back to the
// anchor files older versions left in the dot directory until the first
// writing open migrates them (register_instance_and_migrate_anchors).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/anchor.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_revision::instance {

namespace leaf = vorn_base::error;
using anchor::AnchorError;
using repository::context::SharedContext;
using vorn_base::io_error::IoError;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;

VORN_ERROR_SET(InstanceError, leaf::WriteRequired, leaf::NodeNotFound, leaf::LinkNotFound, leaf::NotFound,
               leaf::FileNotFound, leaf::Oversized, leaf::InvalidPath, leaf::AddressNotFound, leaf::PayloadNotFound,
               leaf::Disconnected, leaf::SlowDown, leaf::Maintenance, leaf::NotConnected, leaf::NoRemote,
               leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotSupported);

inline constexpr std::string_view kInstanceFile = "instance";
inline constexpr std::string_view kLogTarget = "vorn_revision::instance";

// The 16-byte id of one working copy; all zero means none. Shown as 32
// lower-case hex digits, the form also used inside keys and metadata.
struct InstanceId {
  std::array<uint8_t, 16> bytes{};

  static InstanceId new_v7();
  bool is_zero() const noexcept;
  std::string to_string() const;
  // 32 hex digits naming 16 bytes, else none.
  static std::optional<InstanceId> parse(std::string_view text);

  // The first 16 bytes of the file; a shorter file is UnexpectedEof, and a
  // FIFO, socket or device is refused without waiting for a writer.
  static std::expected<InstanceId, IoError> read_from_file(const std::filesystem::path& path);
  // Replaces the file with exactly the 16 bytes: written beside it, synced
  // and renamed over it, so a crash leaves the old file or the new one.
  static boost::asio::awaitable<std::expected<void, IoError>> write_to_file(std::filesystem::path path, InstanceId id);

  bool operator==(const InstanceId&) const = default;
  auto operator<=>(const InstanceId&) const = default;
};

// The same atomic replace for any 16-byte identifier file ("id", "instance").
boost::asio::awaitable<std::expected<void, IoError>> write_identifier_file(std::filesystem::path path,
                                                                           std::array<uint8_t, 16> bytes);

// One registration as read back; malformed entries read as zero / empty / 0.
struct InstanceMetadata {
  std::string path;
  InstanceId instance_id;
  uint64_t created = 0;
  bool operator==(const InstanceMetadata&) const = default;
};

template <class T>
using InstanceResult = boost::asio::awaitable<std::expected<T, InstanceError>>;

store::keys::KeyRecord instance_key(const InstanceId& id);

// Writes the registration blob (kept local), stores its hash under the id's
// key and retires every other instance registered at the same cleaned path.
// Only the registration itself can fail; retiring is best effort.
InstanceResult<void> register_instance(SharedContext context, std::string path, InstanceId id);
InstanceResult<InstanceMetadata> load_instance_metadata(SharedContext context, Hash hash);
// Every non-zero registration, in the store's listing order; the first
// unreadable registration fails the listing.
InstanceResult<std::vector<InstanceMetadata>> list_instances(SharedContext context);
// The newest registration at the same cleaned path (greater `created`, then
// greater id bytes). Never fails: every error counts as no match.
boost::asio::awaitable<std::optional<InstanceId>> recover_instance_id(
    Partition repository_id, std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store,
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable_store, std::string path);
// The registered path, cleaned, equals the already cleaned path byte for byte.
bool names_same_path(std::string_view registered, std::string_view cleaned);
// Zeroes the registration and the three anchors of the id; false (nothing
// changed) without a write token. Store failures are ignored.
boost::asio::awaitable<bool> remove_instance_keys(SharedContext context, InstanceId id);

// --- anchors ----------------------------------------------------------------------

inline constexpr std::string_view kAnchorCurrent = "anchor-current";
inline constexpr std::string_view kAnchorCurrentBranch = "anchor-current-branch";
inline constexpr std::string_view kAnchorStaged = "anchor-staged";

template <class T>
using AnchorResult = boost::asio::awaitable<std::expected<T, AnchorError>>;

store::keys::KeyRecord anchor_key(std::string_view name, const InstanceId& id);

// (revision, branch). Keys first; without a branch key the legacy "current"
// file; neither: "anchor branch is missing", or RepositoryNotFound when the
// store holds no record of the repository at all. A missing or zero key
// counts as absent; any other store failure is returned, never taken for
// "absent".
AnchorResult<anchor::LegacyAnchor> load_current_anchor(SharedContext context);
// The staged state, none when nothing is staged (key, then legacy file);
// store failures other than a missing key are returned.
AnchorResult<std::optional<Hash>> load_staged_revision(SharedContext context);
AnchorResult<void> store_current_anchor(SharedContext context, Hash revision);
AnchorResult<void> store_current_anchor_branch(SharedContext context, Context branch);
AnchorResult<void> store_staged_anchor(SharedContext context, Hash staged);
AnchorResult<void> delete_staged_anchor(SharedContext context);

// The open path's last step for a writing, non-dry-run command: registers
// the instance when no registration is stored (a failure is a warning), and
// moves the legacy "current" (strictly) and "staged" (leniently) files into
// the store, flushes, then removes the moved files.
boost::asio::awaitable<std::expected<void, repository::error::RepositoryError>> register_instance_and_migrate_anchors(
    SharedContext context);

}  // namespace vorn_revision::instance
