// Eviction of the local immutable store, by last access: count eviction
// removes the oldest entries of every bucket over its share of a fragment
// capacity; size eviction drops the payload locations of the oldest payloads
// of one group so that compaction can reclaim their bytes.
#include "vorn-storage/src/local/immutable_store.h"

#include <algorithm>
#include <chrono>
#include <queue>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/local/fan_out.h"
#include "vorn-storage/src/local/immutable_store/evict_internal.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

using vorn_base::log::Level;

namespace {

constexpr std::string_view kEvictLogTarget = "vorn_storage::local::immutable_store";

// The bucket write of size eviction: under the group's flush lock, after the
// group's level marker exists.
boost::asio::awaitable<void> write_evicted_bucket(std::shared_ptr<ImmutableStoreGroup> group, uint32_t g, uint32_t b,
                                                  std::filesystem::path root, bool sync) {
  auto locking = fan_out::lock_flush(group->flush_lock, group->write_anchor);
  auto flush_guard = co_await std::move(locking);
  // The dirty mark of the bucket is cleared later, inside serialize, so the early returns here
  // leave it set and a later flush still finds the bucket.
  auto marking = fan_out::commit_if_initial_level(root, g, group->write_anchor, &group->committed_level,
                                                  &group->pending_level, group->level.load(), sync);
  auto marked = co_await std::move(marking);
  if (!marked) {
    VORN_LOG(Level::Error, kEvictLogTarget, "Failed to write level marker for group {}: {}", g,
             marked.error().to_string());
    co_return;
  }
  SharedBucket cell = group->try_bucket(b);
  if (!cell) co_return;
  auto reading = read_bucket(cell);
  // The shared hold moves into serialize, which gives it up once the bucket is copied, so readers
  // and writers of the bucket don't wait for the disk.
  auto guard = co_await std::move(reading);
  auto writing = ImmutableStoreBucket::serialize(root, group, g, b, std::move(guard), sync);
  (void)co_await std::move(writing);  // the bucket stays marked for the next flush
}

}  // namespace

std::vector<BucketPayload> bucket_payloads(const ImmutableStoreBucket& bucket, bool copies_only) {
  std::vector<BucketPayload> out;
  const size_t n = bucket.index.size();
  size_t run_start = 0;  // the index is sorted by hash: one hash's payloads are adjacent
  for (size_t i = 0; i < n; ++i) {
    const ImmutableStoreEntry& e = entry_at(bucket.entries, bucket.index, i);
    if (e.data.pack_file == 0) continue;
    // The search for a shared location starts where the payloads of the current hash start, so it
    // stays short in a large bucket. Entries without a payload add nothing to the output, so
    // comparing with its last element still finds the change of hash.
    if (out.empty() || out.back().hash != e.address.hash) run_start = out.size();
    const bool candidate = is_eviction_candidate(e.data, copies_only);
    const PayloadLocation at{e.data.pack_file, e.data.pack_offset};
    auto same = std::find_if(out.begin() + static_cast<ptrdiff_t>(run_start), out.end(),
                             [&](const BucketPayload& p) { return p.location == at; });
    if (same != out.end()) {
      // One entry that isn't a candidate keeps the payload for all that share it, and the latest
      // access counts. With copies only, a copied entry read at 50 and an uncopied one read at 70
      // give one payload, last read at 70 and not evictable.
      same->evictable = same->evictable && candidate;
      same->last_access = std::max(same->last_access, shared_last_access(e.data));
      continue;
    }
    out.push_back(BucketPayload{e.address.hash, at, shared_last_access(e.data), e.data.size_payload, candidate});
  }
  return out;
}

// Adds up the sizes from the oldest access on and returns the time at which the rest first falls
// below the target. Three payloads of 100 bytes read at 10, 20 and 30, with a target of 150:
// dropping the first leaves 200, the second 100, so the cutoff is 20.
uint64_t eviction_cutoff(std::vector<std::pair<uint32_t, uint64_t>> candidates, uint64_t current_total,
                         uint64_t bucket_target) {
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  uint64_t added = 0;
  for (const auto& [size, last_access] : candidates) {
    added += size;
    // The subtraction stops at zero, since an unsigned difference would wrap to a huge remainder
    // and hide that the target was reached.
    const uint64_t left = current_total > added ? current_total - added : 0;
    if (left < bucket_target) return last_access;
  }
  return UINT64_MAX;
}

// --- count eviction ---------------------------------------------------------------------------

StoreResult<uint64_t> LocalImmutableStore::evict(Handle, uint64_t capacity, bool sync,
                                                 std::shared_ptr<maintenance::GcEventSink> sink) {
  const auto start = std::chrono::steady_clock::now();
  auto evicting = evict_oldest(capacity, std::move(sink));
  // The claim on the store comes back together with the count and stays held through the flush
  // below; it is given up just before the return.
  auto [removed, guard] = co_await std::move(evicting);
  instruments_.record_duration("evict", std::chrono::steady_clock::now() - start, true);
  if (removed != 0) {
    auto flushing = flush_all(shared_from_this(), root_, sync);
    (void)co_await std::move(flushing);  // the marks stay for the next flush
  }
  guard.reset();
  co_return removed;
}

boost::asio::awaitable<std::pair<uint64_t, std::optional<StoreGuard>>> LocalImmutableStore::evict_oldest(
    uint64_t capacity, std::shared_ptr<maintenance::GcEventSink> sink) {
  using Answer = std::pair<uint64_t, std::optional<StoreGuard>>;
  if (gc_stop_count_.load() != 0) co_return Answer(0, std::nullopt);
  auto acquiring = eviction_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    VORN_LOG(Level::Error, kEvictLogTarget, "Evict oldest failed to get permit");
    co_return Answer(0, std::nullopt);
  }
  // The wait for the permit can be long, so a stop that came in meanwhile is looked for again
  // before any bucket is read.
  if (gc_stop_count_.load() != 0) co_return Answer(0, std::nullopt);

  const uint64_t percent = options_.eviction_percent;
  const bool copies_only = options_.evict_copies_only;
  uint64_t removed = 0;
  uint64_t seen = 0;
  uint64_t candidate_buckets = 0;
  int32_t groups_with_candidates = 0;
  bool begun = false;
  bool stopped = false;
  std::optional<StoreGuard> guard;
  std::vector<uint32_t> candidates;
  candidates.reserve(256);
  for (uint32_t g = 0; g < groups_.size() && !stopped && gc_stop_count_.load() == 0; ++g) {
    std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
    const uint64_t n = group->level.load();
    // The capacity is for all 256 groups and the percentage is out of 100, hence 25600, and the
    // group's share is split over its n buckets. A capacity of 3,658 at 70 percent and level 1
    // gives 256,060 / 25,600, rounded down to 10 entries per bucket.
    const uint64_t limit = (capacity * percent) / (n * 25600);
    candidates.clear();
    for (uint32_t b = 0; b < n; ++b) {
      SharedBucket cell = group->try_bucket(b);
      if (!cell) continue;
      auto reading = read_bucket(cell);
      auto bucket = co_await std::move(reading);
      const uint64_t count = bucket->entries.size();
      seen += count;
      if (count <= limit) continue;
      // Without the copies-only switch every entry is a candidate, so the scan is skipped; with
      // it, the first copied entry ends the scan.
      bool any = !copies_only;
      for (auto it = bucket->entries.begin(); !any && it != bucket->entries.end(); ++it)
        any = is_eviction_candidate(it->data, copies_only);
      if (any) candidates.push_back(b);
    }
    if (candidates.empty()) continue;
    // The store is claimed at the first group that has something to evict and then kept for the
    // groups after it. A pass that finds nothing therefore claims nothing and sends no events.
    // When the claim fails or the store is busy, nothing has been removed yet, so the pass ends
    // with a count of zero.
    if (!begun) {
      auto trying = try_hold(true);
      auto tried = co_await std::move(trying);
      if (!tried) {
        VORN_LOG(Level::Error, kEvictLogTarget, "Eviction could not claim the store: {}", tried.error().to_string());
        stopped = true;
        break;
      }
      if (tried->kind == TryHold::Kind::Busy) {
        VORN_LOG(Level::Detail, kEvictLogTarget, "Eviction deferred: the store is in use");
        stopped = true;
        break;
      }
      guard = std::move(tried->guard);
      if (sink) sink->eviction_begin(capacity);
      begun = true;
    }
    ++groups_with_candidates;
    candidate_buckets += candidates.size();
    for (uint32_t b : candidates) {
      // The survey released its hold on the bucket, so the trimming counts the entries again and
      // may find nothing left to do.
      auto trimming = evict_oldest_bucket(group, b, limit, copies_only);
      const uint64_t out = co_await std::move(trimming);
      removed += out;
      if (out != 0 && sink) sink->eviction_progress(out);
    }
  }
  if (begun && sink) sink->eviction_end(removed);
  if (removed != 0) {
    VORN_LOG(Level::Detail, kEvictLogTarget, "Evicted {} of {} fragments from {} buckets across {} groups", removed,
             seen, candidate_buckets, groups_with_candidates);
  }
  co_return Answer(removed, std::move(guard));
}

// Works in two steps: a shared hold to find the cutoff time, then an exclusive one to remove the
// candidates up to it. Entries that tie with the cutoff go too, so more than the excess can be
// removed; with too few candidates, all of them go and the bucket stays over its limit.
boost::asio::awaitable<uint64_t> LocalImmutableStore::evict_oldest_bucket(std::shared_ptr<ImmutableStoreGroup> group,
                                                                          uint32_t b, uint64_t limit,
                                                                          bool copies_only) {
  SharedBucket cell = group->bucket(b & 0xFF);
  uint64_t cutoff = 0;
  {
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    const uint64_t count = bucket->entries.size();
    if (count <= limit) co_return 0;
    const uint64_t excess = count - limit;
    // With 20 entries stamped 1000, 1010, ... 1190 and a limit of 10, the heap ends with the ten
    // oldest and 1090 on top. It never holds more than the excess, so the whole bucket needn't be
    // sorted.
    std::priority_queue<uint64_t> oldest;  // the `excess` smallest access times, largest on top
    for (const ImmutableStoreEntry& e : bucket->entries) {
      if (!is_eviction_candidate(e.data, copies_only)) continue;
      const uint64_t stamp = shared_last_access(e.data);
      if (oldest.size() < excess) {
        oldest.push(stamp);
      } else if (stamp < oldest.top()) {
        oldest.pop();
        oldest.push(stamp);
      }
    }
    if (oldest.empty()) co_return 0;
    cutoff = oldest.top();
  }
  // The shared hold ended with the block above. An entry read in between carries a later stamp,
  // which is compared again below, so it survives.
  auto writing = write_bucket(cell);
  auto bucket = co_await std::move(writing);
  const uint64_t before = bucket->entries.size();
  const uint64_t after = rebuild_bucket(*bucket, [&](const ImmutableStoreEntry& e) {
    return is_eviction_candidate(e.data, copies_only) && e.data.last_access <= cutoff;
  });
  const uint64_t out = before - after;
  // The mark is what makes the next flush write the bucket; without it the removed entries would
  // still be in the bucket's file.
  if (out != 0) group->dirty[b & 0xFF].store(true);
  co_return out;
}

// --- size eviction ----------------------------------------------------------------------------

boost::asio::awaitable<std::pair<uint64_t, uint64_t>> LocalImmutableStore::evict_group_sized(
    uint32_t g, uint64_t target, std::optional<std::filesystem::path> root, bool copies_only, bool sync) {
  using Answer = std::pair<uint64_t, uint64_t>;
  std::shared_ptr<ImmutableStoreGroup> group = groups_[g];
  const uint64_t n = group->level.load();
  // For each bucket, the bytes of all its payloads and then the bytes of those that may go. A
  // payload shared by several entries is counted once.
  std::vector<std::pair<uint64_t, uint64_t>> per_bucket(n);
  uint64_t total = 0;
  uint64_t evictable = 0;
  for (uint32_t b = 0; b < n; ++b) {
    if (gc_stop_count_.load() != 0) co_return Answer(0, 0);
    SharedBucket cell = group->try_bucket(b);
    if (!cell) continue;
    auto reading = read_bucket(cell);
    auto bucket = co_await std::move(reading);
    for (const BucketPayload& p : bucket_payloads(*bucket, copies_only)) {
      per_bucket[b].first += p.size;
      if (p.evictable) per_bucket[b].second += p.size;
    }
    total += per_bucket[b].first;
    evictable += per_bucket[b].second;
  }
  // What a group evicted, or that it evicted nothing, the compaction that
  // asked tells in its one line of counts: a line here per group would repeat
  // for all 256 groups on every compaction.
  if (evictable == 0 || total < target) co_return Answer(0, 0);
  // Each bucket is measured against an equal share of the target: 2,600 bytes at level 4 are 650
  // per bucket. A bucket within its share is left alone even when others can't get down to theirs.
  const uint64_t bucket_target = target / (n == 0 ? 1 : n);

  platform::async::DetachingJoinSet<void> writes;
  const auto handle = vorn_base::runtime::runtime();
  uint64_t payloads = 0;
  uint64_t bytes = 0;
  for (uint32_t b = 0; b < n; ++b) {
    // Finished writes are taken out as the loop goes on, so the set holds little more than the
    // writes still running.
    while (writes.try_join_next()) {
    }
    if (gc_stop_count_.load() != 0) {
      VORN_LOG(Level::Detail, kEvictLogTarget, "Size eviction for group {} stopping at bucket {}", g, b);
      break;
    }
    // A fan-out deals the entries out to other buckets, so the sizes surveyed above and the share
    // per bucket no longer fit.
    if (group->level.load() != n) {
      VORN_LOG(Level::Detail, kEvictLogTarget, "Size eviction for group {} stopping at bucket {}, the group fanned out",
               g, b);
      break;
    }
    if (per_bucket[b].first <= bucket_target || per_bucket[b].second == 0) continue;
    SharedBucket cell = group->try_bucket(b);
    if (!cell) continue;

    // The bucket is measured again, because it could have changed since the survey of the group.
    uint64_t current = 0;
    std::vector<std::pair<uint32_t, uint64_t>> sizes;
    {
      auto reading = read_bucket(cell);
      auto bucket = co_await std::move(reading);
      for (const BucketPayload& p : bucket_payloads(*bucket, copies_only)) {
        current += p.size;
        if (p.evictable) sizes.emplace_back(p.size, p.last_access);
      }
    }
    // When even all evictable payloads don't suffice, the cutoff is the largest possible time and
    // all of them go.
    const uint64_t cutoff = eviction_cutoff(std::move(sizes), current, bucket_target);

    uint64_t changed = 0;
    {
      auto writing = write_bucket(cell);
      auto bucket = co_await std::move(writing);
      std::vector<std::tuple<vorn_base::types::Hash, uint32_t, uint32_t>> dropped;
      // The payloads are collected once more under the exclusive hold: one read since the cutoff
      // was found has a later access time and stays. Payloads and bytes are counted here, once per
      // location, while the changes below are counted per entry.
      for (const BucketPayload& p : bucket_payloads(*bucket, copies_only)) {
        if (!p.evictable || p.last_access > cutoff) continue;
        dropped.emplace_back(p.hash, p.location.pack_file, p.location.pack_offset);
        ++payloads;
        bytes += p.size;
      }
      // Sorted for the binary search below, which looks up each entry by hash, packfile and
      // offset.
      std::sort(dropped.begin(), dropped.end());
      for (ImmutableStoreEntry& e : bucket->entries.iter_mut()) {
        if (e.data.pack_file == 0 || !is_eviction_candidate(e.data, copies_only)) continue;
        if (!std::binary_search(dropped.begin(), dropped.end(),
                                std::make_tuple(e.address.hash, e.data.pack_file, e.data.pack_offset)))
          continue;
        // Packfile 0 stands for no payload. The entry itself stays, so its metadata can still be
        // found, and each entry sharing the location is cleared, so that none goes on pointing at
        // bytes that compaction may reclaim.
        e.data.pack_file = 0;
        e.data.pack_offset = 0;
        e.data.flags &= ~FLAG_LOCAL_PAYLOAD;
        ++changed;
      }
    }
    if (changed == 0) continue;
    group->dirty[b].store(true);
    // Without a root there is no file to write and the change stays in memory. Otherwise the write
    // runs as its own task while the loop moves on to the next bucket.
    if (root) {
      auto task = vorn_base::runtime::spawned_task(write_evicted_bucket(group, g, b, *root, sync));
      writes.spawn(handle, std::move(task).into_awaitable());
    }
  }
  // Waits for every write that was started, also after an early stop, before the counts are
  // returned.
  for (;;) {
    auto next = writes.join_next();
    auto done = co_await std::move(next);
    if (!done) break;
  }
  co_return Answer(payloads, bytes);
}

}  // namespace vorn_storage::local::immutable_store
