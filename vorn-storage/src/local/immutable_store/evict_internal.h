// What eviction, compaction and verification share inside the local
// immutable store: the payloads of a bucket as eviction sees them, and the
// rebuilding of a bucket without some of its entries.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/immutable_store/bucket.h"
#include "vorn-storage/src/local/immutable_store/entry.h"
#include "vorn-storage/src/local/immutable_store/lookup.h"

namespace vorn_storage::local::immutable_store {

struct PayloadLocation {
  uint32_t pack_file = 0;
  uint32_t pack_offset = 0;
  bool operator==(const PayloadLocation&) const = default;
};

// One stored payload of a bucket, built from the entries that share it.
struct BucketPayload {
  vorn_base::types::Hash hash;
  PayloadLocation location;
  uint64_t last_access = 0;  // the latest of the sharing entries
  uint32_t size = 0;
  bool evictable = false;  // every sharing entry is a candidate
};

// Any entry, or with `copies_only` only one flagged as copied.
inline bool is_eviction_candidate(const ImmutableData& data, bool copies_only) noexcept {
  return !copies_only || (data.flags & FLAG_COPIED) != 0;
}

// The bucket's payloads in index order; entries without a payload are skipped,
// and a location shared by entries of one hash counts once.
std::vector<BucketPayload> bucket_payloads(const ImmutableStoreBucket& bucket, bool copies_only);

// The access time up to which the oldest of (size, last access) must go so
// that `current_total` drops below `bucket_target`; UINT64_MAX when even all
// of them are not enough.
uint64_t eviction_cutoff(std::vector<std::pair<uint32_t, uint64_t>> candidates, uint64_t current_total,
                         uint64_t bucket_target);

// Rebuilds the bucket without the entries `drop` picks: the kept entries in
// index order, the index 0, 1, 2, ... The number of entries kept.
template <class Drop>
uint64_t rebuild_bucket(ImmutableStoreBucket& bucket, Drop drop) {
  BucketEntries entries;
  BucketIndex index;
  const size_t n = bucket.index.size();
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const ImmutableStoreEntry& e = entry_at(bucket.entries, bucket.index, i);
    if (drop(e)) {
      any = true;
      continue;
    }
    index.push(static_cast<uint32_t>(entries.size()));
    entries.push(e);
  }
  if (!any) return bucket.entries.size();
  bucket.entries = std::move(entries);
  bucket.index = std::move(index);
  return bucket.entries.size();
}

}  // namespace vorn_storage::local::immutable_store
