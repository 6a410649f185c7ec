// Creating a repository for a working tree: the URL and the name are
// checked, a dot directory already there is refused (or, with force,
// replaced), the repository is registered on its remote when one is named
// and the command is online, its configuration is built, it is laid out on
// disk (`create_local`: dot directory, "id", "instance", stores, instance
// registration, default branch "main", current anchor, "config.toml",
// flush), and its metadata record and name-to-id record are stored.
//
//   auto created = co_await create_with_metadata(path, CreateOptions{}, std::nullopt, "0123...cdef");
//
// Runs inside the command's execution context (identity, force, offline,
// dry run, in-memory stores, flush). The working tree's write token is held
// from the layout to the end, so no other writer of this process sees a
// half-made repository; a dry run writes nothing and still reports the
// repository-created event.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/repository/write_token.h"

namespace vorn_revision::repository::create {

namespace leaf = vorn_base::error;

// The kinds in their declared order, which `index()` follows.
VORN_ERROR_SET(CreateError, leaf::RepositoryAlreadyExists, leaf::InvalidPath, leaf::Disconnected, leaf::NoRemote,
               leaf::NotAuthenticated, leaf::NotAuthorized, leaf::Maintenance, leaf::NotFound, leaf::NotSupported,
               leaf::Oversized, leaf::SlowDown, leaf::AddressNotFound, leaf::AlreadyLinked, leaf::BranchAdvanced,
               leaf::BranchAlreadyExists, leaf::BranchNotFound, leaf::Conflict, leaf::DeleteCurrent,
               leaf::DeleteDefault, leaf::DeleteProtected, leaf::Divergent, leaf::FileNotFound, leaf::IdenticalMetadata,
               leaf::InvalidArguments, leaf::InvalidNodeHierarchy, leaf::LayerNotFound, leaf::LinkNotFound,
               leaf::LinkPathNotFound, leaf::LocalModifications, leaf::LockNotFound, leaf::LockNotOwned,
               leaf::MaxHistorySearchDepth, leaf::NodeNotFound, leaf::NotALayer, leaf::NotALink, leaf::NotConnected,
               leaf::NothingStaged, leaf::PayloadNotFound, leaf::RepositoryNotFound, leaf::RevisionNotFound,
               leaf::SharedStoreNotFound, leaf::TokenNotFound, leaf::WriteRequired, leaf::MissingIdentity);

inline constexpr std::string_view kDefaultBranchName = "main";
inline constexpr size_t kMaxNameBytes = 1000;
inline constexpr std::string_view kLogTarget = "vorn_revision::repository::create";

struct CreateOptions {
  std::optional<std::string> description;
  std::optional<config::SharedStoreToUseConfig> shared_store;
  std::optional<vorn_base::types::Partition> id;  // a new version-7 UUID when none
  config::VfsType vfs = config::VfsType::None;
};

// Who created the repository and when (milliseconds since the Unix epoch).
struct CreateMetadata {
  std::string creator;
  uint64_t created = 0;
};

// 1 to 1000 bytes of ASCII letters, digits, '_', '.', '-' and '/', every
// '/'-separated component non-empty and not starting with '.'.
bool is_valid_repository_name(std::string_view name) noexcept;

// The options' id, else a new version-7 UUID.
vorn_base::types::Partition id_or_new(const CreateOptions& options);

// Sends the repository-created event (id, name, path) to the command's caller.
void dry_run_created(const vorn_base::types::Partition& id, std::string_view name, std::string_view path);

boost::asio::awaitable<std::expected<void, CreateError>> create_with_metadata(std::filesystem::path path,
                                                                              CreateOptions options,
                                                                              std::optional<CreateMetadata> metadata,
                                                                              std::string url);

// Stores the hash of the repository's metadata blob under its
// "repository-metadata" key. WriteRequired without a write token.
boost::asio::awaitable<std::expected<void, error::RepositoryError>> metadata_store_hash(context::SharedContext context,
                                                                                        vorn_base::types::Hash hash);

// Whether the default branch's name resolves. Only a name that is really
// absent answers false: a store that cannot answer fails ("Failed to create
// branch") rather than lead to overwriting an existing branch.
boost::asio::awaitable<std::expected<bool, error::RepositoryError>> default_branch_exists(
    context::SharedContext context, std::string name);

// Lays the repository out and opens it (see the header comment); the
// context carries the write token and the store claims.
boost::asio::awaitable<std::expected<context::SharedContext, error::RepositoryError>> create_local(
    config::RepositoryConfig config, std::string default_branch_name, std::filesystem::path path,
    write_token::RepositoryWriteToken token, vorn_base::types::Partition repository_id,
    vorn_base::types::Context default_branch_id, bool uncached_in_memory);

}  // namespace vorn_revision::repository::create
