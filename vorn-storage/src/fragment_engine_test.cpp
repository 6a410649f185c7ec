/*
 * Drives the fragment store and the list writer through in-memory stores and, where publishing is
 * tested, a fake session, then checks both the returned outcome and what the store holds
 * afterwards. The store tests hand one request to `store_fragment_publishing`; the tree test
 * spawns leaf tasks into a set and lets `write_chunk_list` join them up to a root. Stores are
 * local to a test case, but the in-flight registry, the landed counters and the compression mode
 * belong to the process, so the tests share them.
 */
#include "vorn-storage/src/fragment_engine.h"

#include <gtest/gtest.h>

#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/pipeline_test_support.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"

namespace {

namespace leaf = vorn_base::error;
using namespace vorn_storage;
using namespace vorn_storage::fragment_engine;
using vorn_storage::testing::FakeSession;
using vorn_storage::testing::MemoryStore;
using vorn_storage::testing::random_bytes;
using vorn_storage::testing::run;

// Must return the same value on every call: the tree test rebuilds sublist addresses from a bare
// hash plus this context.
Context engine_context() {
  Context c;
  c.bytes.fill(3);
  return c;
}

// `payload` is the real buffer length and `size_payload` what the header claims; they are separate
// so that a case can make them disagree.
struct ValidationCase {
  const char* name;
  size_t payload;
  uint32_t size_payload;
  bool zero_hash;
  const char* message;
};

TEST(VornStorageFragmentStore, RefusesBadFragmentsBeforeStoring) {
  // The first case is wrong twice, a zero hash and 10 bytes against 11, so its message pins the
  // order of the checks. The oversized case has matching lengths, one byte over the limit, so a
  // length mismatch can't be what refuses it.
  const ValidationCase cases[] = {
      {"zero hash beats sizes", 10, 11, true, "zero size or zero hash buffers can not be stored"},
      {"empty payload", 0, 0, false, "zero size or zero hash buffers can not be stored"},
      {"oversized", 262'145, 262'145, false,
       "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment"},
      {"length mismatch", 10, 11, false, "store_fragment buffer length mismatch: buffer 10 vs size_payload 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case lets the final size check speak for that case alone.
    auto store = std::make_shared<MemoryStore>();
    const auto bytes = random_bytes(c.payload, 1);
    Address address{c.zero_hash ? Hash::zero() : hash::hash_slice(bytes), engine_context()};
    StoreRequest request{Payload(Bytes::copy_from(bytes)),
                         address,
                         Fragment{0, c.size_payload, c.size_payload},
                         {},
                         Partition{},
                         std::nullopt,
                         store,
                         nullptr,
                         false};
    auto stored = run(store_fragment_publishing(std::move(request)));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().to_string(), c.message);
    EXPECT_EQ(store->size(), 0u);
  }
  // The largest fragment is accepted.
  auto store = std::make_shared<MemoryStore>();
  // Exactly `SINGLE_FRAGMENT_LIMIT` bytes, which shows that the bound is inclusive.
  const auto bytes = random_bytes(262'144, 2);
  StoreRequest request{Payload(Bytes::copy_from(bytes)),
                       Address{hash::hash_slice(bytes), engine_context()},
                       Fragment{0, 262'144, 262'144},
                       {},
                       Partition{},
                       std::nullopt,
                       store,
                       nullptr,
                       false};
  EXPECT_TRUE(run(store_fragment_publishing(std::move(request))));
}

TEST(VornStorageFragmentStore, PublishesToTheRemoteAndMarksTheHeader) {
  auto store = std::make_shared<MemoryStore>();
  auto session = std::make_shared<FakeSession>();
  auto stats = std::make_shared<write_stats::FragmentWriteStats>();
  // One repeated byte compresses well. The zstd flag expected below also depends on the
  // process-wide compression mode, which must be 0 or 4 when this runs.
  std::vector<uint8_t> text(100'000, 'a');
  const Address address{hash::hash_slice(text), engine_context()};
  StoreRequest request{Payload(Bytes::copy_from(text)),
                       address,
                       Fragment{0, 100'000, 100'000},
                       {nullptr, stats},
                       Partition{},
                       std::nullopt,
                       store,
                       session,
                       false};
  auto stored = run(store_fragment_publishing(std::move(request)));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_TRUE(stored->remote);
  auto entry = store->entry(Partition{}, address);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->header.flags & FLAG_REMOTE, 0u);
  EXPECT_NE(entry->header.flags & Fragment::FLAG_ZSTD, 0u);  // compressed before it left
  EXPECT_FALSE(entry->payload);                              // the remote holds it and nothing asked to keep it
  // One upload pairs with one header-only put: the local store keeps the header while the remote
  // has the bytes.
  const auto counts = stats->snapshot();
  EXPECT_EQ(counts.remote_uploads, 1u);
  EXPECT_EQ(counts.local_header_only_puts, 1u);
  EXPECT_EQ(counts.no_remote, 0u);
}

TEST(VornStorageFragmentStore, TrackedFollowerReportsAFailedLeader) {
  auto store = std::make_shared<MemoryStore>();
  auto tracker = write_tracker::WriteTracker::make();
  const auto bytes = random_bytes(1000, 3);
  const Address address{hash::hash_slice(bytes), engine_context()};
  // A leader of the same key is at work elsewhere and ends without storing.
  InFlight leader = try_acquire_in_flight(Partition{}, address);
  // Index 0 is the guard and index 1 a token to wait on; the `std::get<0>` below needs the guard.
  ASSERT_EQ(leader.index(), 0u);
  StoreRequest request{Payload(Bytes::copy_from(bytes)),
                       address,
                       Fragment{0, 1000, 1000},
                       {tracker, nullptr},
                       Partition{},
                       std::nullopt,
                       store,
                       nullptr,
                       false};
  // Returns while the leader still holds the key, so success here doesn't mean the bytes are
  // stored; the tracker carries the pending result.
  auto stored = run(store_fragment_publishing(std::move(request)));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->existed);
  EXPECT_FALSE(stored->local);
  // Read just before the release and compared as a difference, because earlier stores in the
  // process may already have raised this counter.
  const uint64_t landed = stores_landed(address.hash);
  // Has to come before `await_all`, which waits for the leader to end; with the guard still held,
  // this one thread of control would never get there.
  std::get<0>(leader).release();
  // The counter rises although the leader stored nothing: it counts stores that ended, not stores
  // that succeeded.
  EXPECT_EQ(stores_landed(address.hash), landed + 1);
  auto done = run(write_tracker::WriteTracker::await_all(std::move(tracker)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "leader upload failed for " + address.to_string());
}

TEST(VornStorageTreeWriting, ListShapesAndHashOnly) {
  struct Case {
    uint64_t chunks;
    std::vector<uint64_t> sublist_entries;  // empty: one root list
  };
  // A list holds 262120 / 40 = 6553 entries. With 6554 leaves a plain fill would leave a last list
  // of one entry, so the list before it gives one up: 6552 and 2. Likewise 13107 = 6553 + 6552 +
  // 2, under a root of three entries.
  const Case cases[] = {{1, {}}, {6553, {}}, {6554, {6552, 2}}, {13107, {6553, 6552, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    // Fixed chunks of 1 byte over distinct content give `chunks` leaves.
    const auto data = random_bytes(c.chunks, static_cast<uint32_t>(c.chunks));
    auto store = std::make_shared<MemoryStore>();
    WriteOptions options;
    options.fixed_chunk_size = 1;
    std::vector<std::pair<uint64_t, uint64_t>> cuts = chunk_boundaries(data, true, 1);
    ASSERT_EQ(cuts.size(), c.chunks);
    WriteTarget target{store, engine_context(), Partition{}, nullptr, {}, options};
    StoreTaskSet set;
    for (uint64_t i = 0; i < c.chunks; ++i) {
      // Index and offset are both `i` because chunks are one byte long. A byte has 256 values, so
      // in the larger cases many leaves share an address, yet the list still needs an entry for
      // every chunk.
      spawn_store_task(set, target, Bytes::copy_from(std::span(data).subspan(i, 1)), Fragment{0, 1, 1}, i, i,
                       std::nullopt);
    }
    auto written = run(write_chunk_list(ChunkResults{}, std::move(set), c.chunks, c.chunks, target));
    ASSERT_TRUE(written) << written.error().to_string();
    auto root = store->entry(Partition{}, written->address);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->header.flags & Fragment::FLAG_LIST, Fragment::FLAG_LIST);
    EXPECT_EQ(root->header.size_content, c.chunks);
    const uint64_t root_entries = c.sublist_entries.empty() ? c.chunks : c.sublist_entries.size();
    // Lists may be stored compressed, so the entry count is taken from the expanded bytes.
    auto plain = vorn_storage::read::expand_payload(root->header, *root->payload);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->second.size(), root_entries * 40);
    for (size_t k = 0; k < c.sublist_entries.size(); ++k) {
      FragmentReference ref;
      // Copied out rather than cast, since the byte buffer promises no alignment for a
      // `FragmentReference`.
      std::memcpy(&ref, plain->second.data() + k * 40, 40);
      auto sub = store->entry(Partition{}, Address{ref.hash, engine_context()});
      ASSERT_TRUE(sub);
      EXPECT_EQ(sub->header.size_payload == 0
                    ? 0
                    : vorn_storage::read::expand_payload(sub->header, *sub->payload)->second.size(),
                c.sublist_entries[k] * 40);
    }
    // Hash-only mode gives the same address and stores nothing.
    auto quiet = std::make_shared<MemoryStore>();
    // Everything but `hash_only` stays equal, so the two root addresses can be compared.
    WriteOptions hashing = options;
    hashing.hash_only = true;
    WriteTarget hash_target{quiet, engine_context(), Partition{}, nullptr, {}, hashing};
    StoreTaskSet hash_set;
    for (uint64_t i = 0; i < c.chunks; ++i) {
      spawn_store_task(hash_set, hash_target, Bytes::copy_from(std::span(data).subspan(i, 1)), Fragment{0, 1, 1}, i, i,
                       std::nullopt);
    }
    auto hashed = run(write_chunk_list(ChunkResults{}, std::move(hash_set), c.chunks, c.chunks, hash_target));
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->address, written->address);
    EXPECT_EQ(quiet->size(), 0u);
  }
}

}  // namespace
