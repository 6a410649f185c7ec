// The local mutable store: a key/value store of hashes below a storage root,
// in <root>/mutable, with typed keys, compare-and-swap and listing by item
// type. Changes are made in memory and written by `flush`; a group that
// outgrows its bucket files fans out, and the new layout is committed so
// that a crash at any step is rolled forward by the next flush or opening.
//
//   auto opened = co_await create_claimed(storage_root, immutable, MutableStoreOptions{});
//   auto& [store, guard] = *opened;           // keep the guard while opening the repository
//   co_await store->store(store, partition, key, value, KeyType::BranchHead);
//   co_await store->flush(store, /*sync=*/true);
//
// A store without a storage root lives in memory only: no files, no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/mutable_store/group.h"
#include "vorn-storage/src/local/mutable_store/table.h"
#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_storage::local::mutable_store {

namespace iface = ::vorn_storage::mutable_store;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;
using ::vorn_storage::immutable_store::ImmutableStore;
using ::vorn_storage::immutable_store::StoreError;
using ::vorn_storage::local::store_lock::StoreGuard;
using ::vorn_storage::local::store_lock::StoreLock;

struct MutableStoreOptions {
  uint64_t flush_delay_secs = 0;     // 0: changes wait for an explicit flush
  uint64_t initial_level = 1;        // buckets of a group without level information: 1, 32, 64, 128 or 256
  uint64_t fan_out_capacity = 1000;  // entries a bucket holds before its group fans out
  bool refuse_corrupt_buckets = false;
  bool retain = false;  // handed to the store lock
};

template <class T>
using LocalResult = boost::asio::awaitable<std::expected<T, LocalMutableStoreError>>;
template <class T>
using StoreResult = boost::asio::awaitable<std::expected<T, StoreError>>;

class LocalMutableStore final : public iface::MutableStore,
                                public store_lock::LockedStore,
                                public std::enable_shared_from_this<LocalMutableStore> {
 public:
  using Opened = std::pair<std::shared_ptr<LocalMutableStore>, std::optional<StoreGuard>>;

  // Opens (creating when missing) the store below `storage_root`, or an
  // in-memory store without one. The guard is the claim taken to read the
  // version, as a command span; none in memory.
  static LocalResult<Opened> new_claimed(std::optional<std::filesystem::path> storage_root,
                                         std::shared_ptr<ImmutableStore> immutable, MutableStoreOptions options);
  // A store over `path` and the given groups, touching nothing on disk.
  static std::shared_ptr<LocalMutableStore> for_migration(std::filesystem::path path, std::vector<SharedGroup> groups);

  // --- MutableStore ---
  StoreResult<std::optional<StoreGuard>> hold_for_command(Handle self) override;
  std::optional<StoreGuard> try_join_claim() override;
  StoreResult<Hash> load(Handle self, Partition partition, Hash key, KeyType key_type) override;
  StoreResult<void> store(Handle self, Partition partition, Hash key, Hash value, KeyType key_type) override;
  StoreResult<Hash> compare_and_swap(Handle self, Partition partition, Hash key, Hash expected, Hash new_value,
                                     KeyType key_type) override;
  StoreResult<store_types::KeyValueStream> list(Handle self, Partition partition, KeyType key_type) override;
  StoreResult<void> flush(Handle self, bool sync) override;

  // The same with a 16-byte context and a 32-bit item type (its low byte counts).
  StoreResult<Hash> load_typed(Context context, Hash key, uint32_t item_type);
  StoreResult<void> store_typed(Context context, Hash key, Hash value, uint32_t item_type);
  StoreResult<Hash> compare_and_swap_typed(Context context, Hash key, Hash expected, Hash new_value,
                                           uint32_t item_type);
  StoreResult<store_types::KeyValueStream> list_typed(Context context, uint32_t item_type);

  // --- claims ---
  // A guard on the store lock, after reloading the store when another
  // process changed it; none without a lock.
  StoreResult<std::optional<StoreGuard>> claim(bool writing);
  // As claim, but none when a command span of this process covers the request.
  StoreResult<std::optional<StoreGuard>> hold(bool writing);
  // Reloads levels and unloads every bucket; unflushed changes are dropped.
  LocalResult<void> refresh();

  // --- LockedStore ---
  bool has_unflushed() const override;
  bool release_files() override { return true; }

  const std::vector<SharedGroup>& groups() const noexcept { return groups_; }
  const MutableStoreOptions& options() const noexcept { return options_; }
  const std::shared_ptr<const std::filesystem::path>& root() const noexcept { return root_; }
  const std::shared_ptr<StoreLock>& lock() const noexcept { return lock_; }
  MutableStoreVersion version() const noexcept { return version_; }
  bool needs_upgrade() const noexcept { return needs_upgrade_; }
  bool refuse_corrupt_buckets() const noexcept { return refuse_corrupt_buckets_; }
  uint64_t flush_delay_secs() const noexcept { return flush_delay_secs_; }

  LocalMutableStore(std::vector<SharedGroup> groups, MutableStoreOptions options,
                    std::shared_ptr<const std::filesystem::path> root, std::shared_ptr<StoreLock> lock,
                    MutableStoreVersion version, bool refuse_corrupt_buckets, bool needs_upgrade);

 private:
  GroupRef group_of(const Hash& typed) const;

  std::vector<SharedGroup> groups_;
  MutableStoreOptions options_;
  std::shared_ptr<const std::filesystem::path> root_;
  uint64_t flush_delay_secs_;
  std::shared_ptr<StoreLock> lock_;
  MutableStoreVersion version_;
  bool refuse_corrupt_buckets_;
  bool needs_upgrade_;
};

// new_claimed, failing with "Failed to create data store for repository".
StoreResult<LocalMutableStore::Opened> create_claimed(std::optional<std::filesystem::path> storage_root,
                                                      std::shared_ptr<ImmutableStore> immutable,
                                                      MutableStoreOptions options);

// The level pair of all 256 groups and the layout their files follow.
struct Survey {
  std::vector<GroupLevels> levels;
  MutableStoreVersion store_version = MutableStoreVersion::LazyFanOut;
};
LocalResult<Survey> survey_groups(std::shared_ptr<const std::filesystem::path> root, MutableStoreOptions options,
                                  MutableStoreVersion version);
std::vector<SharedGroup> build_groups(const Survey& survey, const MutableStoreOptions& options);

// --- flushing (flush.cpp) ---

// Writes the bucket (held shared by the caller) to `target` through a
// temporary file; the bucket is dirty again when the write fails.
LocalResult<void> serialize_files(SharedBucket cell, std::filesystem::path target, SharedGroup group, uint32_t bucket,
                                  bool sync);
// Writes a dirty bucket with entries over its file. Refused while the
// group's fan-out is not committed.
LocalResult<void> serialize(SharedBucket cell, std::filesystem::path root, SharedGroup group, uint32_t group_number,
                            uint32_t bucket, bool sync);
// Spreads the group over more buckets when a dirty bucket outgrew the
// capacity; in memory only.
LocalResult<void> maybe_fan_out_mutable_group(GroupRef at);

// Writes every group that needs it, one task per group; the first failure.
boost::asio::awaitable<std::optional<LocalMutableStoreError>> flush_all(std::shared_ptr<LocalMutableStore> store,
                                                                        std::filesystem::path root, bool sync);
// Asks for one delayed flush of the group (nothing when the delay is 0).
boost::asio::awaitable<void> schedule_flush(std::shared_ptr<LocalMutableStore> store, uint32_t group);
boost::asio::awaitable<void> flush_delayed(std::weak_ptr<LocalMutableStore> store, uint64_t delay_secs, uint32_t group);
void note_flushed(const std::shared_ptr<StoreLock>& lock);

}  // namespace vorn_storage::local::mutable_store
