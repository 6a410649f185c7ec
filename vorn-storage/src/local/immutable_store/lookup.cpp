/*
 * Binary-searches a bucket's sorted index and, from the position and match level found, updates an
 * entry in place or adds a new one. `store_entry_in` and `copy_in` both run `lookup` for the
 * target key and insert at the `search` position it returns, so the index must not change between
 * the two steps. New entries go to the end of the entry table and only their numbers are inserted
 * into the index, so entries already recorded keep their numbers. `decide_put` touches no table:
 * it judges a put from data found earlier, and its flags are the ones to store with.
 */
#include "vorn-storage/src/local/immutable_store/lookup.h"

#include <cstring>

#include <fmt/format.h>

#include "vorn-base/src/log.h"

namespace vorn_storage::local::immutable_store {

namespace leaf = vorn_base::error;
using vorn_base::types::Hash;

namespace {

constexpr std::string_view kLookupLogTarget = "vorn_storage::local::immutable_store";
// Flags a written entry may carry, before the local-payload flag is set from its location.
constexpr uint32_t kWrittenBits = 0x2F03FF;
// The entry's own bits and the local-payload flag, as a flags update compares them.
constexpr uint32_t kUpdateBits = 0x1C0000;

// memcmp orders bytes as unsigned values from the first byte on, so 0x10 sorts before 0x90.
// `lookup` compares all three key parts this way; another order would make it miss entries in an
// index already built.
template <size_t N>
int compare_bytes(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) noexcept {
  return std::memcmp(a.data(), b.data(), N);
}

// Points every other live entry of the hash next to `position` at `data`'s payload.
void repoint_same_hash(EntryTable& entries, const EntryIndex& index, uint64_t position, const ImmutableData& data) {
  // Equal hashes are neighbours in the index, so walking down and then up from `position` until
  // the hash changes covers the whole run. `position` must already be in the index.
  const Hash& hash = entry_at(entries, index, position).address.hash;
  auto visit = [&](uint64_t p) {
    ImmutableStoreEntry& e = entry_at(entries, index, p);
    if (e.address.hash != hash) return false;
    // A tombstone is skipped but doesn't end the walk, since live entries of the hash may lie
    // beyond it.
    if (!e.data.is_obliterated() && !(e.data.pack_file == data.pack_file && e.data.pack_offset == data.pack_offset))
      e.data.assign_deduplicated_payload(data);
    return true;
  };
  // At position 0 the loop doesn't run, so the unsigned index can't wrap below zero.
  for (uint64_t p = position; p > 0;)
    if (!visit(--p)) break;
  for (uint64_t p = position + 1; p < index.size(); ++p)
    if (!visit(p)) break;
}

}  // namespace

// Narrows the half-open range [lo, hi) and raises `matched` as probes agree on more of the key;
// `best` moves only when that level rises. An early return puts the current lower bound in
// `search`, so `search` is an insert position only when the range ran empty.
LookupResult lookup(const EntryTable& entries, const EntryIndex& index, const Partition& partition,
                    const Address& address, StoreMatch wanted) noexcept {
  uint64_t lo = 0;
  uint64_t hi = index.size();
  LookupResult out;
  while (lo < hi) {
    const uint64_t mid = (lo + hi) / 2;
    const ImmutableStoreEntry& e = entry_at(entries, index, mid);
    int c = compare_bytes(address.hash.bytes, e.address.hash.bytes);
    if (c == 0) {
      if (out.matched == StoreMatch::MatchNone) {
        out.matched = StoreMatch::MatchHash;
        out.best = mid;
        if (wanted == StoreMatch::MatchHash) return {mid, lo, StoreMatch::MatchHash};
      }
      // `c` is reused, so the first key part that differs picks the direction: hash, then
      // partition, then context.
      c = compare_bytes(partition.bytes, e.partition.bytes);
      if (c == 0) {
        if (out.matched == StoreMatch::MatchHash) {
          if (wanted == StoreMatch::MatchPartition) return {mid, lo, StoreMatch::MatchPartition};
          out.matched = StoreMatch::MatchPartition;
          out.best = mid;
        }
        c = compare_bytes(address.context.bytes, e.address.context.bytes);
        if (c == 0) return {mid, lo, StoreMatch::MatchFull};
      }
    }
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  out.search = lo;
  return out;
}

bool is_obliterated(const EntryTable& entries, const EntryIndex& index, uint64_t position) noexcept {
  return entry_at(entries, index, position).data.is_obliterated();
}

std::expected<StoreEntryOutcome, LocalImmutableStoreError> store_entry_in(EntryTable& entries, EntryIndex& index,
                                                                          const Partition& partition,
                                                                          const Address& address, const Fragment& d,
                                                                          PayloadPlace place, bool force,
                                                                          uint64_t now) {
  const LookupResult found = lookup(entries, index, partition, address, StoreMatch::MatchFull);
  const bool any = found.matched != StoreMatch::MatchNone;
  const bool full = found.matched == StoreMatch::MatchFull;
  // May be only a hash match from another partition. Such an entry serves for the size check and
  // lends its payload; its flags and sizes are rewritten here only when `full`.
  ImmutableStoreEntry* e = any ? &entry_at(entries, index, found.best) : nullptr;
  const bool no_place = place.kind == PayloadPlace::Kind::None;

  // Comes before the size check, so a tombstone of another size fails here without an overwrite
  // being logged.
  if (full && no_place && e->data.is_obliterated())
    return std::unexpected(LocalImmutableStoreError(leaf::PayloadNotFound{address.hash}));
  if (any && e->data.size_content != d.size_content) {
    if (!e->data.is_obliterated()) {
      return std::unexpected(LocalImmutableStoreError::internal(
          fmt::format("Hash collision in immutable store for {} size {}, previous entry has size {}",
                      address.hash.to_string(), d.size_content, e->data.size_content)));
    }
    VORN_LOG(vorn_base::log::Level::Error, kLookupLogTarget, "Overwriting obliterated fragment for address: {}",
             address.to_string());
  }

  // Only flags change on this path; the payload location and `last_access` stay. A forced put with
  // a place, or a place for an entry without payload, goes on below.
  if (full && (no_place || (!force && e->data.pack_file != 0))) {
    const uint32_t bits = (d.flags & ENTRY_OWN_BITS) | (e->data.pack_file != 0 ? FLAG_LOCAL_PAYLOAD : 0);
    if (bits == (e->data.flags & kUpdateBits))
      return StoreEntryOutcome{StoreEntryOutcome::Kind::Updated, false, e->data.flags, 0};
    // Bits outside PAYLOAD_BITS are replaced, not merged. A copied flag survives a put without it
    // only because `decide_put` adds it to the flags to store.
    e->data.flags = (e->data.flags & PAYLOAD_BITS) | bits;
    return StoreEntryOutcome{StoreEntryOutcome::Kind::Updated, true, e->data.flags, 0};
  }

  uint32_t base_flags = 0;
  uint32_t size_payload = 0;
  uint32_t pack_file = 0;
  uint32_t pack_offset = 0;
  // The put uses its own place when forced with one, or when the entry found has no payload to
  // share. Otherwise it borrows: if the hash is held at pack 3, offset 640, a put in another
  // partition records 3 and 640 too.
  const bool own = (force && !no_place) || !(any && e->data.pack_file != 0);
  if (own) {
    // Neither table has been touched yet, so the put can be repeated with `stored_at` once the
    // payload is written.
    if (place.kind == PayloadPlace::Kind::ToBeWritten) return StoreEntryOutcome{};
    pack_file = place.pack_file;
    pack_offset = place.pack_offset;
    base_flags = d.flags;
    size_payload = d.size_payload;
  } else {
    base_flags = (e->data.flags & PAYLOAD_BITS) | (d.flags & kUpdateBits);
    size_payload = e->data.size_payload;
    pack_file = e->data.pack_file;
    pack_offset = e->data.pack_offset;
  }

  // `pack_file` 0 means no local payload, and the flag is derived from it so that the two agree.
  const ImmutableData written{.flags = (base_flags & kWrittenBits) | (pack_file != 0 ? FLAG_LOCAL_PAYLOAD : 0),
                              .size_payload = size_payload,
                              .size_content = d.size_content,
                              .pack_offset = pack_offset,
                              .pack_file = pack_file,
                              .last_access = now};
  uint64_t position = 0;
  if (full) {
    // The key stays the same, so the index order still holds.
    e->data = written;
    position = found.best;
  } else {
    // The size before the push is the number the new entry gets; pushing first would make the
    // index point one past it.
    index.insert(found.search, static_cast<uint32_t>(entries.size()));
    entries.push(ImmutableStoreEntry{address, partition, written});
    position = found.search;
  }
  if (pack_file != 0) repoint_same_hash(entries, index, position, written);
  return StoreEntryOutcome{StoreEntryOutcome::Kind::Written, true, written.flags, pack_file};
}

bool copy_source_slot(const EntryTable& entries, const EntryIndex& index, const Partition& source_partition,
                      const Hash& hash, uint64_t position) noexcept {
  if (position >= index.size()) return false;
  const ImmutableStoreEntry& e = entry_at(entries, index, position);
  return e.address.hash == hash && e.partition == source_partition;
}

bool is_copy_source(const EntryTable& entries, const EntryIndex& index, uint64_t position,
                    std::optional<uint64_t>& fallback) noexcept {
  const ImmutableData& d = entry_at(entries, index, position).data;
  if (d.is_obliterated()) return false;
  if (d.pack_file != 0) return true;
  if (!fallback) fallback = position;
  return false;
}

namespace {

std::optional<uint64_t> find_copy_source(const EntryTable& entries, const EntryIndex& index,
                                         const Partition& source_partition, const Address& source_address) {
  // A context that is set names one exact entry. If that is obliterated, no neighbour stands in
  // for it; if it merely lacks a local payload, it is still used.
  if (!source_address.context.is_zero()) {
    const LookupResult r = lookup(entries, index, source_partition, source_address, StoreMatch::MatchFull);
    if (r.matched == StoreMatch::MatchFull && !is_obliterated(entries, index, r.best)) return r.best;
    return std::nullopt;
  }
  const LookupResult r = lookup(entries, index, source_partition, source_address, StoreMatch::MatchPartition);
  if (r.matched < StoreMatch::MatchPartition) return std::nullopt;
  const Hash& hash = source_address.hash;
  const uint64_t n = r.best;
  std::optional<uint64_t> fallback;
  if (is_copy_source(entries, index, n, fallback)) return n;
  bool up = true;
  bool down = true;
  // Entries of one hash and partition are contiguous, so the first slot outside the run closes
  // that direction. Probes go n+1, n-1, n+2, n-2; with n = 1 in a run of three, the order is 1, 2,
  // 0.
  for (uint64_t k = 1; up || down; ++k) {
    if (up) {
      if (!copy_source_slot(entries, index, source_partition, hash, n + k)) {
        up = false;
      } else if (is_copy_source(entries, index, n + k, fallback)) {
        return n + k;
      }
    }
    if (down) {
      // `k > n` is tested first because n - k would otherwise wrap around.
      if (k > n || !copy_source_slot(entries, index, source_partition, hash, n - k)) {
        down = false;
      } else if (is_copy_source(entries, index, n - k, fallback)) {
        return n - k;
      }
    }
  }
  return fallback;
}

}  // namespace

std::optional<CopyOutcome> copy_in(EntryTable& entries, EntryIndex& index, const Partition& source_partition,
                                   const Address& source_address, const Partition& target_partition,
                                   const Context& target_context, bool mark_copied, uint64_t now) {
  const auto source = find_copy_source(entries, index, source_partition, source_address);
  if (!source) return std::nullopt;
  // Taken by value, since the target may be the source entry itself.
  const ImmutableData from = entry_at(entries, index, *source).data;
  const Address target_address{source_address.hash, target_context};
  const LookupResult t = lookup(entries, index, target_partition, target_address, StoreMatch::MatchFull);
  if (t.matched == StoreMatch::MatchFull) {
    ImmutableData& target = entry_at(entries, index, t.best).data;
    const ImmutableData before = target;
    target.merge_from_copy_source(from, mark_copied);
    // Compared before the stamp is set; otherwise repeating a copy would count as a change.
    if (target == before) return CopyOutcome{false, target.flags};
    target.last_access = now;
    return CopyOutcome{true, target.flags};
  }
  ImmutableData data;
  data.merge_from_copy_source(from, mark_copied);
  data.last_access = now;
  index.insert(t.search, static_cast<uint32_t>(entries.size()));
  entries.push(ImmutableStoreEntry{target_address, target_partition, data});
  return CopyOutcome{true, data.flags};
}

PutDecision decide_put(StoreMatch matched, const ImmutableData& found, const Fragment& header, bool has_payload,
                       bool force) noexcept {
  PutDecision out{PutDecision::Step::Store, header.flags, false};
  if (matched == StoreMatch::MatchNone) return out;
  // Has to precede the size test, which would report an overwrite for a put that brings no
  // payload.
  if (matched == StoreMatch::MatchFull && !has_payload && found.is_obliterated())
    return {PutDecision::Step::PayloadNotFound, header.flags, false};
  // A tombstone is found with size 0, so a header of 64 bytes differs and counts as an overwrite.
  // A forced put with payload skips this branch and leaves `overwrites_obliterated` false.
  if (found.size_content != header.size_content && !(force && has_payload)) {
    if (!found.is_obliterated()) return {PutDecision::Step::Collision, header.flags, false};
    out.overwrites_obliterated = true;
  }
  if (matched != StoreMatch::MatchFull) return out;
  const bool fills_payload = found.pack_file == 0 && has_payload;
  const bool brings_copied = (header.flags & FLAG_COPIED) != 0 && (found.flags & FLAG_COPIED) == 0;
  if (!fills_payload && !brings_copied && !force) {
    out.step = PutDecision::Step::Done;
    return out;
  }
  out.flags |= found.flags & FLAG_COPIED;
  return out;
}

// The mask also clears 0x400 to 0x8000 and everything above 0x200000: 0x200408 becomes 0x8.
uint32_t ingress_flags(uint32_t flags) noexcept { return (flags & 0x200000) ? (flags & 0x1F03FF) : flags; }

}  // namespace vorn_storage::local::immutable_store
