/*
 * Brings a local store from generation 1 to the typed layout while it is being opened. `upgrade`
 * checks the preconditions and starts the conversion; `upgrade_for_open` surrounds it with the
 * store's hold, a fresh look at the generation on disk, and a reopen. The object passed in still
 * reflects the old files, so callers must go on with the returned one.
 */
#include "vorn-revision/src/store/mutable.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/store/mutable_migrate.h"

namespace vorn_revision::store::mutable_upgrade {

namespace {

namespace fs = std::filesystem;
using repository::error::RepositoryError;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::local::mutable_store::LocalMutableStore;

// The generation the "version" file records now; 1 when it is missing or unreadable.
boost::asio::awaitable<uint32_t> recorded_generation(fs::path root) {
  auto reading = vorn_io::driver::IoDriver::global().read_file_bytes(root / "version");
  auto bytes = co_await std::move(reading);
  // A file shorter than four bytes counts as generation 1 too. The number is copied in the
  // machine's byte order, just as the migration writes it.
  if (!bytes || bytes->size() < 4) co_return 1;
  uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  co_return value;
}

}  // namespace

boost::asio::awaitable<std::expected<void, MutableStoreError>> upgrade(
    std::shared_ptr<LocalMutableStore> store, std::optional<protocol::SharedConnection> connection,
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable) {
  if (!store->needs_upgrade()) co_return std::expected<void, MutableStoreError>{};
  // The optional may be filled and still hold a null connection; both forms count as having none.
  if (!connection || !*connection)
    co_return std::unexpected(MutableStoreError::internal("Mutable store upgrade requires a remote connection"));
  if (!store->root()) co_return std::unexpected(MutableStoreError::internal("No path for mutable store upgrade"));
  auto migrating = migrate_initial_to_typed(*store->root(), std::move(*connection), std::move(immutable));
  auto migrated = co_await std::move(migrating);
  co_return migrated;
}

boost::asio::awaitable<std::expected<std::shared_ptr<LocalMutableStore>, RepositoryError>> upgrade_for_open(
    std::shared_ptr<LocalMutableStore> store, std::optional<protocol::SharedConnection> connection,
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable) {
  // Without a directory there is nothing to convert: `upgrade` either succeeds because no upgrade
  // is needed, and the same store is returned, or it fails.
  if (!store->root()) {
    auto refused = upgrade(store, std::move(connection), immutable);
    auto r = co_await std::move(refused);
    if (!r)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(r).error(), "Failed to create local store"));
    co_return store;
  }
  const fs::path root = *store->root();
  // Exclusive for the rewrite: unless this process already holds it, the
  // store's cross-process lock, reloading first when another process changed it.
  auto holding = store->hold(/*writing=*/true);
  auto held = co_await std::move(holding);
  if (!held)
    co_return std::unexpected(
        forward_error_any<RepositoryError>(std::move(held).error(), "claiming the mutable store for its migration"));

  // Read from disk only once the hold is taken, since another process may have finished the
  // upgrade in the meantime. In that case the generation is no longer 1, no connection is needed,
  // and control goes straight to the reopen.
  auto checking = recorded_generation(root);
  const uint32_t generation = co_await std::move(checking);
  if (generation == 1) {
    if (!connection || !*connection)
      co_return std::unexpected(
          RepositoryError::internal("Unable to upgrade local store to current client, need a connection to server"));
    // `immutable` is copied here because the reopen below still needs it.
    auto upgrading = upgrade(store, std::move(connection), immutable);
    auto upgraded = co_await std::move(upgrading);
    if (!upgraded)
      co_return std::unexpected(
          forward_error_any<RepositoryError>(std::move(upgraded).error(), "Failed to create local store"));
  }
  // The hold spans the generation check and the rewrite, and is given up before the reopen.
  held->reset();

  // The converted store is read afresh; later openings in this process find the new object.
  const fs::path storage_root = root.parent_path();
  vorn_storage::local::mutable_store::MutableStoreOptions options = store->options();
  auto reopening = vorn_storage::local::mutable_store::create_claimed(storage_root, std::move(immutable), options);
  auto reopened = co_await std::move(reopening);
  if (!reopened)
    co_return std::unexpected(
        forward_error_any<RepositoryError>(std::move(reopened).error(), "Failed to create local store"));
  std::shared_ptr<LocalMutableStore> fresh = reopened->first;
  // Cached under the path as given and under its canonical form, so that a lookup by either key
  // finds the same object.
  repository::stores::cache_mutable_store(storage_root, fresh);
  repository::stores::cache_mutable_store(repository::stores::canonical_store_key(storage_root), fresh);
  co_return fresh;
}

}  // namespace vorn_revision::store::mutable_upgrade
