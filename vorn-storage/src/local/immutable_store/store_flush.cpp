// Flushing of the local immutable store: the explicit flush of every marked
// group, and the delayed flush a change schedules for its group.
#include "vorn-storage/src/local/immutable_store.h"

#include "platform/async/time.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/immutable_store/group_files.h"

namespace vorn_storage::local::immutable_store {

using vorn_error_set::ext::forward;

// Looks for the strongest pending mark before asking for a claim, so an idle store finishes
// without one. A store without a root has nothing to flush to and succeeds at once.
StoreResult<void> LocalImmutableStore::flush(Handle, bool sync) {
  using Result = std::expected<void, StoreError>;
  if (!root_) co_return Result();
  bool unflushed = false;
  bool access = false;
  for (const auto& group : groups_) {
    auto waiting = await_group_writes(*group);
    auto guard = co_await std::move(waiting);
    const PendingFlush pending = group->pending_flush();
    guard.unlock();
    if (pending == PendingFlush::Dirty) {
      unflushed = true;
      // One dirty group settles which claim the whole flush needs, so the remaining groups need no
      // look here; flush_all checks each of them again.
      break;
    }
    access = access || pending == PendingFlush::Access;
  }
  if (!unflushed && !access) {
    if (lock_) lock_->release_if_clean();
    co_return Result();
  }
  auto holding = hold(unflushed);
  auto claim = co_await std::move(holding);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto flushing = flush_all(shared_from_this(), root_, sync);
  auto flushed = co_await std::move(flushing);
  co_return forward<StoreError>(std::move(flushed), "Failed to flush store to disk");
}

LocalResult<void> LocalImmutableStore::flush_all(Shared store, std::optional<std::filesystem::path> root, bool sync) {
  if (!root) co_return std::expected<void, LocalImmutableStoreError>();
  platform::async::DetachingJoinSet<std::expected<void, LocalImmutableStoreError>> tasks;
  const auto handle = vorn_base::runtime::runtime();
  for (uint32_t g = 0; g < store->groups_.size(); ++g) {
    const auto& group = store->groups_[g];
    // A group is skipped only when its flush lock is free and no mark is set. With the lock taken
    // the marks cannot be judged, so the group gets a task.
    if (auto taken = group->flush_lock->try_lock()) {
      // The marks a word at a time: bucket by bucket, a flush of an idle
      // store asked 65,536 of them.
      const bool clean = !group->fan_out_uncommitted() && !group->dirty.any() && !group->access_dirty.any();
      taken->unlock();
      if (clean) continue;
    }
    auto task = vorn_base::runtime::spawned_task(flush_group(group, g, *root, sync, store->lock_));
    tasks.spawn(handle, std::move(task).into_awaitable());
  }
  // The loop joins every task even after a failure, so no group task is still running on return.
  // The error kept is the first to arrive, not that of the lowest group: if group 7 fails before
  // group 3, group 7's error is returned and group 3's is dropped.
  std::optional<LocalImmutableStoreError> first;
  for (;;) {
    auto next = tasks.join_next();
    auto done = co_await std::move(next);
    if (!done) break;
    if (!*done) {
      if (!first)
        first.emplace(LocalImmutableStoreError::internal_with_context(std::move(done->error()), "Task failed"));
    } else if (!**done && !first) {
      first.emplace(std::move(done->value().error()));
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return std::expected<void, LocalImmutableStoreError>();
}

boost::asio::awaitable<void> LocalImmutableStore::flush_later(uint32_t g, uint32_t flags) {
  if ((flags & FLAG_COPIED) && !options_.flush_copies) co_return;
  // The exchange lets just one of several concurrent changes schedule the flush; the others rely
  // on that one.
  if (groups_[g]->flush_scheduled.exchange(true)) co_return;
  DelayedFlushes& delayed = *delayed_[g];
  auto locking = delayed.lock.lock();
  auto guard = co_await std::move(locking);
  (void)delayed.tasks.try_join_next();
  // The weak pointer keeps a sleeping flush from holding the store alive.
  auto task = vorn_base::runtime::spawned_task(flush_delayed(weak_from_this(), options_.flush_delay_secs, g));
  delayed.tasks.spawn(vorn_base::runtime::runtime(), std::move(task).into_awaitable());
}

boost::asio::awaitable<void> LocalImmutableStore::flush_delayed(std::weak_ptr<LocalImmutableStore> weak,
                                                                uint64_t delay_secs, uint32_t g) {
  if (delay_secs > 0) {
    auto sleeping = platform::async::sleep(std::chrono::seconds(delay_secs));
    co_await std::move(sleeping);
  }
  Shared store = weak.lock();
  if (!store || !store->root_) co_return;
  std::shared_ptr<ImmutableStoreGroup> group = store->groups_[g];
  // Cleared before the marks are read. Writers set the mark first and ask for a flush second, so a
  // change either shows in the marks read below or finds the flag clear and schedules its own
  // flush. Cleared afterwards, a change marked in between would find the flag still set and be
  // left with no flush coming.
  group->flush_scheduled.store(false);
  const PendingFlush pending = group->pending_flush();
  if (pending == PendingFlush::None) {
    if (store->lock_) store->lock_->release_if_clean();
    co_return;
  }
  auto claiming = store->claim(pending == PendingFlush::Dirty);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return;
  auto writing = write_marked_buckets(group, g, *store->root_);
  co_await std::move(writing);
}

}  // namespace vorn_storage::local::immutable_store
