/*
 * Makes a group's buckets on demand and locks the one a key belongs to. A new bucket goes into its
 * slot under the mutex and is then published through an atomic pointer, so later lookups skip the
 * mutex. A filled slot is not replaced afterwards.
 */
#include "vorn-storage/src/local/mutable_store/group.h"

#include <cstdlib>

namespace vorn_storage::local::mutable_store {

MutableStoreGroup::MutableStoreGroup(GroupLevels levels, uint64_t capacity, MutableStoreVersion version)
    : level(levels.level),
      fan_out_capacity(capacity),
      committed_level(levels.committed_level),
      store_version(version) {}

MutableStoreGroup::~MutableStoreGroup() = default;

SharedBucket MutableStoreGroup::bucket(uint32_t b) {
  if (b > 255) std::abort();
  // Pairs with the release store below: a non-null pointer means the slot is fully written, so it
  // can be copied without the mutex.
  if (published_[b].load(std::memory_order_acquire) != nullptr) return slots_[b];
  std::lock_guard lock(slot_mu_);
  if (!slots_[b]) {
    slots_[b] = std::make_shared<BucketCell>();
    published_[b].store(slots_[b].get(), std::memory_order_release);
  }
  return slots_[b];
}

SharedBucket MutableStoreGroup::try_bucket(uint32_t b) const noexcept {
  if (b > 255) std::abort();
  if (published_[b].load(std::memory_order_acquire) == nullptr) return nullptr;
  return slots_[b];
}

boost::asio::awaitable<std::pair<uint32_t, MutableStoreGroup::HeldBucket>> MutableStoreGroup::bucket_for_write(
    std::shared_ptr<MutableStoreGroup> group, Hash typed_key) {
  auto lock_bucket = [group](uint32_t b) -> boost::asio::awaitable<HeldBucket> {
    SharedBucket cell = group->bucket(b);
    auto locking = cell->lock.write();
    auto guard = co_await std::move(locking);
    // The cell travels with its guard, so the bucket outlives its lock; the guard, declared last,
    // goes first.
    co_return HeldBucket{std::move(cell), std::move(guard)};
  };
  auto finding = fan_out::bucket_for_write(&group->level, typed_key, lock_bucket);
  auto found = co_await std::move(finding);
  co_return found;
}

bool MutableStoreGroup::any_dirty() const noexcept { return dirty.any(std::memory_order_acquire); }

}  // namespace vorn_storage::local::mutable_store
