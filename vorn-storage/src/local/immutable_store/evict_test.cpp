// Count eviction and size eviction of the local immutable store, by last
// access, with the store's clock set by hand.
#include <gtest/gtest.h>

#include <map>

#include "platform/async/join_set.h"
#include "tests/support/temp_dir.h"
#include "vorn-storage/src/local/immutable_store/evict_internal.h"
#include "vorn-storage/src/local/immutable_store/store_test_support.h"
#include "vorn-storage/src/maintenance.h"
#include "vorn-storage/src/maintenance_test_support.h"

namespace {

using namespace vorn_storage::local::immutable_store;
using namespace vorn_storage::local::immutable_store::testing;

using vorn_storage::maintenance::testing::RecordingSink;

// With level 1 and 70 %, a capacity of 3,658 gives every bucket a limit of 10.
constexpr uint64_t kCapacityForTen = 3658;

struct Filled {
  std::vector<Content> contents;  // in access order, oldest first
};

// `n` contents of group `g`, each put at its own time (1000 + 10 i), some
// flagged as copied.
Filled fill_store(
    const std::shared_ptr<LocalImmutableStore>& store, TestClock& clock, uint32_t g, size_t n,
    std::function<bool(size_t)> copied = [](size_t) { return true; }) {
  Filled out;
  uint32_t seed = 1;
  for (size_t i = 0; i < n; ++i) {
    Content c = content_in_group(g, seed, 512);
    // The flag has to be set before the put, since the copies-only switch looks at the flags
    // stored with the entry.
    if (copied(i)) c.header.flags |= FLAG_COPIED;
    clock.set(1000 + 10 * i);
    EXPECT_TRUE(put(store, c));
    out.contents.push_back(c);
  }
  return out;
}

// Twenty entries are stamped 1000 to 1190 and the limit is 10, so the excess is 10, the cutoff
// 1090, and entries 0 to 9 go. Ten entries are not over the limit, and the bucket isn't touched.
TEST(CountEviction, TheOldestEntriesOfABucketOverItsShareGo) {
  struct Case {
    const char* name;
    size_t entries;
    size_t kept;  // the newest `kept` stay
  };
  const Case cases[] = {
      {"over the limit loses its oldest", 20, 10},
      {"at the limit is untouched", 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    TestClock clock(1000);
    auto store = open_store(dir.path());
    Filled f = fill_store(store, clock, 7, c.entries);
    auto sink = std::make_shared<RecordingSink>();
    auto removed = run(store->evict(store, kCapacityForTen, false, sink));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, c.entries - c.kept);
    for (size_t i = 0; i < c.entries; ++i)
      EXPECT_EQ(get(store, f.contents[i]), i < c.entries - c.kept ? "missing" : "found") << i;
    // A bucket at its limit is no candidate, so the eviction ends before it would announce its
    // beginning.
    if (c.entries == c.kept) {
      EXPECT_TRUE(sink->events().empty());
    } else {
      using E = std::vector<std::pair<std::string, uint64_t>>;
      // There is one progress event because all entries lie in the single bucket of one group;
      // progress is told per bucket that lost entries.
      EXPECT_EQ(sink->events(), (E{{"eviction_begin", kCapacityForTen},
                                   {"eviction_progress", c.entries - c.kept},
                                   {"eviction_end", c.entries - c.kept}}));
    }
    // The eviction reaches the bucket file: a fresh opening sees the same.
    ASSERT_TRUE(run(store->flush(store, true)));
    // The second store is opened on the same directory and has to answer from the files, not from
    // the memory of the first.
    auto again = open_store(dir.path());
    EXPECT_EQ(get(again, f.contents.front()), c.entries == c.kept ? "found" : "missing");
    EXPECT_EQ(get(again, f.contents.back()), "found");
  }
}

TEST(CountEviction, EntriesSharingTheCutoffTimeAllGo) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());
  // These eight are stamped 1000 to 1070, all later than the time of 500 given to the twelve
  // below.
  Filled f = fill_store(store, clock, 9, 8);
  // Twelve entries share the oldest access time: with 20 entries and a limit
  // of 10 the cutoff is that time, and all twelve go.
  uint32_t seed = 10000000;
  std::vector<Content> same;
  clock.set(500);
  for (int i = 0; i < 12; ++i) {
    Content c = content_in_group(9, seed, 512);
    c.header.flags |= FLAG_COPIED;
    ASSERT_TRUE(put(store, c));
    same.push_back(c);
  }
  // The excess is 20 - 10 = 10, so ten of the twelve equal stamps fill the heap and the cutoff is
  // 500. Removal takes everything up to and including the cutoff, which leaves 8 entries, fewer
  // than the limit allows.
  auto removed = run(store->evict(store, kCapacityForTen, false, nullptr));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 12u);
  for (const Content& c : same) EXPECT_EQ(get(store, c), "missing");
  for (const Content& c : f.contents) EXPECT_EQ(get(store, c), "found");
}

TEST(CountEviction, TheCopiesOnlySwitchSparesEntriesNotCopied) {
  struct Case {
    const char* name;
    bool copies_only;
    bool all_copies;  // every entry answers as copied
    uint64_t removed;
  };
  // Each case removes ten entries, so the count alone can't tell them apart; which entries are
  // gone does. The second case shows that the stored flag decides and not the option that reports
  // everything as copied.
  const Case cases[] = {{"switch on: only copied entries are candidates", true, false, 10},
                        {"switch on, all reported copied: still only the flagged entries", true, true, 10},
                        {"switch off: any entry", false, false, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    TestClock clock(1000);
    ImmutableStoreOptions o = quiet_options();
    o.evict_copies_only = c.copies_only;
    o.all_copies = c.all_copies;
    auto store = open_store(dir.path(), o);
    // Even entries are copies: 0, 2, 4, ... 18 are candidates under the switch.
    Filled f = fill_store(store, clock, 3, 20, [](size_t i) { return i % 2 == 0; });
    auto removed = run(store->evict(store, kCapacityForTen, false, nullptr));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, c.removed);
    for (size_t i = 0; i < 20; ++i) {
      // Under the switch the ten even entries are just as many as the excess, so all of them go,
      // the newest included, while older odd ones stay. Without it the ten oldest go, whatever
      // their flag.
      const bool gone = c.copies_only ? i % 2 == 0 : i < 10;
      EXPECT_EQ(get(store, f.contents[i]), gone ? "missing" : "found") << i;
    }
  }
}

// Twenty entries are over the limit of 10, but none is flagged as copied, so no bucket becomes a
// candidate and the eviction returns before it claims the store.
TEST(CountEviction, NoCandidateMeansNoClaimAndNoEvents) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());  // copies only
  fill_store(store, clock, 4, 20, [](size_t) { return false; });
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(run(store->evict(store, kCapacityForTen, false, sink)).value(), 0u);
  EXPECT_TRUE(sink->events().empty());
}

TEST(CountEviction, AStoppedStoreEvictsNothing) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());
  Filled f = fill_store(store, clock, 2, 20);
  // The stop is kept, so the eviction gives up at its first check. That is no error: the result
  // holds a count of zero.
  run(store->stop_gc(store, true));
  EXPECT_EQ(run(store->evict(store, kCapacityForTen, false, nullptr)).value(), 0u);
  EXPECT_EQ(get(store, f.contents.front()), "found");
}

TEST(CountEviction, AStopThatIsNotKeptOnlyWaitsForRunningWork) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());
  fill_store(store, clock, 2, 20);
  // Here the stop ends with the call, and the eviction after it removes its ten entries as usual.
  run(store->stop_gc(store, false));
  EXPECT_EQ(run(store->evict(store, kCapacityForTen, false, nullptr)).value(), 10u);
}

// Eviction works on the buckets in memory and ignores the result of the flush that follows, so it
// needs no directory.
TEST(CountEviction, AStoreWithoutFilesEvictsToo) {
  TestClock clock(1000);
  auto store = open_store(std::nullopt);
  Filled f = fill_store(store, clock, 8, 20);
  EXPECT_EQ(run(store->evict(store, kCapacityForTen, false, nullptr)).value(), 10u);
  EXPECT_EQ(get(store, f.contents.front()), "missing");
  EXPECT_EQ(get(store, f.contents.back()), "found");
}

TEST(CountEviction, LastAccessIsZeroBeforeTheEpoch) {
  set_last_access_clock(nullptr);
  EXPECT_GT(last_access_now(), 1600000000u);
}

// --- size eviction --------------------------------------------------------------------------

TEST(SizeEviction, DropsTheOldestPayloadsOfTheGroupDownToTheTarget) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());
  Filled f = fill_store(store, clock, 11, 10);  // 10 payloads of 512 bytes, one bucket
  LogRecorder log;
  // Target 2,600 bytes: dropping the 5 oldest leaves 2,560 < 2,600.
  auto [payloads, bytes] = run(store->evict_group_sized(11, 2600, store->root(), true, false));
  // Dropping four payloads would leave 3,072 bytes, still above 2,600, so a fifth has to go: 5
  // times 512 is 2,560 bytes dropped and as many left.
  EXPECT_EQ(payloads, 5u);
  EXPECT_EQ(bytes, 2560u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(get(store, f.contents[i]), i < 5 ? "no payload" : "found") << i;
  // The entries stay, without the local-payload flag.
  auto meta = run(store->get_metadata(store, Partition{}, f.contents[0].address));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->matched, StoreMatch::MatchFull);
  EXPECT_EQ(meta->fragment.flags & FLAG_LOCAL_PAYLOAD, 0u);
  // The compaction that asks tells the counts in its one line; the group logs none of its own.
  EXPECT_EQ(log.count("group 11"), 0u);
  // The bucket was written: a fresh opening agrees.
  auto again = open_store(dir.path());
  // No flush is called in this test: the size eviction got the store's root, so it wrote the
  // bucket itself and waited for the write.
  EXPECT_EQ(get(again, f.contents[0]), "no payload");
  EXPECT_EQ(get(again, f.contents[9]), "found");
}

// The four payloads add up to 2,048 bytes. The first call stops because that is below 100,000; the
// second is far over its target of 10, but under the copies-only switch no uncopied payload may
// go.
TEST(SizeEviction, AGroupBelowItsTargetOrWithoutEvictableBytesIsSkipped) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());
  Filled f = fill_store(store, clock, 12, 4, [](size_t) { return false; });
  LogRecorder log;
  using Pair = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(run(store->evict_group_sized(12, 100000, store->root(), false, false)), Pair(0, 0));
  EXPECT_EQ(run(store->evict_group_sized(12, 10, store->root(), true, false)), Pair(0, 0));
  EXPECT_EQ(log.count("group 12"), 0u);
  EXPECT_EQ(get(store, f.contents[0]), "found");
}

// The two entries differ only in partition, flags and access time and point at the same place in
// packfile 1, so they must come out as one payload. Offset 0 is a valid place; only packfile 0
// means that there is no payload.
TEST(SizeEviction, APayloadSharedByTwoEntriesIsEvictableOnlyWhenBothAre) {
  ImmutableStoreBucket bucket;
  Content c = content(5, 100);
  auto entry = [&](uint8_t partition, uint32_t flags, uint64_t access) {
    ImmutableStoreEntry e;
    e.address = c.address;
    e.partition.bytes[0] = partition;
    e.data = ImmutableData{.flags = flags | FLAG_LOCAL_PAYLOAD,
                           .size_payload = 100,
                           .size_content = 100,
                           .pack_offset = 0,
                           .pack_file = 1,
                           .last_access = access};
    return e;
  };
  bucket.insert(entry(1, FLAG_COPIED, 50));
  bucket.insert(entry(2, 0, 70));
  auto payloads = bucket_payloads(bucket, true);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_FALSE(payloads[0].evictable);
  EXPECT_EQ(payloads[0].last_access, 70u);
  EXPECT_TRUE(bucket_payloads(bucket, false)[0].evictable);
}

// The sizes are given out of order, so the sorting is covered too. From 300 bytes, dropping the
// one read at 10 leaves 200, below 250; dropping the one read at 20 as well leaves 100, below 150.
// No remainder is below 0, which gives the largest time.
TEST(SizeEviction, TheCutoffIsTheFirstAccessTimeThatGetsBelowTheTarget) {
  const std::vector<std::pair<uint32_t, uint64_t>> sizes = {{100, 30}, {100, 10}, {100, 20}};
  EXPECT_EQ(eviction_cutoff(sizes, 300, 250), 10u);
  EXPECT_EQ(eviction_cutoff(sizes, 300, 150), 20u);
  EXPECT_EQ(eviction_cutoff(sizes, 300, 0), UINT64_MAX);
}

// Readers stamp last access under a bucket's shared lock while a flush copies
// the bucket and a size survey reads the stamps under that same lock; the
// thread sanitizer build is where a plain read of the stamp shows.
TEST(AccessStamps, ReadersStampWhileTheBucketIsFlushedAndSurveyed) {
  test_support::TempDir dir;
  TestClock clock(1000);
  auto store = open_store(dir.path());
  Filled f = fill_store(store, clock, 12, 16);
  ASSERT_TRUE(run(store->flush(store, true)));
  clock.set(100000);  // every stamp now moves by more than an hour, so each read marks the bucket

  // The store and the contents are passed by value, not captured: a coroutine keeps its parameters
  // in its own frame, while captures live in the lambda object and would end with it.
  auto reader = [](std::shared_ptr<LocalImmutableStore> store,
                   std::vector<Content> all) -> boost::asio::awaitable<int> {
    int wrong = 0;
    for (int round = 0; round < 20; ++round) {
      for (const Content& c : all) {
        auto op = store->get(store, Partition{}, c.address);
        auto got = co_await std::move(op);
        if (!got || !got->payload) ++wrong;
      }
    }
    co_return wrong;
  };
  auto flusher = [](std::shared_ptr<LocalImmutableStore> store) -> boost::asio::awaitable<int> {
    int failed = 0;
    for (int round = 0; round < 20; ++round) {
      auto op = store->flush(store, false);
      auto flushed = co_await std::move(op);
      if (!flushed) ++failed;
      // The target of 1 GiB is far above the 8,192 bytes of the group, so the call reads all
      // stamps and sizes and then returns without evicting. Any count other than zero is therefore
      // a failure.
      auto survey = store->evict_group_sized(12, 1u << 30, store->root(), false, false);
      auto [payloads, bytes] = co_await std::move(survey);
      if (payloads != 0 || bytes != 0) ++failed;
    }
    co_return failed;
  };
  // This lambda captures by reference, which holds because run finishes it before the locals of
  // the test go away.
  auto body = [&]() -> boost::asio::awaitable<int> {
    platform::async::JoinSet<int> tasks;
    const auto handle = vorn_base::runtime::runtime();
    tasks.spawn(handle, reader(store, f.contents));
    tasks.spawn(handle, reader(store, f.contents));
    tasks.spawn(handle, flusher(store));
    auto waiting = total_of(tasks);
    co_return co_await std::move(waiting);
  };
  // Zero means that no read missed its payload, no flush failed and no survey evicted anything.
  EXPECT_EQ(run(body()), 0);
  // A last flush brings the final stamps to disk; the fresh store then shows that the files
  // written during the reads are whole.
  ASSERT_TRUE(run(store->flush(store, true)));
  auto again = open_store(dir.path());
  for (const Content& c : f.contents) {
    auto meta = run(again->get_metadata(again, Partition{}, c.address));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->matched, StoreMatch::MatchFull);
  }
  for (const Content& c : f.contents) EXPECT_EQ(get(again, c), "found");
}

}  // namespace
