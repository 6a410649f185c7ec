/*
 * Keeps the buckets of one group in memory and writes the changed ones to their files, spreading
 * the entries over more buckets when one outgrows its capacity. A flush first finishes a fan-out
 * commit left pending, then fans out if needed, and last writes either the whole new level or just
 * the marked buckets. Two marks per bucket, for entries and for access times, drive this: a write
 * clears them before it copies the bucket and sets one again if it fails. Payload bytes are synced
 * before a bucket that points at them, or their packfile sizes are recorded in it for a later
 * check.
 */
#include "vorn-storage/src/local/immutable_store/group.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-io/src/driver.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

namespace {

namespace fs = std::filesystem;
using vorn_base::log::Level;
using vorn_io::driver::IoDriver;
using Result = std::expected<void, LocalImmutableStoreError>;
using DirtyKind = ImmutableStoreBucket::DirtyKind;

constexpr std::string_view kGroupLogTarget = "vorn_storage::local::immutable_store";

// The default argument is evaluated where the function is called, so the error carries the
// caller's place in the source and not this one.
std::unexpected<LocalImmutableStoreError> io_failure(IoError error, std::string_view context,
                                                     std::source_location at = std::source_location::current()) {
  return std::unexpected(LocalImmutableStoreError::internal_with_context(std::move(error), context, at));
}

// Puts back a mark that was cleared before a write that then failed, so that a later flush tries
// again. When both marks were set the write counts as one of entries, and that one mark is enough,
// since the same full image is written either way.
void mark_again(ImmutableStoreGroup& group, uint32_t bucket, DirtyKind which) {
  if (which == DirtyKind::Entries) {
    group.dirty[bucket & 0xFF].store(true);
  } else {
    group.access_dirty[bucket & 0xFF].store(true);
  }
}

// A shared hold on a bucket that has been loaded: an unloaded bucket is
// loaded first, so a write never replaces a file with an empty bucket.
boost::asio::awaitable<std::expected<BucketReadGuard, LocalImmutableStoreError>> loaded_for_write(
    SharedBucket cell, std::shared_ptr<ImmutableStoreGroup> group, uint32_t group_number, uint32_t bucket_number,
    fs::path root) {
  // A shared hold can't load the bucket, so it is given up for an exclusive one, and the loop then
  // takes a new shared hold and checks again. The exclusive hold lasts until the end of the round
  // and so covers the whole load.
  for (;;) {
    auto read_op = read_bucket(cell);
    auto reading = co_await std::move(read_op);
    if (reading->loaded) co_return std::move(reading);
    reading.unlock();
    auto write_op = write_bucket(cell);
    auto writing = co_await std::move(write_op);
    auto load_op = ImmutableStoreBucket::deserialize(root, group_number, bucket_number, cell, group, nullptr);
    auto loaded = co_await std::move(load_op);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
}

}  // namespace

// The marks can be shared with others; without any given, the group makes its own. The counters
// handed to the packstore and the write anchor point into the marks and share their ownership, so
// the marks live as long as either needs them. The dirty marks are found through marks_ and slot_,
// which must therefore be initialised first. A capacity of 0 becomes 1.
ImmutableStoreGroup::ImmutableStoreGroup(std::optional<std::filesystem::path> group_dir, uint64_t level_,
                                         uint64_t committed_level_, uint64_t bucket_capacity_, uint32_t version_,
                                         std::shared_ptr<maintenance::GcCounters> counters,
                                         std::shared_ptr<GroupMarks> marks, uint32_t group_number)
    : marks_(marks ? std::move(marks) : std::make_shared<GroupMarks>()),
      slot_(group_number & 0xFF),
      dirty(marks_->groups[slot_].dirty),
      level(level_),
      bucket_capacity(bucket_capacity_ == 0 ? 1 : bucket_capacity_),
      committed_level(committed_level_),
      version(version_),
      packstore(std::move(group_dir), std::move(counters),
                std::shared_ptr<std::atomic<uint64_t>>(marks_, &marks_->pack_files[slot_])),
      write_anchor(std::make_shared<fan_out::WriteAnchor>(
          std::shared_ptr<std::atomic<uint64_t>>(marks_, &marks_->write_takers[slot_]))) {}

// All 256 flags are written, so a bucket not in the set has its flag cleared, and the flag of the
// whole group follows from them.
void ImmutableStoreGroup::mark_set_aside(const std::bitset<256>& buckets) noexcept {
  for (size_t b = 0; b < buckets.size(); ++b) bucket_set_aside[b].store(buckets.test(b));
  corrupt_bucket_set_aside.store(buckets.any());
}

// Makes the cell on first use. The mutex ensures that two callers asking at once get the same cell
// and thus lock the same bucket.
SharedBucket ImmutableStoreGroup::bucket(uint32_t i) {
  std::lock_guard lock(slot_mutex_);
  SharedBucket& slot = slots_[i & 0xFF];
  if (!slot) slot = std::make_shared<BucketCell>();
  return slot;
}

// Gives null for a bucket nobody has asked for yet, which lets surveys and flushes skip it without
// creating it.
SharedBucket ImmutableStoreGroup::try_bucket(uint32_t i) const {
  std::lock_guard lock(slot_mutex_);
  return slots_[i & 0xFF];
}

// One entry mark settles the answer at once, while access marks count only after all 256 buckets
// have shown no entry mark. The marks are read one by one, so the answer is no snapshot if others
// set marks meanwhile.
PendingFlush ImmutableStoreGroup::pending_flush() const noexcept {
  bool access = false;
  for (size_t i = 0; i < 256; ++i) {
    if (dirty[i].load()) return PendingFlush::Dirty;
    access = access || access_dirty[i].load();
  }
  return access ? PendingFlush::Access : PendingFlush::None;
}

boost::asio::awaitable<std::expected<size_t, LocalImmutableStoreError>> ImmutableStoreGroup::clear_lost_payloads(
    BucketEntries& entries, const RecordedSizes& sizes, uint32_t group_number, uint32_t bucket_number) {
  using Result = std::expected<size_t, LocalImmutableStoreError>;
  if (sizes.kind == RecordedSizes::Kind::None) co_return Result(0);
  // With recorded sizes, a comparison with those few packfiles comes first; if none is shorter
  // than recorded, no payload is lost and the entries needn't be scanned.
  if (sizes.kind == RecordedSizes::Kind::Some) {
    auto check = packstore.short_of(sizes.records);
    auto short_of = co_await std::move(check);
    if (!short_of) {
      co_return std::unexpected(LocalImmutableStoreError::internal_with_context(std::move(short_of.error()),
                                                                                "Failed reading packfile lengths"));
    }
    if (!*short_of) co_return Result(0);
  }
  auto lengths_op = packstore.opened_lengths();
  auto lengths = co_await std::move(lengths_op);
  if (!lengths) {
    co_return std::unexpected(
        LocalImmutableStoreError::internal_with_context(std::move(lengths.error()), "Failed reading packfile lengths"));
  }
  size_t cleared = 0;
  for (auto& entry : entries.iter_mut()) {
    ImmutableData& data = entry.data;
    if (data.pack_file == 0) continue;
    // Packfile ids start at 1, so file 3 is at index 2. A file past the end of the list counts as
    // empty.
    const uint64_t length = data.pack_file <= lengths->size() ? (*lengths)[data.pack_file - 1] : 0;
    // The sum is made in 64 bits: offset 4,294,967,000 plus 500 bytes would wrap to 204 in 32 bits
    // and look as if it fit. A payload that ends exactly at the end of the file is kept.
    if (uint64_t{data.pack_offset} + data.size_payload > length) {
      // Only the location is cleared and the entry stays, just as after a size eviction.
      data.pack_offset = 0;
      data.pack_file = 0;
      data.flags &= ~FLAG_LOCAL_PAYLOAD;
      ++cleared;
    }
  }
  if (cleared > 0) {
    VORN_LOG(Level::Error, kGroupLogTarget,
             "Cleared {} payload locations past the end of their packfile in group {} bucket {}, as left by a crash; "
             "the payloads are stored again when next fetched",
             cleared, group_number, bucket_number);
  }
  co_return Result(cleared);
}

boost::asio::awaitable<std::expected<void, LocalImmutableStoreError>> ImmutableStoreGroup::flush_packstore() {
  auto flush = packstore.flush_all(true);
  auto flushed = co_await std::move(flush);
  if (!flushed) {
    co_return std::unexpected(
        LocalImmutableStoreError::internal_with_context(std::move(flushed.error()), "Failed syncing packfiles"));
  }
  co_return std::expected<void, LocalImmutableStoreError>();
}

// ---------------------------------------------------------------------------
// Bucket writes

boost::asio::awaitable<Result> ImmutableStoreBucket::serialize(fs::path root,
                                                               std::shared_ptr<ImmutableStoreGroup> group,
                                                               uint32_t group_number, uint32_t bucket_number,
                                                               BucketReadGuard guard, bool durable) {
  // The mutex is shared out of the bucket first, because the guard is moved on and released before
  // the file is written, while the file lock must last until the write is done.
  std::shared_ptr<platform::async::Mutex> file_lock = guard->file_lock;
  // Writes of one bucket wait for each other here. They use the same temporary name, and an older
  // image must not replace a newer one.
  auto lock_op = file_lock->lock();
  auto file_guard = co_await std::move(lock_op);
  // This comes before the marks are cleared, so a refused bucket stays marked for the flush that
  // commits the fan-out.
  if (group->fan_out_uncommitted())
    co_return std::unexpected(
        LocalImmutableStoreError::internal("Bucket left dirty for the uncommitted fan-out of its group"));
  // The marks are cleared before the image is copied. A change made after the copy sets its mark
  // anew and gets its own write; clearing them after the write would wipe out that mark and lose
  // the change.
  const bool entries = group->dirty[bucket_number & 0xFF].exchange(false);
  const bool access = group->access_dirty[bucket_number & 0xFF].exchange(false);
  // A write that held the file lock before this one may have taken the marks already; then there
  // is nothing left to do, which counts as success.
  if (!entries && !access) co_return Result();
  auto write = serialize_files(format_bucket_path(root, group_number, bucket_number), std::move(guard), group,
                               bucket_number, entries ? DirtyKind::Entries : DirtyKind::Access, durable);
  auto written = co_await std::move(write);
  co_return written;
}

boost::asio::awaitable<Result> ImmutableStoreBucket::serialize_files(fs::path target, BucketReadGuard guard,
                                                                     std::shared_ptr<ImmutableStoreGroup> group,
                                                                     uint32_t bucket_number, DirtyKind which,
                                                                     bool durable) {
  // A bucket whose index doesn't match its entries is not written, so the last file stays as it
  // is.
  if (guard->entries.size() != guard->index.size()) {
    mark_again(*group, bucket_number, which);
    co_return io_failure(IoError::other("Immutable store entry and index count mismatch"),
                         "Failed to serialize storage bucket");
  }
  // The header takes its entry count under the same hold as the copy, so that the two agree.
  const ImmutableStoreHeader header{group->version.load(), 0, static_cast<uint32_t>(guard->entries.size()), 0};
  ImmutableBucketWrite image = ImmutableBucketWrite::copy(*guard);
  guard.unlock();  // the rest works on the private image

  std::array<PackfileSize, MAX_RECORDED_SIZES> room{};
  size_t recorded = 0;
  // A durable write syncs the packfiles first. Any other write tries to avoid that cost by
  // recording the sizes of the packfiles not yet settled, which clear_lost_payloads can compare
  // when the bucket is loaded.
  bool sync_first = durable;
  if (!durable) {
    auto unsettled_op = group->packstore.unsettled_sizes(room);
    const auto [complete, count] = co_await std::move(unsettled_op);
    // The first id must fit the header's 24 bits.
    if (complete && count <= MAX_RECORDED_SIZES && (count == 0 || room[0].packfile < (1u << 24))) {
      recorded = count;
    } else {
      sync_first = true;
    }
  }
  if (sync_first) {
    // The sync has to come before the bucket write; otherwise a crash between the two could leave
    // a bucket that points at payload bytes the disk never got. If it fails, the bucket file isn't
    // touched.
    auto flush_op = group->flush_packstore();
    auto flushed = co_await std::move(flush_op);
    if (!flushed) {
      mark_again(*group, bucket_number, which);
      co_return flushed;
    }
    // After the sync there is no size left to check on loading.
    recorded = 0;
  }
  ImmutableBucketWrite::finish(image, header, std::span<const PackfileSize>(room.data(), recorded), recorded);

  auto& io = IoDriver::global();
  auto parent_op = io.create_dir_all(target.parent_path());
  (void)co_await std::move(parent_op);  // a failure shows in the write
  // The temporary file lies beside the target, with .tmp added to its name.
  fs::path temp = target;
  temp += ".tmp";
  auto share = fan_out::write_share(group->write_anchor);
  auto write_op = io.write_file_segments_atomic(
      std::move(image), std::move(share), temp, target,
      vorn_io::file::OpenOptions{.write = true, .create = true, .truncate = true}, durable);
  auto written = co_await std::move(write_op);
  if (!written) {
    mark_again(*group, bucket_number, which);
    co_return io_failure(std::move(written.error()), "Failed to serialize storage bucket");
  }
  co_return Result();
}

// ---------------------------------------------------------------------------
// Group flush

boost::asio::awaitable<std::pair<uint32_t, BucketWriteGuard>> ImmutableStoreGroup::bucket_for_write(
    std::shared_ptr<ImmutableStoreGroup> group, vorn_base::types::Hash hash) {
  auto lock_bucket = [group](uint32_t b) { return write_bucket(group->bucket(b)); };
  // The level is passed by address, so the helper can read its current value and isn't tied to the
  // one from before the wait for a bucket lock.
  auto op = fan_out::bucket_for_write(&group->level, hash, lock_bucket);
  auto found = co_await std::move(op);
  co_return std::move(found);
}

// Finds the largest marked bucket and, if it is over the capacity, spreads the entries of the
// whole group over a higher level. This happens in memory only; the caller sees that the level
// differs from the committed one and writes the files. Level 256 is the highest.
boost::asio::awaitable<Result> maybe_fan_out_immutable_group(std::shared_ptr<ImmutableStoreGroup> group, fs::path root,
                                                             uint32_t group_number) {
  const uint64_t level = group->level.load();
  if (level >= 256) co_return Result();
  uint64_t largest = 0;
  for (uint32_t b = 0; b < level; ++b) {
    // Only a bucket marked for its entries can have grown since it was last written, so the others
    // aren't read.
    if (!group->dirty[b].load()) continue;
    SharedBucket cell = group->try_bucket(b);
    if (!cell) continue;
    auto read_op = read_bucket(cell);
    auto reading = co_await std::move(read_op);
    largest = std::max<uint64_t>(largest, reading->entries.size());
  }
  if (largest <= group->bucket_capacity) co_return Result();
  const uint64_t next = fan_out::level_for(level, largest, group->bucket_capacity);
  if (next <= level) co_return Result();

  // All buckets of the new level are held at once, so nobody sees an entry missing or doubled
  // while it moves. They are taken in rising order, so two tasks that follow it can't wait for
  // each other in a circle.
  std::vector<BucketWriteGuard> held;
  held.reserve(next);
  for (uint32_t b = 0; b < next; ++b) {
    auto write_op = write_bucket(group->bucket(b));
    auto writing = co_await std::move(write_op);
    held.push_back(std::move(writing));
  }
  for (uint32_t b = 0; b < level; ++b) {
    // The entries of an unloaded bucket are still in its file and would be left out of the new
    // level. If a load fails, nothing has been moved yet and the level stays as it was.
    if (held[b]->loaded) continue;
    auto load_op = ImmutableStoreBucket::deserialize(root, group_number, b, group->bucket(b), group, nullptr);
    auto loaded = co_await std::move(load_op);
    if (!loaded) co_return loaded;
  }
  // The entries go through separate lists because the old buckets are also part of the new level:
  // filling them before all are emptied would mix old and new entries.
  std::vector<std::vector<ImmutableStoreEntry>> lists(next);
  for (uint32_t b = 0; b < level; ++b) {
    ImmutableStoreBucket& old = *held[b];
    for (const ImmutableStoreEntry& entry : old.entries) {
      lists[fan_out::bucket_of_hash(next, entry.address.hash)].push_back(entry);
    }
    old.entries = BucketEntries();
    old.index = BucketIndex();
  }
  for (uint32_t k = 0; k < next; ++k) {
    ImmutableStoreBucket& bucket = *held[k];
    bucket.entries = BucketEntries();
    bucket.index = BucketIndex();
    for (const ImmutableStoreEntry& entry : lists[k]) bucket.insert(entry);
    // The bucket is now complete in memory. Were it left as unloaded, a later write would load a
    // file over it that doesn't match the new level.
    bucket.loaded = true;
    if (!lists[k].empty()) group->dirty[k].store(true);
  }
  // The level changes while all buckets are still held, so whoever gets a bucket next already
  // finds the new level.
  group->level.store(next);
  co_return Result();
}

namespace {

std::string_view commit_failure_text(fan_out::CommitStep step) {
  return fan_out::commit_failure_text(step, "Failed to serialize storage bucket");
}

}  // namespace

// Takes no flush lock itself, so the caller must hold it. The order matters: pending commit,
// fan-out, packfiles, then buckets. A failed fan-out still lets a durable flush sync the
// packfiles, but no bucket is written after it, and the first error is the one returned.
boost::asio::awaitable<Result> flush_locked_group(std::shared_ptr<ImmutableStoreGroup> group, uint32_t group_number,
                                                  fs::path root, bool durable) {
  auto roll_op = fan_out::roll_pending_commit_forward(root, group_number, &group->committed_level,
                                                      &group->pending_level, group->write_anchor, durable);
  auto rolled = co_await std::move(roll_op);
  if (!rolled) co_return io_failure(std::move(rolled.error()), "Failed to roll a failed fan-out commit forward");

  bool any = false;
  for (uint32_t b = 0; b < 256 && !any; ++b) any = group->needs_flush(b);
  if (!any && group->committed_level == group->level.load()) {
    // Even with no bucket to write, a durable flush has to sync the packfiles.
    if (!durable) co_return Result();
    auto flush_op = group->flush_packstore();
    auto flushed = co_await std::move(flush_op);
    co_return flushed;
  }

  std::optional<LocalImmutableStoreError> first;
  auto fan_op = maybe_fan_out_immutable_group(group, root, group_number);
  auto fanned = co_await std::move(fan_op);
  if (!fanned) first.emplace(std::move(fanned.error()));
  if (durable) {
    auto flush_op = group->flush_packstore();
    auto flushed = co_await std::move(flush_op);
    if (!flushed && !first) first.emplace(std::move(flushed.error()));
  }
  if (first) co_return std::unexpected(std::move(*first));

  // Read only now, since the fan-out above may have raised it.
  const uint64_t level = group->level.load();
  // At version 5 a new level goes to disk as one commit, with the files written through the
  // callback below; otherwise the marked buckets are written one by one further down.
  if (group->version.load() == 5 && group->committed_level != level) {
    // The callback can only answer true or false, so the first bucket error is kept here, shared
    // between the callback and this function.
    auto bucket_error = std::make_shared<std::optional<LocalImmutableStoreError>>();
    fan_out::FanOutCommit commit{
        root,         group_number, level, group->write_anchor, durable, &group->committed_level, &group->pending_level,
        &group->dirty};
    fan_out::BucketNeedsWrite needs_write = [group](uint32_t b) { return group->needs_flush(b); };
    fan_out::WriteNewBucket write_new = [group, group_number, root, durable, bucket_error](
                                            uint32_t b, fs::path path) -> boost::asio::awaitable<bool> {
      // A bucket of the new level may not be in memory, and writing it then would put an empty
      // file in place of its entries.
      auto hold_op = loaded_for_write(group->bucket(b), group, group_number, b, root);
      auto held = co_await std::move(hold_op);
      if (!held) {
        group->dirty[b].store(true);
        if (!*bucket_error) bucket_error->emplace(std::move(held.error()));
        co_return false;
      }
      std::shared_ptr<platform::async::Mutex> file_lock = (*held)->file_lock;
      auto lock_op = file_lock->lock();
      auto file_guard = co_await std::move(lock_op);
      // These steps stand in for serialize, which refuses to write during an uncommitted fan-out
      // and picks the path itself, while the commit gives its own. As there, the marks are cleared
      // before the copy and come back if the write fails.
      group->dirty[b].store(false);
      group->access_dirty[b].store(false);
      auto write_op = ImmutableStoreBucket::serialize_files(std::move(path), std::move(*held), group, b,
                                                            DirtyKind::Entries, durable);
      auto written = co_await std::move(write_op);
      if (!written) {
        if (!*bucket_error) bucket_error->emplace(std::move(written.error()));
        co_return false;
      }
      co_return true;
    };
    auto commit_op = fan_out::commit_fan_out(std::move(commit), std::move(needs_write), std::move(write_new));
    auto committed = co_await std::move(commit_op);
    if (!committed) {
      // The error kept by the callback says more than the general text for the step, so it goes
      // first.
      if (committed.error().step == fan_out::CommitStep::WriteBuckets && *bucket_error)
        co_return std::unexpected(std::move(**bucket_error));
      const std::string_view text = commit_failure_text(committed.error().step);
      if (committed.error().error) co_return io_failure(std::move(*committed.error().error), text);
      co_return std::unexpected(LocalImmutableStoreError::internal(text));
    }
    co_return Result();
  }

  for (uint32_t b = 0; b < level; ++b) {
    if (!group->needs_flush(b)) continue;
    SharedBucket cell = group->try_bucket(b);
    if (!cell) continue;
    auto read_op = read_bucket(cell);
    auto reading = co_await std::move(read_op);
    auto write_op = ImmutableStoreBucket::serialize(root, group, group_number, b, std::move(reading), durable);
    auto written = co_await std::move(write_op);
    // A failed bucket doesn't keep the others from being written; it stays marked, and its error
    // is returned at the end if it was the first.
    if (!written && !first) first.emplace(std::move(written.error()));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Result();
}

// Takes the flush lock anew for each bucket, so that another flush can run in between. A bucket
// never created in memory is passed over.
boost::asio::awaitable<void> ImmutableStoreGroup::flush_delayed_buckets(std::shared_ptr<ImmutableStoreGroup> group,
                                                                        uint32_t group_number, fs::path root) {
  for (uint32_t b = 0; b < 256; ++b) {
    if (!group->needs_flush(b) || !group->try_bucket(b)) continue;
    auto flush_op = fan_out::lock_flush(group->flush_lock, group->write_anchor);
    auto flush_guard = co_await std::move(flush_op);
    // Another flush may have written the bucket during the wait for the lock, so its mark is
    // checked again.
    if (!group->needs_flush(b)) continue;
    auto roll_op = fan_out::roll_pending_commit_forward(root, group_number, &group->committed_level,
                                                        &group->pending_level, group->write_anchor, false);
    auto rolled = co_await std::move(roll_op);
    if (!rolled) {
      VORN_LOG(Level::Error, kGroupLogTarget, "Failed to roll the fan-out commit of group {} forward: {}", group_number,
               rolled.error().to_string());
      // This failure concerns the whole group, so the remaining buckets aren't tried; their marks
      // stay set.
      co_return;
    }
    // The level marker has to be there before the first bucket file is written, the same order as
    // in the bucket write of size eviction.
    auto marker_op = fan_out::commit_if_initial_level(root, group_number, group->write_anchor, &group->committed_level,
                                                      &group->pending_level, group->level.load(), false);
    auto marked = co_await std::move(marker_op);
    if (!marked) {
      VORN_LOG(Level::Error, kGroupLogTarget, "Failed to write level marker for group {}: {}", group_number,
               marked.error().to_string());
      co_return;
    }
    auto read_op = read_bucket(group->try_bucket(b));
    auto reading = co_await std::move(read_op);
    auto write_op = ImmutableStoreBucket::serialize(root, group, group_number, b, std::move(reading), false);
    (void)co_await std::move(write_op);  // the bucket stays marked; a later flush retries it
  }
}

}  // namespace vorn_storage::local::immutable_store
