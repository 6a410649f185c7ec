// The one-time upgrade of a local mutable store still in its initial,
// untyped layout (generation 1): the open path claims the store for
// rewriting, checks it still needs the upgrade, and converts it with the
// repository's remote connection, which the conversion needs to tell
// content hashes from other values.
//
//   auto upgraded = co_await upgrade_for_open(local_store, connection, immutable);
//
// Runs inside the open, which holds the store claimed; nothing else reads
// or writes the store meanwhile.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::store::mutable_upgrade {

VORN_ERROR_SET(MutableStoreError);

inline constexpr std::string_view kLogTarget = "vorn_revision::store::mutable";

// Nothing when the store does not report generation 1; otherwise "Mutable
// store upgrade requires a remote connection" without a connection, "No path
// for mutable store upgrade" for a store without a directory, else the
// conversion.
boost::asio::awaitable<std::expected<void, MutableStoreError>> upgrade(
    std::shared_ptr<vorn_storage::local::mutable_store::LocalMutableStore> store,
    std::optional<protocol::SharedConnection> connection,
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable);

// The open path's part: claims the store for rewriting, re-checks, upgrades
// ("Unable to upgrade local store to current client, need a connection to
// server" when the connection failed) and answers the reopened store.
// Failures carry "Failed to create local store".
boost::asio::awaitable<std::expected<std::shared_ptr<vorn_storage::local::mutable_store::LocalMutableStore>,
                                     repository::error::RepositoryError>>
upgrade_for_open(std::shared_ptr<vorn_storage::local::mutable_store::LocalMutableStore> store,
                 std::optional<protocol::SharedConnection> connection,
                 std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable);

}  // namespace vorn_revision::store::mutable_upgrade
