/*
 * Runs the immutable store's coroutines one at a time, blocking until each has ended, and checks
 * what they answer and what entry they leave behind. The fixture opens a store without a directory
 * and builds content whose address is the hash of its bytes. Access times come from g_now, which
 * tests move by hand and which keeps its value from one test to the next. A test that changes
 * options has to call open() again, which gives it a new store. The last test needs no store and
 * checks how options are adjusted from percentages and the environment.
 */
#include "vorn-storage/src/local/immutable_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-storage/src/compress.h"
#include "vorn-storage/src/hash.h"

namespace {

using namespace vorn_storage::local::immutable_store;
namespace leaf = vorn_base::error;
using vorn_base::types::Hash;

// Blocks the calling thread until the coroutine ends. An empty result from block_on becomes an
// exception, which gtest reports as a failure of the running test. The value returned is the
// coroutine's own, so it may still hold a StoreError that the caller has to look at.
template <class T>
T run_memory_store(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task failed");
  return std::move(*r);
}

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Two contents of equal
// length but different seeds differ in every byte.
std::vector<uint8_t> content_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

Partition filled_partition(uint8_t fill) {
  Partition p;
  p.bytes.fill(fill);
  return p;
}

// The address and header fit the bytes only as make_content leaves them. Some tests change one
// without the others on purpose, to offer content that contradicts its address.
struct MemoryContent {
  std::vector<uint8_t> bytes;
  Address address;
  Fragment header;
  Bytes payload() const { return Bytes::copy_from(bytes); }
};

MemoryContent make_content(size_t n, uint8_t seed) {
  MemoryContent c{content_of(n, seed), {}, {}};
  // Only the hash of the address is set; the rest stays value-initialized, so equal bytes give
  // equal addresses.
  c.address.hash = vorn_storage::hash::hash_slice(c.bytes);
  // Both sizes are n because the payload is the content itself, uncompressed.
  c.header = Fragment{0, static_cast<uint32_t>(n), n};
  return c;
}

// Nothing resets this between tests, so a test may rely on differences only. The access-time test,
// for example, leaves it 2,801 lower than it found it (+3599 +3600 -10000).
std::atomic<uint64_t> g_now{1'000'000};
uint64_t test_clock() { return g_now.load(); }

class MemoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the store is opened, so that g_now is in force from the first put on.
    set_last_access_clock(&test_clock);
    options.flush_delay_secs = 0;
    open();
  }
  // The clock is set by a free function and not per store, so without this it would stay in place
  // for tests outside the fixture.
  void TearDown() override { set_last_access_clock(nullptr); }

  // The nullopt path is what makes the store live in memory. Assigning the new store drops the
  // fixture's reference to the earlier one, so content put before a second open() has to be put
  // again.
  void open() {
    auto opened = run_memory_store(LocalImmutableStore::create_claimed(std::nullopt, options, false));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_FALSE(opened->second) << "an in-memory store has no claim";
    store = opened->first;
  }

  std::expected<void, StoreError> put(const Partition& p, const MemoryContent& c, bool with_payload = true,
                                      bool force = false) {
    // Left empty, the optional makes the store record an entry that has an address and sizes but
    // no bytes to serve.
    std::optional<Bytes> payload;
    if (with_payload) payload = c.payload();
    return run_memory_store(store->put(store, p, c.address, c.header, std::move(payload), force));
  }

  // Looks the entry up with find instead of get, so that tests can inspect pack position and flags
  // without asking for the payload.
  ImmutableData entry(const Partition& p, const Address& a) {
    auto found = run_memory_store(store->find(p, a, false));
    EXPECT_TRUE(found);
    return found->data;
  }

  ImmutableStoreOptions options;
  std::shared_ptr<LocalImmutableStore> store;
};

TEST_F(MemoryStore, SameBytesStoredTwiceAreOnePayload) {
  const MemoryContent c = make_content(4096, 1);
  const Partition a = filled_partition(1), b = filled_partition(2);
  ASSERT_TRUE(put(a, c));
  // The group is picked by the first byte of the hash, so all three puts land in the same pack
  // store and its total size shows whether any bytes were written again.
  const uint64_t after_first = run_memory_store(store->group(c.address.hash.bytes[0]).packstore.total_size()).value();
  ASSERT_TRUE(put(b, c));
  ASSERT_TRUE(put(a, c));
  EXPECT_EQ(run_memory_store(store->group(c.address.hash.bytes[0]).packstore.total_size()).value(), after_first);
  const ImmutableData da = entry(a, c.address), db = entry(b, c.address);
  // Without this check, two entries that both had no place in a pack would pass the comparisons
  // below.
  EXPECT_NE(da.pack_file, 0u);
  EXPECT_EQ(da.pack_file, db.pack_file);
  EXPECT_EQ(da.pack_offset, db.pack_offset);
  auto got = run_memory_store(store->get(store, b, c.address));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->payload);
  EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), got->payload->begin(), got->payload->end()));
  // Three puts leave two entries: one per partition, with nothing added by the repeated put into
  // a.
  EXPECT_EQ(run_memory_store(store->fragment_count(store)), 2u);
}

TEST_F(MemoryStore, ReadsIntoExactSizeBuffers) {
  const MemoryContent plain = make_content(1000, 3);
  const Partition p = filled_partition(1);
  ASSERT_TRUE(put(p, plain));
  std::vector<uint8_t> exact(1000, 0);
  auto filled = run_memory_store(store->get_into(store, p, plain.address, std::span<uint8_t>(exact)));
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_FALSE(filled->second) << "the payload went into the buffer";
  EXPECT_EQ(exact, plain.bytes);
  // One byte short is enough for a refusal; the content is not cut to fit.
  std::vector<uint8_t> short_by_one(999, 0);
  auto refused = run_memory_store(store->get_into(store, p, plain.address, std::span<uint8_t>(short_by_one)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<leaf::Oversized>());
  EXPECT_EQ(refused.error().to_string(), "Oversized: content of 1000 bytes exceeds the 999 byte destination buffer");

  // A compressed payload comes back as bytes; the buffer stays untouched.
  std::vector<uint8_t> zeros(20000, 0);
  // The address is the hash of the uncompressed bytes, although the payload stored under it is the
  // compressed form.
  const Hash h = vorn_storage::hash::hash_slice(zeros);
  auto packed =
      vorn_storage::compress::compress(Fragment{0, 20000, 20000}, zeros, vorn_storage::compress::CompressionMode::Zstd);
  ASSERT_TRUE(packed);
  const Address za{h, {}};
  ASSERT_TRUE(run_memory_store(store->put(store, p, za, packed->first, packed->second, false)));
  // The content is all zeros, so a first byte that is still 0xEE shows that nothing was
  // decompressed into the buffer.
  std::vector<uint8_t> buffer(20000, 0xEE);
  auto compressed = run_memory_store(store->get_into(store, p, za, std::span<uint8_t>(buffer)));
  ASSERT_TRUE(compressed) << compressed.error().to_string();
  ASSERT_TRUE(compressed->second);
  EXPECT_EQ(compressed->second->size(), packed->second.size());
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(MemoryStore, AbsentEntriesAndEntriesWithoutPayload) {
  const MemoryContent c = make_content(64, 5);
  const Partition p = filled_partition(1);
  auto missing = run_memory_store(store->get(store, p, c.address));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::AddressNotFound>());
  ASSERT_TRUE(put(p, c, /*with_payload=*/false));
  // The address is known now but has no bytes, which is reported differently from an unknown
  // address.
  auto bare = run_memory_store(store->get(store, p, c.address));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().is<leaf::PayloadNotFound>());
  // Two result slots for three addresses: the query still succeeds, answers in the order asked,
  // and the third address gets no answer.
  StoreMatchResult results[2];
  const Address asked[3] = {c.address, make_content(64, 6).address, c.address};
  ASSERT_TRUE(
      run_memory_store(store->query(store, p, std::span<const Address>(asked), std::span<StoreMatchResult>(results))));
  // A match speaks of the entry alone. Whether its bytes are here is told separately by
  // payload_local, and in the metadata by FLAG_LOCAL_PAYLOAD.
  EXPECT_EQ(results[0].matched, StoreMatch::MatchFull);
  EXPECT_FALSE(results[0].payload_local);
  EXPECT_EQ(results[1], StoreMatchResult{});
  auto meta = run_memory_store(store->get_metadata(store, p, c.address));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->fragment.flags & FLAG_LOCAL_PAYLOAD, 0u);
  // The payload arrives later: the entry is filled.
  ASSERT_TRUE(put(p, c));
  EXPECT_TRUE(run_memory_store(store->get(store, p, c.address)));
}

TEST_F(MemoryStore, AHashCollisionIsRefused) {
  const MemoryContent c = make_content(64, 7);
  ASSERT_TRUE(put(filled_partition(1), c));
  // Keeps the address of c but claims 65 bytes where the entry in the first partition says 64. One
  // hash cannot stand for both, and the put is refused even though it goes to another partition.
  MemoryContent other = c;
  other.bytes.push_back(0);
  other.header.size_payload = 65;
  other.header.size_content = 65;
  auto refused = put(filled_partition(2), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Hash collision");
}

TEST_F(MemoryStore, AnObliteratedEntryOfAnotherSizeIsOverwrittenWithTwoErrorLines) {
  const MemoryContent c = make_content(64, 7);
  const Partition p = filled_partition(1);
  ASSERT_TRUE(put(p, c));
  auto counts = std::make_shared<vorn_storage::store_types::ObliterationCounts>();
  auto gone = run_memory_store(store->obliterate(store, p, c.address, counts));
  ASSERT_TRUE(gone) << gone.error().to_string();
  MemoryContent other = c;
  other.bytes.push_back(0);
  other.header.size_payload = 65;
  other.header.size_content = 65;
  // Capturing starts after the obliteration, so the records come from the second put and not from
  // the steps before it.
  vorn_base::testing::LogCapture logs;
  // The same 65-byte content that counts as a collision against a live entry is accepted here,
  // because the entry was obliterated first.
  auto stored = put(p, other);
  ASSERT_TRUE(stored) << stored.error().to_string();
  std::vector<std::string> errors;
  for (const auto& r : logs.records()) {
    if (r.level != vorn_base::log::Level::Error) continue;
    EXPECT_EQ(r.target, "vorn_storage::local::immutable_store");
    errors.push_back(r.message);
  }
  // The bucket is decided on twice under its lock: once asking for the payload, once recording where it went.
  const std::string recorded = "Overwriting obliterated fragment for address: " + c.address.to_string();
  EXPECT_EQ(errors, (std::vector<std::string>{"Overwriting obliterated fragment at " + c.address.to_string(), recorded,
                                              recorded}));
  const ImmutableData now = entry(p, c.address);
  EXPECT_FALSE(now.is_obliterated());
  EXPECT_EQ(now.size_content, 65u);
  auto got = run_memory_store(store->get(store, p, c.address));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->payload->size(), 65u);
}

TEST_F(MemoryStore, IsolatedPartitionsNeedTheFullAddress) {
  // Options are read when the store is opened, so each change is followed by open().
  options.isolates_partitions = true;
  open();
  const MemoryContent c = make_content(64, 9);
  ASSERT_TRUE(put(filled_partition(1), c));
  EXPECT_EQ(store->read_scope(), StoreMatch::MatchFull);
  EXPECT_EQ(store->query_scope(), StoreMatch::MatchPartition);
  // Same hash and same context, but another partition: with isolation that is no match for a read.
  auto other = run_memory_store(store->get(store, filled_partition(2), c.address));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<leaf::AddressNotFound>());
  // Without isolation the hash is enough.
  options.isolates_partitions = false;
  open();
  ASSERT_TRUE(put(filled_partition(1), c));
  EXPECT_TRUE(run_memory_store(store->get(store, filled_partition(2), c.address)));
}

TEST_F(MemoryStore, CopyMakesContentAnswerElsewhereWithoutMovingIt) {
  const MemoryContent c = make_content(300, 11);
  const Partition src = filled_partition(1), dst = filled_partition(2);
  ASSERT_TRUE(put(src, c));
  vorn_base::types::Context ctx;
  ctx.bytes.fill(4);
  ASSERT_TRUE(run_memory_store(store->copy(store, src, c.address, dst, ctx, true, false)));
  // The copy is found under the old hash combined with the new context, in the destination
  // partition.
  const ImmutableData copied = entry(dst, Address{c.address.hash, ctx});
  EXPECT_TRUE(copied.flags & FLAG_COPIED);
  // An equal offset shows that the new entry points at the payload already stored.
  EXPECT_EQ(copied.pack_offset, entry(src, c.address).pack_offset);
  auto none = run_memory_store(store->copy(store, dst, make_content(8, 1).address, src, ctx, false, false));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<leaf::AddressNotFound>());
}

TEST_F(MemoryStore, ReadsStampTheEntryAndMarkTheBucketOnlyAfterAnHour) {
  const MemoryContent c = make_content(64, 13);
  const Partition p = filled_partition(1);
  ASSERT_TRUE(put(p, c));
  ImmutableStoreGroup& group = store->group(c.address.hash.bytes[0]);
  // Cleared after the put, so that a mark seen later can only come from the reads.
  group.dirty[0].store(false);
  // One second short of the hour: the read still moves last_access forward, but the bucket is not
  // marked.
  g_now += 3599;
  ASSERT_TRUE(run_memory_store(store->get(store, p, c.address)));
  EXPECT_EQ(entry(p, c.address).last_access, g_now.load());
  EXPECT_FALSE(group.access_dirty[0].load());
  // Exactly 3600 seconds after the previous stamp is enough. The mark goes to access_dirty and
  // leaves dirty alone, which keeps a mere read apart from a changed entry.
  g_now += 3600;
  ASSERT_TRUE(run_memory_store(store->get(store, p, c.address)));
  EXPECT_TRUE(group.access_dirty[0].load());
  EXPECT_FALSE(group.dirty[0].load());
  group.access_dirty[0].store(false);
  // A plain uint64_t difference would wrap to 2^64 - 10000 here and look like far more than an
  // hour.
  g_now -= 10000;  // a clock set back stamps backwards and marks nothing
  ASSERT_TRUE(run_memory_store(store->get(store, p, c.address)));
  EXPECT_FALSE(group.access_dirty[0].load());
}

TEST_F(MemoryStore, AFailedReadBackLeavesNoPayloadToServe) {
  options.verify_write = true;
  open();
  const MemoryContent c = make_content(128, 15);
  MemoryContent lying = c;
  // The length stays 128, so the sizes agree and only hashing the stored bytes can reveal the
  // difference.
  lying.bytes[0] ^= 0xFF;  // stored bytes that do not hash to the address
  vorn_base::testing::LogCapture logs;
  auto refused = put(filled_partition(1), lying);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Failed to verify written data"), std::string::npos)
      << refused.error().to_string();
  std::vector<vorn_base::testing::LogRecord> told;
  for (const auto& r : logs.records())
    if (r.message.starts_with("Store write verify failed: ")) told.push_back(r);
  // Has to be an ASSERT, since the lines below read told[0].
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, vorn_base::log::Level::Error);
  EXPECT_EQ(told[0].target, "vorn_storage::local::immutable_store");
  // The hash of the bytes found comes first and the hash from the address second. Only the start
  // is compared because the message goes on after the line break.
  EXPECT_TRUE(told[0].message.starts_with(fmt::format("Store write verify failed: Hash verification failed {} != {}\n",
                                                      vorn_storage::hash::hash_slice(lying.bytes).to_string(),
                                                      c.address.hash.to_string())))
      << told[0].message;
  // The entry itself outlives the failed put, so the answer is PayloadNotFound and not
  // AddressNotFound.
  auto got = run_memory_store(store->get(store, filled_partition(1), c.address));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<leaf::PayloadNotFound>());
  // The true bytes are taken afterwards.
  ASSERT_TRUE(put(filled_partition(1), c));
  EXPECT_TRUE(run_memory_store(store->get(store, filled_partition(1), c.address)));
}

TEST(ImmutableStoreOptionsTest, OpeningAdjustments) {
  struct Case {
    uint64_t percent;
    uint64_t kept;
  };
  // Percentages from 1 to 99 are kept; 0 and anything from 100 up become 70. Both settings follow
  // the same rule.
  for (Case c : {Case{0, 70}, Case{100, 70}, Case{250, 70}, Case{1, 1}, Case{99, 99}}) {
    ImmutableStoreOptions o;
    o.eviction_percent = c.percent;
    o.compaction_percent = c.percent;
    auto adjusted = adjusted_options(o);
    EXPECT_EQ(adjusted.eviction_percent, c.kept);
    EXPECT_EQ(adjusted.compaction_percent, c.kept);
  }
  struct Env {
    const char* value;
    bool on;
  };
  // Only "1" and "true" in any case switch the check on, and the whole value has to match: " 1"
  // with its leading space does not.
  for (Env e : {Env{"1", true}, Env{"true", true}, Env{"TRUE", true}, Env{"True", true}, Env{"yes", false},
                Env{"0", false}, Env{" 1", false}, Env{"", false}}) {
    setenv("VORN_IMMUTABLE_STORE_VERIFY_WRITE", e.value, 1);
    EXPECT_EQ(adjusted_options({}).verify_write, e.on) << "'" << e.value << "'";
  }
  // The environment belongs to the whole process, so the variable is removed again; unset then
  // reads as off, like the empty string.
  unsetenv("VORN_IMMUTABLE_STORE_VERIFY_WRITE");
  EXPECT_FALSE(adjusted_options({}).verify_write);
}

}  // namespace
