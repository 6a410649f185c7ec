/*
 * Checks the bucket search, the recording of puts, the decision before a put and the copying of
 * entries on small tables built in memory. A `Bucket` holds just the entry table and the index,
 * and its `add` and `find` go through the same `lookup` that is under test, so a broken search
 * shows up in nearly every case. Most tests run a table of named cases, with the name streamed
 * into the assertions to tell which case failed. The stamps passed as `now` differ from the 10
 * that `stored` sets, which lets a test tell a rewritten entry from an untouched one.
 */
#include "vorn-storage/src/local/immutable_store/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-base/src/test_util.h"

namespace {

using namespace vorn_storage::local::immutable_store;
namespace leaf = vorn_base::error;
using vorn_base::types::Hash;

// Two hashes with the same first byte and different fills are ordered by the second byte, so a
// test can place a hash before or after another by its fill alone.
Hash hash_of(uint8_t first, uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  h.bytes[0] = first;
  return h;
}
Partition partition_of(uint8_t fill) {
  Partition p;
  p.bytes.fill(fill);
  return p;
}
Context context_of(uint8_t fill) {
  Context c;
  c.bytes.fill(fill);
  return c;
}
// The default leaves the context all zero, which `copy_in` takes in a source address as leave to
// use any context of the partition.
Address address_of(const Hash& h, uint8_t context = 0) { return Address{h, context_of(context)}; }

// Has the `entries` and `index` members that the `lookup` template for buckets expects, though the
// tests pass the two tables separately.
struct Bucket {
  EntryTable entries;
  EntryIndex index;

  // Inserts at the sorted position, as a store would.
  void add(const Address& a, const Partition& p, ImmutableData d) {
    // `search` is an insert position only without a full match, hence the assertion that follows.
    // A failed ASSERT returns from `add` alone: the entry is left out and the calling test runs
    // on.
    auto r = lookup(entries, index, p, a, StoreMatch::MatchFull);
    ASSERT_NE(r.matched, StoreMatch::MatchFull);
    // Same order as in `store_entry_in`: the index takes the table's size before the push. Unlike
    // a real store, nothing is repointed, so entries of one hash can start out with different
    // payloads.
    index.insert(r.search, static_cast<uint32_t>(entries.size()));
    entries.push(ImmutableStoreEntry{a, p, d});
  }
  // Null when the exact key is missing; a partial match doesn't count. Otherwise it points into
  // the entry table, so it shows the entry as it is now.
  const ImmutableData* find(const Partition& p, const Address& a) const {
    auto r = lookup(entries, index, p, a, StoreMatch::MatchFull);
    if (r.matched != StoreMatch::MatchFull) return nullptr;
    return &entry_at(entries, index, r.best).data;
  }
  // Partitions are left out, so two entries that differ only in partition look the same in the
  // result.
  std::vector<Address> sorted() const {
    std::vector<Address> out;
    for (uint64_t i = 0; i < index.size(); ++i) out.push_back(entry_at(entries, index, i).address);
    return out;
  }
};

// Sets the local-payload flag exactly when `pack_file` is not 0, the rule `store_entry_in`
// follows, so the result can be compared whole with a written entry. Payload and content size are
// equal.
ImmutableData stored(uint32_t pack_file, uint32_t offset, uint32_t size, uint32_t flags = 0) {
  return ImmutableData{.flags = flags | (pack_file ? FLAG_LOCAL_PAYLOAD : 0u),
                       .size_payload = size,
                       .size_content = size,
                       .pack_offset = offset,
                       .pack_file = pack_file,
                       .last_access = 10};
}

Fragment plain_header(uint32_t size, uint32_t flags = 0) { return Fragment{flags, size, size}; }

// --- lookup -----------------------------------------------------------------------------------

TEST(ImmutableLookup, EmptyBucketMatchesNothing) {
  Bucket b;
  // With no entries the range starts out empty, so no probe is made and `search` 0 is where a
  // first entry would go.
  auto r = lookup(b.entries, b.index, partition_of(1), address_of(hash_of(1, 1)), StoreMatch::MatchFull);
  EXPECT_EQ(r.best, 0u);
  EXPECT_EQ(r.search, 0u);
  EXPECT_EQ(r.matched, StoreMatch::MatchNone);
}

TEST(ImmutableLookup, RatesTheMatchAndKeepsTheIndexSorted) {
  Bucket b;
  // The neighbours added below share the first byte 5 and have fills 0x10 and 0x90, so they
  // enclose this hash in the index.
  const Hash h = hash_of(5, 0x40);
  // Inserted out of order; the index keeps (hash, partition, context) order.
  b.add(address_of(hash_of(5, 0x90)), partition_of(1), stored(1, 0, 4));
  b.add(address_of(h, 2), partition_of(2), stored(1, 4, 4));
  b.add(address_of(h, 1), partition_of(2), stored(1, 8, 4));
  b.add(address_of(h, 1), partition_of(1), stored(1, 12, 4));
  b.add(address_of(hash_of(5, 0x10)), partition_of(1), stored(1, 16, 4));
  // address_of(h, 1) appears twice, for partitions 1 and 2. Partition ranks above context, so both
  // come before context 2 of partition 2.
  const std::vector<Address> want = {address_of(hash_of(5, 0x10)), address_of(h, 1), address_of(h, 1), address_of(h, 2),
                                     address_of(hash_of(5, 0x90))};
  EXPECT_EQ(b.sorted(), want);

  struct Case {
    const char* name;
    Partition partition;
    Address address;
    StoreMatch wanted;
    StoreMatch matched;
  };
  // The first probe among five entries is position 2, which holds h, partition 2, context 1. The
  // full case goes on to 4 and then 3, where context 2 matches; the two cases that want less stop
  // at position 2.
  const Case cases[] = {
      {"full", partition_of(2), address_of(h, 2), StoreMatch::MatchFull, StoreMatch::MatchFull},
      {"partition, other context", partition_of(2), address_of(h, 3), StoreMatch::MatchFull,
       StoreMatch::MatchPartition},
      {"hash only", partition_of(3), address_of(h, 1), StoreMatch::MatchFull, StoreMatch::MatchHash},
      {"nothing", partition_of(1), address_of(hash_of(5, 0x50)), StoreMatch::MatchFull, StoreMatch::MatchNone},
      {"wanted hash stops at the first hash probe", partition_of(2), address_of(h, 2), StoreMatch::MatchHash,
       StoreMatch::MatchHash},
      {"wanted partition stops at the first partition probe", partition_of(2), address_of(h, 2),
       StoreMatch::MatchPartition, StoreMatch::MatchPartition},
  };
  for (const Case& c : cases) {
    auto r = lookup(b.entries, b.index, c.partition, c.address, c.wanted);
    EXPECT_EQ(r.matched, c.matched) << c.name;
    // Without a match `best` stays 0, which here is the entry with fill 0x10 and not a result.
    if (r.matched != StoreMatch::MatchNone) {
      EXPECT_EQ(entry_at(b.entries, b.index, r.best).address.hash, h) << c.name;
    }
  }
}

// --- store_entry_in: deduplication, collisions, tombstones -------------------------------------------

struct StoreCase {
  // Also selects the case that must log, so the names are not free text.
  const char* name;
  std::vector<std::pair<Partition, ImmutableData>> before;  // entries of hash h, context 0
  Partition partition;                                      // the put's
  Fragment data;
  PayloadPlace place;
  bool force;
  // expected
  StoreEntryOutcome::Kind kind;
  // Compared with `marks_bucket()`, so it is true for a written entry as well as for changed
  // flags.
  bool changed;
  ImmutableData after;  // the put's entry afterwards (last_access 99 when written)
  // When this is set, the loop stops at the error text, and `kind`, `changed` and `after` are not
  // looked at.
  std::string error;    // non-empty: the put fails with this text
};

// Each case puts one address into a fresh bucket that holds the `before` entries. The expected
// kind, entry, flags and log records together pin down which branch of `store_entry_in` ran.
TEST(ImmutableStoreEntry, DecisionTable) {
  using K = StoreEntryOutcome::Kind;
  const Partition a = partition_of(1), b = partition_of(2);
  // The size of 50 matters: a header of 64 takes the overwrite path with its log record, while a
  // header of 50 without payload shows that equal sizes don't revive a tombstone.
  const ImmutableData tomb{.flags = FLAG_TOMBSTONE, .size_payload = 0, .size_content = 50};
  const StoreCase cases[] = {
      {"new content, payload still to write",
       {},
       a,
       plain_header(64),
       PayloadPlace::to_be_written(),
       false,
       K::NeedsPayload,
       false,
       {},
       ""},
      {"new content written",
       {},
       a,
       plain_header(64),
       PayloadPlace::stored_at(2, 128),
       false,
       K::Written,
       true,
       stored(2, 128, 64),
       ""},
      {"same hash in another partition shares the payload",
       {{a, stored(3, 640, 64)}},
       b,
       plain_header(64),
       PayloadPlace::to_be_written(),
       false,
       K::Written,
       true,
       stored(3, 640, 64),
       ""},
      {"recorded without payload",
       {},
       a,
       plain_header(64),
       PayloadPlace::none(),
       false,
       K::Written,
       true,
       ImmutableData{.flags = 0, .size_payload = 64, .size_content = 64},
       ""},
      {"second identical put changes nothing",
       {{a, stored(3, 640, 64)}},
       a,
       plain_header(64),
       PayloadPlace::to_be_written(),
       false,
       K::Updated,
       false,
       ImmutableData{stored(3, 640, 64)},
       ""},
      {"the copied flag is brought to the entry",
       {{a, stored(3, 640, 64)}},
       a,
       plain_header(64, FLAG_COPIED),
       PayloadPlace::to_be_written(),
       false,
       K::Updated,
       true,
       ImmutableData{stored(3, 640, 64, FLAG_COPIED)},
       ""},
      {"a payload fills an entry that had none",
       {{a, ImmutableData{.flags = 0, .size_payload = 64, .size_content = 64}}},
       a,
       plain_header(64),
       PayloadPlace::stored_at(4, 0),
       false,
       K::Written,
       true,
       stored(4, 0, 64),
       ""},
      {"forced put writes its own copy",
       {{a, stored(3, 640, 64)}},
       a,
       plain_header(64),
       PayloadPlace::stored_at(5, 32),
       true,
       K::Written,
       true,
       stored(5, 32, 64),
       ""},
      {"other size under the hash collides",
       {{a, stored(3, 640, 64)}},
       b,
       plain_header(65),
       PayloadPlace::to_be_written(),
       false,
       K::Updated,
       false,
       {},
       "Hash collision in immutable store for " + hash_of(9, 9).to_string() + " size 65, previous entry has size 64"},
      {"an obliterated entry of another size is overwritten",
       {{a, tomb}},
       a,
       plain_header(64),
       PayloadPlace::stored_at(6, 0),
       false,
       K::Written,
       true,
       stored(6, 0, 64),
       ""},
      {"no payload for an obliterated entry",
       {{a, tomb}},
       a,
       plain_header(50),
       PayloadPlace::none(),
       false,
       K::Updated,
       false,
       {},
       "Payload not found: " + hash_of(9, 9).to_string()},
  };
  for (const StoreCase& c : cases) {
    Bucket bucket;
    const Address addr = address_of(hash_of(9, 9));
    // The entries of a case share the address, so each needs its own partition; a repeated one
    // would trip the assertion in `add`.
    for (const auto& [p, d] : c.before) bucket.add(addr, p, d);
    // Starts after the setup and before the put, so the records belong to the put.
    vorn_base::testing::LogCapture logs;
    auto out = store_entry_in(bucket.entries, bucket.index, c.partition, addr, c.data, c.place, c.force, 99);
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().to_string(), c.error) << c.name;
      // A failed put has no outcome to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->kind, c.kind) << c.name;
    EXPECT_EQ(out->marks_bucket(), c.changed) << c.name;
    // The entry is not looked up here, because for new content none exists yet.
    if (c.kind == K::NeedsPayload) {
      EXPECT_EQ(bucket.entries.size(), c.before.size()) << c.name << ": nothing recorded";
      continue;
    }
    ImmutableData want = c.after;
    // Only a written entry takes the stamp 99. An updated one must keep the 10 from `stored`, even
    // when its flags changed.
    if (c.kind == K::Written) want.last_access = 99;
    ASSERT_NE(bucket.find(c.partition, addr), nullptr) << c.name;
    EXPECT_EQ(*bucket.find(c.partition, addr), want)
        << c.name << ": " << bucket.find(c.partition, addr)->debug_string();
    EXPECT_EQ(out->flags, want.flags) << c.name;
    // Matches on the case name: if that case is renamed, the loop expects no log record and fails.
    const bool overwrote = std::string(c.name).find("obliterated entry of another size") != std::string::npos;
    const auto records = logs.records();
    // ASSERT rather than EXPECT, because records[0] is read right after and must exist.
    ASSERT_EQ(records.size(), overwrote ? 1u : 0u) << c.name;
    if (overwrote) {
      EXPECT_EQ(records[0].level, vorn_base::log::Level::Error);
      EXPECT_EQ(records[0].message, "Overwriting obliterated fragment for address: " + addr.to_string());
    }
  }
}

// Follows one hash through two puts. The first gives a payload to entries recorded without one,
// the second is forced and moves them to another pack; both rely on `repoint_same_hash` walking
// the index in both directions or from its start.
TEST(ImmutableStoreEntry, OnePayloadPerHashAcrossPartitionsAndContexts) {
  Bucket bucket;
  const Hash h = hash_of(9, 3);
  const Partition a = partition_of(1), b = partition_of(2), c = partition_of(3);
  // Recorded without payload in two places, obliterated in a third.
  bucket.add(address_of(h), a, ImmutableData{.flags = 0x10000, .size_payload = 64, .size_content = 64});
  bucket.add(address_of(h, 7), b, ImmutableData{.flags = FLAG_COPIED, .size_payload = 64, .size_content = 64});
  bucket.add(address_of(h), c, ImmutableData{.flags = FLAG_TOMBSTONE, .size_content = 64});
  // The search ends between partition 1 and context 7 of partition 2, so the new entry lands at
  // position 1. One entry to repoint then lies below it and one above, with the tombstone last.
  auto out = store_entry_in(bucket.entries, bucket.index, b, address_of(h), plain_header(64, 0x8),
                            PayloadPlace::stored_at(7, 256), false, 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, StoreEntryOutcome::Kind::Written);
  for (uint64_t i = 0; i < bucket.index.size(); ++i) {
    const auto& e = entry_at(bucket.entries, bucket.index, i);
    if (e.partition == c) {
      EXPECT_EQ(e.data.pack_file, 0u) << "an obliterated entry is never repointed";
      continue;
    }
    EXPECT_EQ(e.data.pack_file, 7u) << e.partition.to_string();
    EXPECT_EQ(e.data.pack_offset, 256u);
    EXPECT_TRUE(e.data.flags & FLAG_LOCAL_PAYLOAD);
  }
  // Each entry keeps its own bits.
  EXPECT_TRUE(bucket.find(b, address_of(h, 7))->flags & FLAG_COPIED);
  // This entry was recorded without the copied flag, and taking over the shared payload must not
  // bring it along from a neighbour.
  EXPECT_FALSE(bucket.find(a, address_of(h))->flags & FLAG_COPIED);
  // A forced copy moves every live entry of the hash to it.
  ASSERT_TRUE(store_entry_in(bucket.entries, bucket.index, a, address_of(h), plain_header(64),
                             PayloadPlace::stored_at(8, 0), true, 6));
  // The forced put was for partition 1, at position 0 of the index. Both entries of partition 2
  // lie above it and have to follow to pack 8, context 0 included, although it was written with
  // its own place in pack 7.
  EXPECT_EQ(bucket.find(b, address_of(h, 7))->pack_file, 8u);
  EXPECT_EQ(bucket.find(b, address_of(h))->pack_file, 8u);
}

// --- put's own checks ---------------------------------------------------------------------------

TEST(ImmutablePut, DecisionTable) {
  using S = PutDecision::Step;
  const ImmutableData held = stored(1, 0, 64);
  // Known but without a pack file, so only a put that brings a payload has something to fill in.
  const ImmutableData bare{.flags = 0, .size_payload = 64, .size_content = 64};
  // The content size is left at 0, the form in which `decide_put` is handed an obliterated entry.
  // Any header size other than 0 then differs from it.
  const ImmutableData tomb{.flags = FLAG_TOMBSTONE};
  struct Case {
    const char* name;
    StoreMatch matched;
    ImmutableData found;
    Fragment header;
    bool has_payload, force;
    S step;
    uint32_t flags;
    bool overwrites;
  };
  // In the case where the copied flag is kept, the header has no flags, so the expected
  // FLAG_COPIED can only come from the entry found. In the tombstone case that stores, 64 differs
  // from 0, which sets the overwrite mark, and the payload then fills the entry.
  const Case cases[] = {
      {"nothing found", StoreMatch::MatchNone, {}, plain_header(64), true, false, S::Store, 0, false},
      {"same content again", StoreMatch::MatchFull, held, plain_header(64), true, false, S::Done, 0, false},
      {"payload for an entry without one", StoreMatch::MatchFull, bare, plain_header(64), true, false, S::Store, 0,
       false},
      {"copied flag brought", StoreMatch::MatchFull, held, plain_header(64, FLAG_COPIED), false, false, S::Store,
       FLAG_COPIED, false},
      {"copied flag kept", StoreMatch::MatchFull, stored(1, 0, 64, FLAG_COPIED), plain_header(64), true, true, S::Store,
       FLAG_COPIED, false},
      {"other partition", StoreMatch::MatchPartition, held, plain_header(64), false, false, S::Store, 0, false},
      {"collision", StoreMatch::MatchHash, held, plain_header(63), true, false, S::Collision, 0, false},
      {"forced payload passes a size difference", StoreMatch::MatchHash, held, plain_header(63), true, true, S::Store,
       0, false},
      {"tombstone without payload", StoreMatch::MatchFull, tomb, plain_header(64), false, false, S::PayloadNotFound, 0,
       false},
      {"tombstone overwritten", StoreMatch::MatchFull, tomb, plain_header(64), true, false, S::Store, 0, true},
  };
  for (const Case& c : cases) {
    auto d = decide_put(c.matched, c.found, c.header, c.has_payload, c.force);
    EXPECT_EQ(d.step, c.step) << c.name;
    // Flags are compared only when something is to be stored.
    if (d.step == S::Store) {
      EXPECT_EQ(d.flags, c.flags) << c.name;
    }
    EXPECT_EQ(d.overwrites_obliterated, c.overwrites) << c.name;
  }
}

TEST(ImmutablePut, IngressFlags) {
  // 0x8 and 0x40000 lie inside the mask and stay; 0x400, 0x800000 and 0x200000 itself are dropped.
  EXPECT_EQ(ingress_flags(0x200000 | 0x8 | 0x400 | 0x40000 | 0x800000), 0x8u | 0x40000u);
  EXPECT_EQ(ingress_flags(0x8 | 0x400), 0x8u | 0x400u);  // untouched without 0x200000
}

// --- copy -------------------------------------------------------------------------------------------

TEST(ImmutableCopy, SourceNearestTheLookupPositionWithAPayload) {
  const Hash h = hash_of(9, 4);
  const Partition src = partition_of(1), dst = partition_of(2);
  struct Case {
    const char* name;
    ImmutableData at[3];  // contexts 1, 2, 3 (index positions 0, 1, 2; the search meets 1 first)
    std::optional<uint32_t> chosen_offset;
  };
  // The offset serves as a label: the target takes it over from the source, so it tells which
  // entry was chosen even when there is no pack file.
  const ImmutableData none1{.flags = 0, .size_payload = 8, .size_content = 8, .pack_offset = 1001};
  const ImmutableData none2{.flags = 0, .size_payload = 8, .size_content = 8, .pack_offset = 1002};
  const ImmutableData tomb{.flags = FLAG_TOMBSTONE, .pack_offset = 1003};
  // The search starts at position 1, then tries 2, then 0. In the case without any payload,
  // position 1 is a tombstone and never becomes the fallback; position 2 is met next and is kept,
  // so 1001 wins over the 1002 at position 0.
  const Case cases[] = {
      {"the first probe", {stored(1, 100, 8), stored(1, 200, 8), stored(1, 300, 8)}, 200},
      {"upwards before downwards", {stored(1, 100, 8), none1, stored(1, 300, 8)}, 300},
      {"downwards", {stored(1, 100, 8), none1, none2}, 100},
      {"no payload anywhere: the first live one met", {none2, tomb, none1}, 1001},
      {"only obliterated", {tomb, tomb, tomb}, std::nullopt},
  };
  for (const Case& c : cases) {
    Bucket b;
    for (uint8_t i = 0; i < 3; ++i) b.add(address_of(h, i + 1), src, c.at[i]);
    // Pins the starting point the expected offsets depend on: with three entries the first probe
    // is (0 + 3) / 2 = 1. If the search began elsewhere, the cases would need other answers.
    ASSERT_EQ(lookup(b.entries, b.index, src, address_of(h), StoreMatch::MatchPartition).best, 1u);
    auto out = copy_in(b.entries, b.index, src, address_of(h), dst, context_of(9), false, 77);
    ASSERT_EQ(out.has_value(), c.chosen_offset.has_value()) << c.name;
    if (!out) continue;
    // The copy is looked up under the target context 9, not under the context of the source
    // chosen.
    const ImmutableData* t = b.find(dst, address_of(h, 9));
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->pack_offset, *c.chosen_offset) << c.name;
    EXPECT_EQ(t->last_access, 77u);
  }
}

// Source addresses here carry a context, so `copy_in` looks for that exact entry and not for a
// neighbour. One target is then copied to three times: created, left alone, and marked as copied.
TEST(ImmutableCopy, TargetsAndFullSources) {
  const Hash h = hash_of(9, 5);
  const Partition src = partition_of(1), dst = partition_of(2);
  Bucket b;
  b.add(address_of(h, 1), src, stored(2, 64, 8));
  b.add(address_of(h, 2), src, ImmutableData{.flags = FLAG_TOMBSTONE});
  // A named source that is obliterated is no source.
  EXPECT_FALSE(copy_in(b.entries, b.index, src, address_of(h, 2), dst, context_of(0), false, 1));
  // A new target lands at its sorted place.
  auto first = copy_in(b.entries, b.index, src, address_of(h, 1), dst, context_of(0), false, 1);
  ASSERT_TRUE(first && first->changed);
  EXPECT_EQ(lookup(b.entries, b.index, dst, address_of(h, 0), StoreMatch::MatchFull).matched, StoreMatch::MatchFull);
  // Again: nothing would change.
  auto again = copy_in(b.entries, b.index, src, address_of(h, 1), dst, context_of(0), false, 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  // Still the stamp of the first copy: when the merge changes nothing, `now` is not recorded.
  EXPECT_EQ(b.find(dst, address_of(h, 0))->last_access, 1u);
  // Marking it copied changes the flags and the stamp.
  auto marked = copy_in(b.entries, b.index, src, address_of(h, 1), dst, context_of(0), true, 3);
  ASSERT_TRUE(marked && marked->changed);
  EXPECT_TRUE(marked->flags & FLAG_COPIED);
  EXPECT_EQ(b.find(dst, address_of(h, 0))->last_access, 3u);
  // Marking the target leaves it at the source's payload.
  EXPECT_EQ(b.find(dst, address_of(h, 0))->pack_offset, 64u);
}

}  // namespace
