// The search and the changes inside one bucket of an immutable store: the
// binary search over the bucket's sorted index, recording a put (with one
// payload shared by every live entry of a hash), and copying an entry to
// another partition and context. These work on the bucket's two tables alone;
// the caller holds the bucket's lock (read for `lookup`, write for the rest),
// has read its file, and marks the bucket for flushing when told it changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "vorn-base/src/allocator/growvec.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/immutable_store/entry.h"
#include "vorn-storage/src/local/immutable_store/error.h"
#include "vorn-storage/src/store_types.h"

namespace vorn_storage::local::immutable_store {

using store_types::StoreMatch;
using vorn_base::types::Context;
using vorn_base::types::Fragment;

// Entries in insertion order, and their numbers sorted by (hash, partition, context).
using EntryTable = vorn_base::allocator::growvec::GrowVec<ImmutableStoreEntry, 32>;
using EntryIndex = vorn_base::allocator::growvec::GrowVec<uint32_t, 256>;

struct LookupResult {
  uint64_t best = 0;    // index position where the match first reached its final level
  uint64_t search = 0;  // where an entry with exactly this key belongs
  StoreMatch matched = StoreMatch::MatchNone;
};

// Stops at the first probe reaching `wanted` (MatchHash or MatchPartition);
// MatchFull or MatchNone search for the exact entry. Allocates nothing.
LookupResult lookup(const EntryTable& entries, const EntryIndex& index, const Partition& partition,
                    const Address& address, StoreMatch wanted) noexcept;

template <class Bucket>
LookupResult lookup(const Bucket& bucket, const Partition& partition, const Address& address,
                    StoreMatch wanted) noexcept {
  return lookup(bucket.entries, bucket.index, partition, address, wanted);
}

// The entry at index position `position` has the tombstone flag.
bool is_obliterated(const EntryTable& entries, const EntryIndex& index, uint64_t position) noexcept;

inline ImmutableStoreEntry& entry_at(EntryTable& entries, const EntryIndex& index, uint64_t position) noexcept {
  return entries.get_unchecked_mut(index.get_unchecked(position));
}
inline const ImmutableStoreEntry& entry_at(const EntryTable& entries, const EntryIndex& index,
                                           uint64_t position) noexcept {
  return entries.get_unchecked(index.get_unchecked(position));
}

// Where the payload of a put stands when its entry is recorded.
struct PayloadPlace {
  enum class Kind { None, ToBeWritten, StoredAt };
  Kind kind = Kind::None;
  uint32_t pack_file = 0;
  uint32_t pack_offset = 0;

  static PayloadPlace none() noexcept { return {}; }
  static PayloadPlace to_be_written() noexcept { return {Kind::ToBeWritten, 0, 0}; }
  static PayloadPlace stored_at(uint32_t file, uint32_t offset) noexcept { return {Kind::StoredAt, file, offset}; }
};

struct StoreEntryOutcome {
  enum class Kind { Updated, Written, NeedsPayload };
  Kind kind = Kind::NeedsPayload;
  bool changed = false;    // Updated: the flags changed (Written always changes the bucket)
  uint32_t flags = 0;      // the entry's flags afterwards
  uint32_t pack_file = 0;  // Written: the payload's pack file

  bool marks_bucket() const noexcept { return kind == Kind::Written || (kind == Kind::Updated && changed); }
};

// Records a put of (partition, address) with the header's flags and sizes:
// an update of the flags, an entry with its own payload, or one sharing the
// payload another live entry of the hash holds. Every live entry of the hash
// ends up at the payload written. `now` stamps a written entry. Fails with
// PayloadNotFound (a put without payload on an obliterated entry) or a hash
// collision (another size under the same hash, unless that entry is
// obliterated, which is then overwritten).
[[nodiscard]] std::expected<StoreEntryOutcome, LocalImmutableStoreError> store_entry_in(
    EntryTable& entries, EntryIndex& index, const Partition& partition, const Address& address, const Fragment& data,
    PayloadPlace place, bool force, uint64_t now);

// --- copy ----------------------------------------------------------------------------

// The position lies inside the index and its entry has the hash and the partition.
bool copy_source_slot(const EntryTable& entries, const EntryIndex& index, const Partition& source_partition,
                      const vorn_base::types::Hash& hash, uint64_t position) noexcept;
// A live entry with a local payload; a live one without is remembered as the
// fallback unless one is already.
bool is_copy_source(const EntryTable& entries, const EntryIndex& index, uint64_t position,
                    std::optional<uint64_t>& fallback) noexcept;

struct CopyOutcome {
  bool changed = false;  // the bucket must be marked and a flush asked for
  uint32_t flags = 0;    // the target's flags
};

// Makes the source entry's payload answer under (target partition, hash,
// target context). None when there is no usable source.
std::optional<CopyOutcome> copy_in(EntryTable& entries, EntryIndex& index, const Partition& source_partition,
                                   const Address& source_address, const Partition& target_partition,
                                   const Context& target_context, bool mark_copied, uint64_t now);

// --- put's own checks ------------------------------------------------------------------

// What a put does after its own lookup, before any bucket is locked for writing.
struct PutDecision {
  enum class Step { Done, Store, PayloadNotFound, Collision };
  Step step = Step::Store;
  uint32_t flags = 0;                   // the header's flags to store with
  bool overwrites_obliterated = false;  // log "Overwriting obliterated fragment at {}"
};

// `found` is the data `find` answered (zero but for the tombstone flag when obliterated).
PutDecision decide_put(StoreMatch matched, const ImmutableData& found, const Fragment& header, bool has_payload,
                       bool force) noexcept;

// Flags of a put as the store takes them: 0x200000 is dropped together with
// the bits no put may set.
uint32_t ingress_flags(uint32_t flags) noexcept;

}  // namespace vorn_storage::local::immutable_store
