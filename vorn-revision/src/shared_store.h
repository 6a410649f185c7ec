// Shared stores: one pair of local stores (immutable and mutable) that the
// working copies of one remote's repositories use instead of stores in their
// dot directories. A remote's shared-store directory holds the store folder
// "shared_store" (older "global_store"), which holds "shared_store.toml"
// (older "global.toml", renamed on first read) and the two stores.
//
//   auto store = co_await get_shared_store_path_for_repo(config);  // none: no shared store
//   auto dir = co_await resolve_shared_store_dir(base, remote);
//   co_await create_shared_store_at(remote, dir, dir / "shared_store");
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/global.h"
#include "vorn-revision/src/repository/config.h"

namespace vorn_revision::shared_store {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(SharedStoreError, leaf::SharedStoreNotFound, leaf::AddressNotFound, leaf::Disconnected,
               leaf::InvalidPath, leaf::Maintenance, leaf::NoRemote, leaf::NotAuthenticated, leaf::NotAuthorized,
               leaf::NotFound, leaf::NotSupported, leaf::Oversized, leaf::PayloadNotFound, leaf::SlowDown);

// "shared_store.toml": the remote the store holds content of, and the
// maintenance limits it was created with.
struct SharedStoreConfig {
  std::optional<std::string> remote_url;
  std::optional<repository::config::StoreConfig> store_config;

  static std::expected<SharedStoreConfig, std::string> from_toml(const toml::table& document);
  std::expected<std::string, std::string> to_toml() const;
  bool operator==(const SharedStoreConfig&) const = default;
};

// The double quote, "*", "/", ":", "<", ">", "?", "\", "|", control
// characters and DEL each become "_"; everything else stays.
std::string escape_url_as_dirname(std::string_view text);
// The normalised remote URL, escaped: one path component.
std::string shared_store_subdir_for_remote(std::string_view remote_url);
// Whether both name the same remote (normalised forms equal byte for byte);
// either one absent is an error.
std::expected<bool, SharedStoreError> remote_urls_equivalent(const std::optional<std::string>& store_remote,
                                                             const std::optional<std::string>& repository_remote);
// The first existing of "<data>/shared_store/<subdir>", "<data>/<subdir>" and
// "<data>/<url escaped with its scheme>"; the first when none exists.
std::expected<std::filesystem::path, global::GlobalConfigError> suggested_shared_store_path_for_remote_url(
    std::string_view remote_url);

// A configured base holds one directory per remote; without one the global
// configuration's default (or the suggested directory) is used.
boost::asio::awaitable<std::expected<std::filesystem::path, SharedStoreError>> resolve_shared_store_dir(
    std::optional<std::string> base, std::optional<std::string> remote_url);
// "<dir>/shared_store", else "<dir>/global_store", else SharedStoreNotFound.
std::expected<std::filesystem::path, SharedStoreError> find_existing_shared_store_in_dir(
    const std::filesystem::path& dir);
// The store folder's configuration; a lone "global.toml" is rewritten as
// "shared_store.toml" (not in a dry run).
boost::asio::awaitable<std::expected<SharedStoreConfig, SharedStoreError>> load_shared_store_config(
    std::filesystem::path store);
// The store folder an opened repository uses: none when it uses no shared
// store; the store must exist and hold the repository's remote.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, SharedStoreError>>
get_shared_store_path_for_repo(repository::config::RepositoryConfig config);
// Creates the stores in `store` (= dir / "shared_store"), writes their
// configuration and registers `dir`. Nothing is undone on failure.
boost::asio::awaitable<std::expected<void, SharedStoreError>> create_shared_store_at(
    std::optional<std::string> remote_url, std::filesystem::path dir, std::filesystem::path store);

// Moves a store left directly in `base` (an older location) to `target`
// when it holds the same remote; whether one was moved.
boost::asio::awaitable<std::expected<bool, SharedStoreError>> migrate_legacy_store_in_base(
    std::filesystem::path base, std::filesystem::path target, std::optional<std::string> remote_url);
// Makes sure the shared store a new repository's configuration asks for
// exists before its client stores open: reuses one, moves a legacy one, or
// creates one (refused in a dry run) and records a remote's default path.
boost::asio::awaitable<std::expected<void, SharedStoreError>> ensure_shared_store_for_repo(
    repository::config::RepositoryConfig config);

}  // namespace vorn_revision::shared_store
