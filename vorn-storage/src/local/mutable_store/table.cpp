/*
 * Loads, stores, swaps and lists the entries of one group, reading a bucket's file into memory the
 * first time an operation needs it. Key byte 1 and the group's level select the bucket, and the
 * work on its sorted entries happens under that bucket's lock. Reads check the level again after
 * each wait, because a fan-out may have moved the key; writes get their bucket already locked from
 * bucket_for_write. Listing takes two steps: send_group reads no files, so load_group_buckets has
 * to run first for entries that are still on disk.
 */
#include "vorn-storage/src/local/mutable_store/table.h"

#include <cstring>

namespace vorn_storage::local::mutable_store {

namespace {

// send_group relies on the same split: at level 32 a bucket covers 8 values of byte 1, so 0x9f
// (159) belongs to bucket 19.
uint32_t bucket_of_key(uint64_t level, const Hash& key) noexcept { return bucket_of(level, key.bytes[1]); }

static_assert(fan_out::BucketGroup<MutableStoreGroup>);

// Reads the bucket's file when it is not loaded; the caller holds it exclusively.
TableResult<void> ensure_loaded(const GroupRef& at, SharedBucket cell, uint32_t b) {
  // Checked under the exclusive lock because another task may have filled the bucket while this
  // one waited. A group without a root succeeds here with the bucket as it is.
  if (cell->bucket.loaded || !at.root) co_return std::expected<void, LocalMutableStoreError>{};
  auto reading = deserialize(std::move(cell), *at.root, at.number, b, at.refuse_corrupt_buckets);
  auto read = co_await std::move(reading);
  co_return read;
}

}  // namespace

TableResult<Hash> load_value(GroupRef at, Context context, Hash typed_key) {
  // The locks are locals of the loop body, so each `continue` releases them before the bucket is
  // chosen again.
  for (;;) {
    const uint64_t level = at.group->level.load(std::memory_order_acquire);
    const uint32_t b = bucket_of_key(level, typed_key);
    SharedBucket cell = at.group->bucket(b);
    auto reading = cell->lock.read();
    auto shared = co_await std::move(reading);
    // After a fan-out from 1 to 32, a key with byte 1 of 224 has gone from bucket 0 to bucket 28,
    // and a lookup here would miss it.
    if (at.group->level.load(std::memory_order_acquire) != level) continue;
    if (!cell->bucket.loaded && at.root) {
      // The shared lock has to go first, or the write lock below would wait for this coroutine's
      // own read lock. The gap lets a fan-out in, hence the new level check.
      shared.unlock();
      auto writing = cell->lock.write();
      auto exclusive = co_await std::move(writing);
      if (at.group->level.load(std::memory_order_acquire) != level) continue;
      auto loading = ensure_loaded(at, cell, b);
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      exclusive.unlock();
      auto again = cell->lock.read();
      shared = co_await std::move(again);
      if (at.group->level.load(std::memory_order_acquire) != level) continue;
    }
    const auto found = cell->bucket.lookup(context, typed_key);
    // A missing entry and an entry holding the zero hash look the same to the caller.
    co_return found.found ? found.value : Hash{};
  }
}

TableResult<bool> store_value(GroupRef at, Context context, Hash typed_key, Hash value) {
  auto finding = MutableStoreGroup::bucket_for_write(at.group, typed_key);
  auto placed = co_await std::move(finding);
  const uint32_t number = placed.first;
  MutableStoreGroup::HeldBucket& held = placed.second;
  auto loading = ensure_loaded(at, held.cell, number);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  MutableStoreBucket& bucket = held.cell->bucket;
  const auto found = bucket.lookup(context, typed_key);
  if (found.found) {
    // Leaves the dirty flag alone, so storing an equal value causes no flush.
    if (found.value == value) co_return false;
    bucket.at_position_mut(found.position).value = value;
  } else {
    if (value.is_zero()) co_return false;
    // A failed lookup still yields the position where the key belongs. Inserting there keeps the
    // bucket sorted, which the binary searches in send_group depend on.
    bucket.insert_at(found.position, MutableStoreEntry{context, typed_key, value});
  }
  // Set before the bucket lock goes, so a flush that takes the bucket next sees it.
  at.group->dirty[number].store(true, std::memory_order_release);
  co_return true;
}

TableResult<Swapped> swap_value(GroupRef at, Context context, Hash typed_key, Hash expected, Hash new_value) {
  auto finding = MutableStoreGroup::bucket_for_write(at.group, typed_key);
  auto placed = co_await std::move(finding);
  const uint32_t number = placed.first;
  MutableStoreGroup::HeldBucket& held = placed.second;
  auto loading = ensure_loaded(at, held.cell, number);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  MutableStoreBucket& bucket = held.cell->bucket;
  const auto found = bucket.lookup(context, typed_key);
  if (found.found) {
    // Both cases report changed as false; a caller tells a mismatch from an equal new value by
    // comparing `previous` with `expected`.
    if (found.value != expected || new_value == found.value) co_return Swapped{found.value, false};
    bucket.at_position_mut(found.position).value = new_value;
  } else {
    if (!expected.is_zero()) co_return Swapped{Hash{}, false};
    // Unlike store_value, this makes an entry even when the new value is zero.
    bucket.insert_at(found.position, MutableStoreEntry{context, typed_key, new_value});
  }
  at.group->dirty[number].store(true, std::memory_order_release);
  co_return Swapped{found.value, true};
}

TableResult<void> load_group_buckets(GroupRef at, store_types::KeyValueSender sender) {
  if (!at.root) co_return std::expected<void, LocalMutableStoreError>{};
  const uint64_t level = at.group->level.load(std::memory_order_acquire);
  for (uint32_t b = 0; b < level; ++b) {
    if (sender.is_closed()) break;
    SharedBucket cell = at.group->bucket(b);
    {
      auto reading = cell->lock.read();
      auto shared = co_await std::move(reading);
      // Buckets already loaded cost only a shared lock. The scope ends that lock before the
      // exclusive one is requested.
      if (cell->bucket.loaded) continue;
    }
    auto writing = cell->lock.write();
    auto exclusive = co_await std::move(writing);
    auto loading = ensure_loaded(at, cell, b);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
  }
  co_return std::expected<void, LocalMutableStoreError>{};
}

boost::asio::awaitable<void> send_group(SharedGroup group, uint32_t item_type, Context context,
                                        store_types::KeyValueSender sender) {
  const auto type_byte = static_cast<uint8_t>(item_type & 0xff);
  const bool any_context = context.is_zero();
  auto table_reading = group->table_lock.read();
  auto table = co_await std::move(table_reading);
  const uint64_t level = group->level.load(std::memory_order_acquire);
  // The number of byte 1 values per bucket: 256 at level 1, 8 at level 32, 1 at level 256.
  const uint64_t span = 256 / level;
  for (uint32_t b = 0; b < level; ++b) {
    if (sender.is_closed()) co_return;
    SharedBucket cell = group->bucket(b);
    auto reading = cell->lock.read();
    auto shared = co_await std::move(reading);
    const MutableStoreBucket& bucket = cell->bucket;
    const size_t n = bucket.index.size();
    auto byte_at = [&](size_t pos, size_t i) { return bucket.at_position(pos).key.bytes[i]; };
    // False once the receiver is gone.
    auto offer = [&](size_t pos) {
      const MutableStoreEntry& e = bucket.at_position(pos);
      if (!any_context && e.context != context) return true;
      return sender.send(store_types::KeyValue{e.key, e.value}).has_value();
    };
    size_t lo = 0;
    for (uint64_t i = 0; i < span; ++i) {
      const uint64_t v = b * span + i;
      size_t upper = n;
      // Finds the first position whose byte 1 exceeds v. For bytes 0, 0, 1, 7 and v = 0 the search
      // narrows to 2, so the run is 0..2. With a span of 1 the whole bucket is one run.
      if (span > 1) {
        size_t l = lo;
        size_t h = n;
        while (l < h) {
          const size_t mid = (l + h) / 2;
          if (byte_at(mid, 1) > v) {
            h = mid;
          } else {
            l = mid + 1;
          }
        }
        upper = l;
      }
      // The run lo..upper shares key byte 1, so it is ordered by byte 2.
      size_t l = lo;
      size_t h = upper;
      bool found = false;
      size_t m = 0;
      // Stops at any match, not the first, so the neighbours on both sides are walked afterwards
      // and entries are not sent in key order.
      while (l < h) {
        const size_t mid = (l + h) / 2;
        const uint8_t t = byte_at(mid, 2);
        if (t == type_byte) {
          found = true;
          m = mid;
          break;
        }
        if (t > type_byte) {
          h = mid;
        } else {
          l = mid + 1;
        }
      }
      if (found) {
        if (!offer(m)) co_return;
        for (size_t p = m; p > lo && byte_at(p - 1, 2) == type_byte; --p) {
          if (!offer(p - 1)) co_return;
        }
        for (size_t p = m + 1; p < upper && byte_at(p, 2) == type_byte; ++p) {
          if (!offer(p)) co_return;
        }
      }
      lo = upper;
    }
  }
}

}  // namespace vorn_storage::local::mutable_store
