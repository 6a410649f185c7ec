/*
 * Writes changed buckets of the mutable store to their files, either on request through flush or
 * after a delay through schedule_flush and flush_delayed. A full flush runs one task per group,
 * which finishes a pending commit, splits overfull buckets in memory, and then either commits the
 * new level or rewrites dirty files in place. The per-bucket dirty flags, the level in memory and
 * the committed level tie these steps together. Locks are taken in a fixed order: the group's
 * flush lock, then the table lock where needed, then bucket locks, then a bucket's file lock.
 */
#include "vorn-storage/src/local/mutable_store/store.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/mutable_store/table.h"

namespace vorn_storage::local::mutable_store {

namespace fs = std::filesystem;
using vorn_io::driver::IoDriver;
using Outcome = std::expected<void, LocalMutableStoreError>;

namespace {

// Sets the bucket's dirty flag again unless the write it guards succeeded,
// also when the write is abandoned half way.
class RedirtyUnlessWritten {
 public:
  RedirtyUnlessWritten(SharedGroup group, uint32_t bucket) : group_(std::move(group)), bucket_(bucket) {}
  // A copy would have its own written_ flag and could mark the bucket dirty after a successful
  // write.
  RedirtyUnlessWritten(const RedirtyUnlessWritten&) = delete;
  RedirtyUnlessWritten& operator=(const RedirtyUnlessWritten&) = delete;
  // Also runs when a suspended coroutine's frame is destroyed, which is how an abandoned write
  // gets its flag back. The shared group pointer keeps the flag array alive until then.
  ~RedirtyUnlessWritten() {
    if (!written_) group_->dirty[bucket_].store(true, std::memory_order_release);
  }
  void written() noexcept { written_ = true; }

 private:
  SharedGroup group_;
  uint32_t bucket_;
  bool written_ = false;
};

}  // namespace

void note_flushed(const std::shared_ptr<StoreLock>& lock) {
  if (lock) lock->release_if_clean();
}

// --- bucket writes ----------------------------------------------------------------------------

LocalResult<void> serialize_files(SharedBucket cell, fs::path target, SharedGroup group, uint32_t bucket, bool sync) {
  // Created before the first suspension and before any early return, so every failure below sets
  // the flag again. Callers clear the flag before they call and keep the bucket's lock and file
  // lock for the whole write.
  RedirtyUnlessWritten redirty(group, bucket);
  {
    // A failure shows in the write.
    auto creating = IoDriver::global().create_dir_all(target.parent_path());
    (void)co_await std::move(creating);
  }
  auto segments = bucket_segments(cell, static_cast<uint32_t>(group->store_version.load()));
  if (!segments) co_return std::unexpected(std::move(segments).error());
  auto share = fan_out::write_share(group->anchor_slot);
  auto temp = fan_out::temporary_path(target);
  vorn_io::file::OpenOptions options{.write = true, .create = true, .truncate = true};
  auto writing = IoDriver::global().write_file_segments_atomic(std::move(*segments), std::move(share), std::move(temp),
                                                               target, options, sync);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(LocalMutableStoreError::internal_with_context(
        std::move(written).error(), fmt::format("writing mutable store bucket {}", target.string())));
  }
  // Reached only after the write has succeeded; from here on the destructor leaves the flag alone.
  redirty.written();
  co_return Outcome{};
}

// Writes one bucket if it is dirty, for callers that hold its read lock. Success can also mean
// that there was nothing to write: the bucket is empty, or another writer cleared the flag first.
LocalResult<void> serialize(SharedBucket cell, fs::path root, SharedGroup group, uint32_t group_number, uint32_t bucket,
                            bool sync) {
  if (cell->bucket.len() == 0) co_return Outcome{};
  // This copy of the pointer keeps the mutex reachable for as long as the guard below holds it.
  auto file_lock = cell->bucket.file_lock;
  auto locking = file_lock->lock();
  auto held = co_await std::move(locking);
  // While the level in memory is ahead of the committed one, a file written for the new level
  // would mix with files laid out for the old one. The check comes before the flag is cleared, so
  // the bucket stays dirty for the commit.
  if (group->fan_out_uncommitted()) {
    co_return std::unexpected(
        LocalMutableStoreError::internal("Bucket left dirty for the uncommitted fan-out of its group"));
  }
  // Clearing the flag under the file lock lets just one of several waiting writers do the work.
  // Clearing it before the write, not after, means that a mark set while the write runs is kept
  // for a later flush.
  if (!group->dirty[bucket].exchange(false, std::memory_order_acq_rel)) co_return Outcome{};
  auto writing = serialize_files(cell, format_bucket_path(root, group_number, bucket), group, bucket, sync);
  auto written = co_await std::move(writing);
  co_return written;
}

// --- the in-memory fan-out --------------------------------------------------------------------

LocalResult<void> maybe_fan_out_mutable_group(GroupRef at) {
  // Raises the group's level in memory when a dirty bucket holds more than fan_out_capacity
  // entries, and moves each entry to its bucket at the new level. No files are written here. The
  // new level stays uncommitted until commit_group has run.
  MutableStoreGroup& group = *at.group;
  const uint64_t level = group.level.load(std::memory_order_acquire);
  // Buckets are chosen by a single key byte, so more than 256 of them could not be told apart.
  if (level >= 256) co_return Outcome{};
  uint64_t largest = 0;
  // Only dirty buckets that exist in memory are measured. Each read lock is dropped at the end of
  // its turn, so this pass never holds two bucket locks at once.
  for (uint32_t b = 0; b < level; ++b) {
    if (!group.dirty[b].load(std::memory_order_acquire)) continue;
    SharedBucket cell = group.try_bucket(b);
    if (!cell) continue;
    auto reading = cell->lock.read();
    auto shared = co_await std::move(reading);
    largest = std::max<uint64_t>(largest, cell->bucket.len());
  }
  if (largest <= group.fan_out_capacity) co_return Outcome{};
  const uint64_t next = fan_out::level_for(level, largest, group.fan_out_capacity);
  if (next <= level) co_return Outcome{};

  // The table lock comes before the bucket locks, and those are taken in ascending order.
  // Everything stays locked until the return, so nobody holding one of these locks sees entries
  // half moved.
  auto table_writing = group.table_lock.write();
  auto table = co_await std::move(table_writing);
  // Declared before the guards and so destroyed after them, which keeps each cell alive until its
  // lock has been released.
  std::vector<SharedBucket> cells;
  std::vector<platform::async::WriteGuard> guards;
  cells.reserve(next);
  guards.reserve(next);
  for (uint32_t b = 0; b < next; ++b) {
    cells.push_back(group.bucket(b));
    auto writing = cells.back()->lock.write();
    auto guard = co_await std::move(writing);
    guards.push_back(std::move(guard));
  }
  // Without a root there are no files to load from. Otherwise every bucket of the old level must
  // be in memory first: a skipped one would be marked loaded below without its entries from disk.
  if (at.root) {
    for (uint32_t b = 0; b < level; ++b) {
      if (cells[b]->bucket.loaded) continue;
      auto loading = deserialize(cells[b], *at.root, at.number, b, at.refuse_corrupt_buckets);
      auto loaded = co_await std::move(loading);
      // Nothing has moved yet; the guards go with the frame.
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
    }
  }
  // Entries are copied out of all old buckets before any bucket is cleared, because old and new
  // buckets share the same cells. A key with byte 0x9F moves from bucket 0 at level 1 to bucket 19
  // at level 32.
  std::vector<std::vector<MutableStoreEntry>> lists(next);
  for (uint32_t b = 0; b < level; ++b) {
    for (const MutableStoreEntry& e : cells[b]->bucket.entries) lists[bucket_of(next, e.key.bytes[1])].push_back(e);
  }
  for (uint32_t b = 0; b < next; ++b) {
    MutableStoreBucket& bucket = cells[b]->bucket;
    bucket.entries = MutableStoreBucket::Entries();
    bucket.index = MutableStoreBucket::Index();
    for (const MutableStoreEntry& e : lists[b]) {
      // Entries from several places can end up in one list, so each goes in at the position that
      // lookup gives, which rebuilds the sorted index.
      const auto found = bucket.lookup(e.context, e.key);
      bucket.insert_at(found.position, e);
    }
    // Set for the new buckets too, since their content is now complete in memory and must not be
    // replaced by a load from disk.
    bucket.loaded = true;
    if (!lists[b].empty()) group.dirty[b].store(true, std::memory_order_release);
  }
  // Stored last with release order, so whoever reads the new level with acquire also sees the
  // entries in their new buckets.
  group.level.store(next, std::memory_order_release);
  co_return Outcome{};
}

// --- the group flush --------------------------------------------------------------------------

namespace {

// Keeps the first error; later ones are dropped.
struct ErrorSlot {
  std::optional<LocalMutableStoreError> error;
  void record(LocalMutableStoreError e) {
    if (!error) error = std::move(e);
  }
  bool empty() const noexcept { return !error; }
};

template <class E>
LocalMutableStoreError io_failure(E error, std::string_view context) {
  return LocalMutableStoreError::internal_with_context(std::move(error), context);
}

std::string_view commit_step_context(fan_out::CommitStep step) noexcept {
  return fan_out::commit_failure_text(step, "Failed to write a bucket file during fan-out commit");
}

// Brings the group's files from the committed level to its level in memory
// without a moment where a reader could mix the two.
boost::asio::awaitable<void> commit_group(GroupRef at, std::shared_ptr<const fs::path> root, bool sync,
                                          ErrorSlot* slot) {
  MutableStoreGroup& group = *at.group;
  fan_out::FanOutCommit commit{*root,
                               at.number,
                               group.level.load(std::memory_order_acquire),
                               group.anchor_slot,
                               sync,
                               &group.committed_level,
                               &group.pending_level,
                               &group.dirty};
  // A changed bucket left empty has nothing to put on disk (the buckets
  // below the committed level are rewritten whatever they hold).
  fan_out::BucketNeedsWrite needs_write = [group_ptr = at.group](uint32_t b) {
    // This callback cannot suspend, so it only tries the lock. A busy bucket counts as needing a
    // write, since an extra write does no harm while a skipped one would leave a change off the
    // disk.
    MutableStoreGroup& g = *group_ptr;
    if (!g.dirty[b].load(std::memory_order_acquire)) return false;
    SharedBucket cell = g.bucket(b);
    auto shared = cell->lock.try_read();
    if (!shared) return true;
    if (cell->bucket.len() != 0) return true;
    g.dirty[b].store(false, std::memory_order_release);
    return false;
  };
  fan_out::WriteNewBucket write_bucket = [at, sync, slot](uint32_t b, fs::path path) -> boost::asio::awaitable<bool> {
    // Does not go through serialize, which refuses to write while a fan-out is uncommitted and
    // skips buckets that are not dirty. The commit needs both kinds of write.
    SharedBucket cell = at.group->bucket(b);
    auto reading = cell->lock.read();
    auto shared = co_await std::move(reading);
    auto file_lock = cell->bucket.file_lock;
    auto locking = file_lock->lock();
    auto held = co_await std::move(locking);
    // Cleared once both locks are held; serialize_files sets it again if the write fails.
    at.group->dirty[b].store(false, std::memory_order_release);
    auto writing = serialize_files(cell, std::move(path), at.group, b, sync);
    auto written = co_await std::move(writing);
    if (!written) {
      slot->record(std::move(written).error());
      co_return false;
    }
    co_return true;
  };
  auto committing = fan_out::commit_fan_out(std::move(commit), std::move(needs_write), std::move(write_bucket));
  auto committed = co_await std::move(committing);
  // A commit can fail without an error of its own, for example when write_bucket has returned
  // false. That cause is already in the slot.
  if (!committed && committed.error().error) {
    slot->record(io_failure(std::move(*committed.error().error), commit_step_context(committed.error().step)));
  }
}

// Rewrites each dirty bucket at the current level. A failed bucket does not stop the loop, so the
// others still reach the disk, and the first error is reported at the end.
boost::asio::awaitable<void> write_in_place(GroupRef at, std::shared_ptr<const fs::path> root, bool sync,
                                            ErrorSlot* slot) {
  MutableStoreGroup& group = *at.group;
  const uint64_t level = group.level.load(std::memory_order_acquire);
  for (uint32_t b = 0; b < level; ++b) {
    if (!group.dirty[b].load(std::memory_order_acquire)) continue;
    SharedBucket cell = group.try_bucket(b);
    if (!cell) continue;
    auto reading = cell->lock.read();
    auto shared = co_await std::move(reading);
    auto writing = serialize(cell, *root, at.group, at.number, b, sync);
    auto written = co_await std::move(writing);
    if (!written) slot->record(std::move(written).error());
  }
}

// Flushes one group under its flush lock, which is held to the end so that two flushes cannot
// commit or fan out the same group at once.
LocalResult<void> flush_group(GroupRef at, std::shared_ptr<const fs::path> root, bool sync) {
  MutableStoreGroup& group = *at.group;
  auto locking = fan_out::lock_flush(group.flush_lock, group.anchor_slot);
  auto flush_guard = co_await std::move(locking);
  auto share = fan_out::write_share(group.anchor_slot);

  // An earlier commit may have stopped half way. It is finished before anything else, since the
  // comparison and the writes below rely on committed_level being settled.
  auto rolling = fan_out::roll_pending_commit_forward(*root, at.number, &group.committed_level, &group.pending_level,
                                                      group.anchor_slot, sync);
  auto rolled = co_await std::move(rolling);
  if (!rolled)
    co_return std::unexpected(io_failure(std::move(rolled).error(), "Failed to roll a failed fan-out commit forward"));
  // Clean buckets alone are not enough to stop here: a level that is still uncommitted also needs
  // work.
  if (!group.any_dirty() && group.committed_level == group.level.load(std::memory_order_acquire)) co_return Outcome{};

  ErrorSlot slot;
  auto fanning = maybe_fan_out_mutable_group(at);
  auto fanned = co_await std::move(fanning);
  if (!fanned) slot.record(std::move(fanned).error());

  // The commit path is taken only for the lazy fan-out version with a changed level; otherwise the
  // files are rewritten in place. An error from the fan-out skips both, and the dirty flags stay
  // for a later attempt.
  if (group.store_version.load() == MutableStoreVersion::LazyFanOut &&
      group.committed_level != group.level.load(std::memory_order_acquire) && slot.empty()) {
    auto committing = commit_group(at, root, sync, &slot);
    co_await std::move(committing);
  } else if (slot.empty()) {
    auto writing = write_in_place(at, root, sync, &slot);
    co_await std::move(writing);
  }
  if (slot.error) co_return std::unexpected(std::move(*slot.error));
  co_return Outcome{};
}

}  // namespace

// Flushes the groups in parallel and waits for every task, even after one has failed. The result
// is the first error met while joining, or empty when all succeeded.
boost::asio::awaitable<std::optional<LocalMutableStoreError>> flush_all(std::shared_ptr<LocalMutableStore> store,
                                                                        fs::path root, bool sync) {
  auto shared_root = std::make_shared<const fs::path>(std::move(root));
  vorn_base::runtime::DetachingJoinSet<Outcome> set;
  auto rt = vorn_base::runtime::runtime();
  const auto& groups = store->groups();
  for (uint32_t g = 0; g < groups.size(); ++g) {
    const SharedGroup& group = groups[g];
    // A group that is idle and clean gets no task. A busy lock proves nothing, because a running
    // write has already cleared its dirty flag, so that group gets a task that waits for the lock.
    // The guard taken here ends with the if, before the task needs it.
    if (auto idle = group->flush_lock->try_lock()) {
      if (!group->fan_out_uncommitted() && !group->any_dirty()) continue;
    }
    auto body = fan_out::releasing_once_done(
        flush_group(GroupRef{group, g, shared_root, store->refuse_corrupt_buckets()}, shared_root, sync),
        store->lock());
    auto task = vorn_base::runtime::spawned_task(std::move(body));
    set.spawn(rt, std::move(task).into_awaitable());
  }
  std::optional<LocalMutableStoreError> first;
  for (;;) {
    auto joining = set.join_next();
    auto next = co_await std::move(joining);
    // The result has three layers: an empty next means that no tasks are left, the first expected
    // tells whether the task itself ran to its end, and the inner one holds the outcome of the
    // flush.
    if (!next) break;
    if (!*next) {
      if (!first) first = io_failure(std::move(*next).error(), "mutable store flush task failed");
      continue;
    }
    if (!**next && !first) first = std::move(**next).error();
  }
  co_return first;
}

// Returns success at once for a store without a root. The shared pointer made from self stays in
// the frame and keeps the store alive across every suspension.
StoreResult<void> LocalMutableStore::flush(Handle self, bool sync) {
  auto store = std::static_pointer_cast<LocalMutableStore>(std::move(self));
  if (!root_) co_return std::expected<void, StoreError>{};
  bool dirty = false;
  for (const auto& group : groups_) {
    // Waits for a running write before reading the flags: they are clear during the write and set
    // again if it fails, so an early look could report a clean group too soon. The loop stops at
    // the first dirty group, as flush_all looks at all of them anyway.
    auto waiting = fan_out::await_bucket_write(group->flush_lock, group->anchor_slot);
    auto idle = co_await std::move(waiting);
    if (group->any_dirty()) {
      dirty = true;
      break;
    }
  }
  if (!dirty) {
    note_flushed(lock_);
    co_return std::expected<void, StoreError>{};
  }
  auto holding = hold(true);
  auto guard = co_await std::move(holding);
  if (!guard) co_return std::unexpected(std::move(guard).error());
  auto flushing = flush_all(store, *root_, sync);
  auto failed = co_await std::move(flushing);
  std::expected<void, StoreError> result;
  if (failed)
    result = std::unexpected(StoreError::internal_with_context(std::move(*failed), "Failed to flush store to disk"));
  // The hold is given up before note_flushed, so release_if_clean does not run while this flush
  // still has it.
  guard->reset();
  note_flushed(lock_);
  co_return result;
}

// --- delayed flushes ---------------------------------------------------------------------------

boost::asio::awaitable<void> schedule_flush(std::shared_ptr<LocalMutableStore> store, uint32_t g) {
  // A delay of zero turns delayed flushes off.
  const uint64_t delay = store->flush_delay_secs();
  if (delay == 0) co_return;
  MutableStoreGroup& group = *store->groups()[g];
  // At most one delayed flush waits per group. Changes made during the delay are picked up by the
  // one already scheduled.
  if (group.flush_scheduled.exchange(true, std::memory_order_acq_rel)) co_return;
  auto locking = group.flush_tasks_lock.lock();
  auto held = co_await std::move(locking);
  (void)group.flush_tasks.try_join_next();
  // The task gets the store as a weak pointer. The group owns the task set, so a strong one would
  // form a cycle and keep the store alive during the sleep.
  auto task = vorn_base::runtime::spawned_task(flush_delayed(store, delay, g));
  group.flush_tasks.spawn(vorn_base::runtime::runtime(), std::move(task).into_awaitable());
}

// Writes a group's dirty buckets after the delay without ever raising its level; splitting is left
// to flush_group. Failures are not returned, and buckets that were not written stay dirty.
boost::asio::awaitable<void> flush_delayed(std::weak_ptr<LocalMutableStore> weak, uint64_t delay_secs, uint32_t g) {
  if (delay_secs != 0) {
    auto sleeping = platform::async::sleep(std::chrono::seconds(delay_secs));
    co_await std::move(sleeping);
  }
  auto store = weak.lock();
  if (!store || !store->root()) co_return;
  const SharedGroup group = store->groups()[g];
  // Cleared before the dirty flags are read, so a change that comes later can schedule a new flush
  // instead of relying on this one.
  group->flush_scheduled.store(false, std::memory_order_release);
  if (!group->any_dirty()) {
    note_flushed(store->lock());
    co_return;
  }
  auto claiming = store->claim(true);
  auto guard = co_await std::move(claiming);
  if (!guard) co_return;
  const fs::path& root = *store->root();
  // Goes through all 256 possible buckets, not just the current level, because the level may
  // change while the loop is suspended. Buckets that do not exist in memory are skipped.
  for (uint32_t b = 0; b < 256; ++b) {
    if (!group->dirty[b].load(std::memory_order_acquire)) continue;
    SharedBucket cell = group->try_bucket(b);
    if (!cell) continue;
    // The flush lock is taken anew for each bucket, so a full flush can step in between. That
    // flush may have written this bucket during the wait, which is why the flag is read again.
    auto locking = fan_out::lock_flush(group->flush_lock, group->anchor_slot);
    auto flush_guard = co_await std::move(locking);
    if (!group->dirty[b].load(std::memory_order_acquire)) continue;
    auto rolling = fan_out::roll_pending_commit_forward(root, g, &group->committed_level, &group->pending_level,
                                                        group->anchor_slot, false);
    auto rolled = co_await std::move(rolling);
    if (!rolled) {
      VORN_LOG(vorn_base::log::Level::Error, LOG_TARGET, "Failed to roll the fan-out commit of group {} forward: {}", g,
               rolled.error().to_string());
      co_return;
    }
    // Runs before the bucket file is written, and a failure ends the task, so no bucket is written
    // after its group's level marker could not be.
    auto marking = fan_out::commit_if_initial_level(root, g, group->anchor_slot, &group->committed_level,
                                                    &group->pending_level, group->level.load(), false);
    auto marked = co_await std::move(marking);
    if (!marked) {
      VORN_LOG(vorn_base::log::Level::Error, LOG_TARGET, "Failed to write level marker for group {}: {}", g,
               marked.error().to_string());
      co_return;
    }
    auto reading = cell->lock.read();
    auto shared = co_await std::move(reading);
    // The result is dropped because the dirty flag already records it: serialize leaves the flag
    // set for an uncommitted fan-out, and a failed write sets it again.
    auto writing = serialize(cell, root, group, g, b, false);
    (void)co_await std::move(writing);
  }
  guard->reset();
  note_flushed(store->lock());
}

}  // namespace vorn_storage::local::mutable_store
