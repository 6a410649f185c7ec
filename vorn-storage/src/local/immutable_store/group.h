// One of the immutable store's 256 index groups: its bucket slots (made on
// first use), their dirty flags, its level state, its pack files, and the
// flushes that bring changed buckets to disk: the group flush (durable or
// not, fanning the group out to more buckets when it has grown) and the
// quiet delayed flush after changes.
//
// Lock order: the store claim, then the group's flush lock, then bucket locks
// in increasing bucket order, then a bucket's file lock.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/bucket.h"
#include "vorn-storage/src/local/immutable_store/error.h"
#include "vorn-storage/src/packstore.h"

namespace vorn_storage::maintenance {
class GcCounters;
}

namespace vorn_storage::local::immutable_store {

// What a group has left to write.
enum class PendingFlush : uint8_t {
  None = 0,
  Access = 1,  // only last-access times changed
  Dirty = 2,   // entries changed
};

// What the store lock's check at the end of every tenure reads of each
// group: its changed marks, whether its pack set holds open files, and the
// holds of its write anchor. Most groups are idle in a tenure; kept side by
// side, these answer for all 256 in a run of cache lines, where a block of
// their own per group costs a miss each. A group's marks fill a cache line of
// their own, so puts to neighbouring groups do not contend for one line.
struct GroupMarks {
  struct alignas(64) Marks {
    fan_out::BucketMarks dirty;
  };
  std::array<Marks, 256> groups{};
  std::array<std::atomic<uint64_t>, 256> pack_files{};
  std::array<std::atomic<uint64_t>, 256> write_takers{};
};

class ImmutableStoreGroup {
  // Where `dirty` and the busy counts live; declared first, as they refer to it.
  std::shared_ptr<GroupMarks> marks_;
  uint32_t slot_;

 public:
  // `group_dir` is <root>/index/<gg> (none for a store without files); the
  // group's pack files live in its "pack" directory. With `marks` the
  // group's marks and busy counts are its entries `group_number` there (else
  // a block of its own).
  ImmutableStoreGroup(std::optional<std::filesystem::path> group_dir, uint64_t level, uint64_t committed_level,
                      uint64_t bucket_capacity, uint32_t version,
                      std::shared_ptr<maintenance::GcCounters> counters = nullptr,
                      std::shared_ptr<GroupMarks> marks = nullptr, uint32_t group_number = 0);
  ImmutableStoreGroup(const ImmutableStoreGroup&) = delete;
  ImmutableStoreGroup& operator=(const ImmutableStoreGroup&) = delete;

  // Bucket i (below 256), made empty and unloaded on first use.
  SharedBucket bucket(uint32_t i);
  // Bucket i when it has been made.
  SharedBucket try_bucket(uint32_t i) const;

  bool needs_flush(uint32_t i) const noexcept { return dirty[i].load() || access_dirty[i].load(); }
  PendingFlush pending_flush() const noexcept;
  bool fan_out_uncommitted() const noexcept {
    return pending_level != 0 || (committed_level != 0 && committed_level != level.load());
  }

  // Takes the payload location from every entry whose payload ends past its
  // pack file, when the recorded sizes (or their absence of sense) say a
  // crash may have cut a pack file short; the number cleared.
  boost::asio::awaitable<std::expected<size_t, LocalImmutableStoreError>> clear_lost_payloads(
      BucketEntries& entries, const RecordedSizes& sizes, uint32_t group_number, uint32_t bucket_number);
  // Syncs every pack file of the group.
  boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> flush_packstore();

  // The bucket of `hash` at the group's level, its write lock held; a
  // fan-out that ran while this waited is followed.
  static boost::asio::awaitable<std::pair<uint32_t, BucketWriteGuard>> bucket_for_write(
      std::shared_ptr<ImmutableStoreGroup> group, vorn_base::types::Hash hash);

  // The delayed flush's writes: every marked bucket that exists, one at a
  // time under the flush lock, without sync. It never fans out; failures are
  // logged or dropped and the buckets stay marked.
  static boost::asio::awaitable<void> flush_delayed_buckets(std::shared_ptr<ImmutableStoreGroup> group,
                                                            uint32_t group_number, std::filesystem::path root);

  // Entries of bucket i changed.
  fan_out::BucketMarks& dirty;
  // Only last-access times of bucket i changed.
  fan_out::BucketMarks access_dirty;
  // Buckets in use: 1, 32, 64, 128 or 256; raised only by a fan-out holding
  // every bucket of the new level.
  std::atomic<uint64_t> level;
  const uint64_t bucket_capacity;
  // Level of the marker on disk (0: none) and of a commit whose renames may
  // not have finished (0: none); changed under the flush lock.
  uint64_t committed_level = 0;
  uint64_t pending_level = 0;
  // Format version written into every bucket header: 4 or 5.
  std::atomic<uint32_t> version;  // replaced when the store reloads
  std::atomic<bool> flush_scheduled{false};
  // A corrupt bucket file was set aside: its payload references are unknown,
  // so compaction must leave the group's pack files alone.
  std::atomic<bool> corrupt_bucket_set_aside{false};
  // Which buckets' files lie set aside (index_<bb>.corrupt...), found when
  // the store opens or reloads and when a load sets one aside.
  std::array<std::atomic<bool>, 256> bucket_set_aside{};
  // Takes the marks of a survey of the disk; the group stays out of
  // compaction while any bucket of it is set aside.
  void mark_set_aside(const std::bitset<256>& buckets) noexcept;
  packstore::PackStore packstore;
  // Serialises the group's flushes.
  std::shared_ptr<platform::async::Mutex> flush_lock = std::make_shared<platform::async::Mutex>();
  // Held (shared) by every file write of the group.
  fan_out::SharedWriteAnchor write_anchor;

 private:
  mutable std::mutex slot_mutex_;
  std::array<SharedBucket, 256> slots_;
};

// Spreads the entries of the group's buckets over more buckets when a
// changed bucket holds more than the capacity (below level 256). Every old
// bucket is loaded first; a load failure leaves the level as it was.
boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> maybe_fan_out_immutable_group(
    std::shared_ptr<ImmutableStoreGroup> group, std::filesystem::path root, uint32_t group_number);

// Writes every bucket of the group that needs it, fanning the group out and
// committing its new level where needed; with `durable` the pack files are
// synced first and every file is synced. The caller holds the flush lock
// (lock_flush) and a write share for the whole call. The first error.
boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> flush_locked_group(
    std::shared_ptr<ImmutableStoreGroup> group, uint32_t group_number, std::filesystem::path root, bool durable);

}  // namespace vorn_storage::local::immutable_store
