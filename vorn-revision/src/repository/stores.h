// A repository's pair of client stores: opened once per process and store
// directory, in the dot directory or the shared store the configuration
// selects, or in memory; and the command's holds on the pair.
//
//   auto immutable = co_await create_client_immutable_store(dot_dir, options, config, /*verify_write=*/false);
//   auto mutable_store = co_await create_client_mutable_store(dot_dir, immutable->store, config);
//   auto guards = co_await claim_stores(immutable->store, mutable_store->store);
//
// The caches hold stores weakly and are keyed by the canonical directory, so
// a directory reached through a symbolic link or as "a/./b" gives the store
// object already open; the caches never keep a store open by themselves.
// A per-directory mutex makes concurrent openings of one directory open it
// once. A store found in a cache comes without an opening claim.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/store.h"
#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/maintenance.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_revision::repository::stores {

using config::StoreOptions;
using error::RepositoryError;
using vorn_storage::immutable_store::ImmutableStore;
using vorn_storage::local::mutable_store::LocalMutableStore;
using vorn_storage::local::store_lock::StoreGuard;
using vorn_storage::mutable_store::MutableStore;

template <class Store>
struct OpenedStore {
  std::shared_ptr<Store> store;
  std::optional<StoreGuard> opening_claim;  // only when this call opened the store
};

// Creates the directory and its parents, then resolves it; the path
// unchanged when either step fails.
std::filesystem::path canonical_store_key(const std::filesystem::path& path);

std::shared_ptr<LocalMutableStore> get_cached_mutable_store(const std::filesystem::path& key);
void cache_mutable_store(const std::filesystem::path& key, const std::shared_ptr<LocalMutableStore>& store);
std::shared_ptr<ImmutableStore> get_cached_immutable_store(const std::filesystem::path& key);
void cache_immutable_store(const std::filesystem::path& key, const std::shared_ptr<ImmutableStore>& store);
// In-memory pairs are held strongly, keyed by the dot directory.
std::optional<std::pair<std::shared_ptr<ImmutableStore>, std::shared_ptr<MutableStore>>> get_cached_in_memory_stores(
    const std::filesystem::path& key);
void cache_in_memory_stores(const std::filesystem::path& key, std::shared_ptr<ImmutableStore> immutable,
                            std::shared_ptr<MutableStore> mutable_store);

// The maintenance loops' sink for the running command: each collector event
// reaches the command's caller as one event carrying the number. Nothing
// outside a command.
std::shared_ptr<vorn_storage::maintenance::GcEventSink> gc_event_sink();

// The store options as the maintenance loops take them.
vorn_storage::maintenance::GcOptions gc_options(const StoreOptions& options);

// No limits when either flag is set; else the store section, or the default
// section when there is none.
StoreOptions incremental_gc_options(bool first, bool second, const std::optional<config::StoreConfig>& store);

boost::asio::awaitable<std::expected<OpenedStore<ImmutableStore>, RepositoryError>> create_immutable_store_at_path(
    std::filesystem::path root, StoreOptions options, bool verify_write);
boost::asio::awaitable<std::expected<OpenedStore<LocalMutableStore>, RepositoryError>> create_mutable_store_at_path(
    std::filesystem::path root, std::shared_ptr<ImmutableStore> immutable);
// In the shared store the configuration selects, else in the dot directory.
boost::asio::awaitable<std::expected<OpenedStore<ImmutableStore>, RepositoryError>> create_client_immutable_store(
    std::filesystem::path dot_dir, StoreOptions options, config::RepositoryConfig config, bool verify_write);
// As above; refuses a dot directory that still has a "mutable" of its own
// when a shared store is selected.
boost::asio::awaitable<std::expected<OpenedStore<LocalMutableStore>, RepositoryError>> create_client_mutable_store(
    std::filesystem::path dot_dir, std::shared_ptr<ImmutableStore> immutable, config::RepositoryConfig config);
boost::asio::awaitable<
    std::expected<std::pair<std::shared_ptr<ImmutableStore>, std::shared_ptr<MutableStore>>, RepositoryError>>
create_client_memory_stores();
// The command's holds, immutable first; on a failure the holds taken are released.
boost::asio::awaitable<std::expected<std::vector<StoreGuard>, RepositoryError>> claim_stores(
    std::shared_ptr<ImmutableStore> immutable, std::shared_ptr<MutableStore> mutable_store);

// Keeps the stores and claims of a finished command open for `duration`, so
// that the next command finds them in the caches. Returns at once.
void keep_stores_alive(std::shared_ptr<ImmutableStore> immutable, std::shared_ptr<MutableStore> mutable_store,
                       std::chrono::nanoseconds duration);

}  // namespace vorn_revision::repository::stores
