// One of the mutable store's 256 index groups: its buckets (made on first
// use), their dirty flags, the group's level pair and the locks that keep
// operations, listings, fan-outs and flushes of the group apart.
//
// Lock order: the store claim, then the group's flush lock, then its table
// lock, then bucket locks in increasing bucket order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"

namespace vorn_storage::local::mutable_store {

// The level pair a survey found for one group.
struct GroupLevels {
  uint64_t level = 1;            // bucket files in use now
  uint64_t committed_level = 0;  // recorded by the group's level marker; 0 = none
};

class MutableStoreGroup {
 public:
  MutableStoreGroup(GroupLevels levels, uint64_t fan_out_capacity, MutableStoreVersion store_version);
  ~MutableStoreGroup();
  MutableStoreGroup(const MutableStoreGroup&) = delete;
  MutableStoreGroup& operator=(const MutableStoreGroup&) = delete;

  // Serialises the group's flushes.
  std::shared_ptr<platform::async::Mutex> flush_lock = std::make_shared<platform::async::Mutex>();
  // Holds the store lock's anchor; every file write of the group holds a share.
  fan_out::SharedWriteAnchor anchor_slot = std::make_shared<fan_out::WriteAnchor>();
  // Bucket b has changes not yet in its file.
  fan_out::BucketMarks dirty;
  // Bucket files in use: 1, 32, 64, 128 or 256. Changed only by a fan-out
  // holding every bucket lock below the new level, or by a reload.
  std::atomic<uint64_t> level;
  const uint64_t fan_out_capacity;
  // Level of the marker on disk (0: none) and of a commit in progress
  // (0: none); changed under the flush lock.
  uint64_t committed_level = 0;
  uint64_t pending_level = 0;
  // Shared by a listing walking the group, exclusive while it fans out.
  platform::async::RwLock table_lock;
  // The group's delayed flushes.
  platform::async::Mutex flush_tasks_lock;
  platform::async::JoinSet<void> flush_tasks;
  std::atomic<bool> flush_scheduled{false};
  // The layout its files follow, written into each bucket header.
  std::atomic<MutableStoreVersion> store_version;

  // Bucket b, made empty and unloaded on first use.
  SharedBucket bucket(uint32_t b);
  // Bucket b when it has been made.
  SharedBucket try_bucket(uint32_t b) const noexcept;
  bool fan_out_uncommitted() const noexcept {
    return pending_level != 0 || (committed_level != 0 && committed_level != level.load());
  }
  bool any_dirty() const noexcept;

  // The bucket of a typed key at the group's level, held exclusively.
  struct HeldBucket {
    SharedBucket cell;
    platform::async::WriteGuard guard;
  };
  static boost::asio::awaitable<std::pair<uint32_t, HeldBucket>> bucket_for_write(
      std::shared_ptr<MutableStoreGroup> group, Hash typed_key);

 private:
  std::mutex slot_mu_;
  std::array<std::atomic<BucketCell*>, 256> published_{};
  std::array<SharedBucket, 256> slots_;
};

using SharedGroup = std::shared_ptr<MutableStoreGroup>;

}  // namespace vorn_storage::local::mutable_store
