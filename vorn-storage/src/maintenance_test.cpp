// Background maintenance: the evictor and compactor loops driven by the
// manual clock, one-off passes reporting to a sink, the load counters'
// one-shot triggers and the process-wide sink provider.
#include "vorn-storage/src/maintenance.h"
#include "vorn-storage/src/maintenance_test_support.h"

#include <gtest/gtest.h>

#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "vorn-storage/src/gc_event.h"
#include "vorn-storage/src/local/immutable_store/store_test_support.h"

namespace {

using namespace vorn_storage::local::immutable_store;
using namespace vorn_storage::local::immutable_store::testing;
using namespace vorn_storage::maintenance;
using platform::async::testing::eventually;

using vorn_storage::maintenance::testing::RecordingSink;

// Fills an in-memory store with 20 entries of group 6, written at clock times 1000 to 1019, so
// that they differ in age when a pass picks what to evict.
std::shared_ptr<LocalImmutableStore> memory_store_with_twenty(TestClock& clock) {
  ImmutableStoreOptions o = quiet_options();
  o.flush_delay_secs = 0;  // nothing else sleeps on the clock
  o.evict_copies_only = false;
  auto store = open_store(std::nullopt, o);
  uint32_t seed = 1;
  for (int i = 0; i < 20; ++i) {
    clock.set(1000 + i);
    EXPECT_TRUE(put(store, content_in_group(6, seed, 256)));
  }
  return store;
}

// The 20 entries come down to 10 in one progress report, so begin, a progress of 10 and a total of
// 10 are compared exactly. Events of the compaction that follows are left open.
TEST(Maintenance, APassEvictsThenCompactsAndReportsToTheSink) {
  TestClock clock(1000);
  auto store = memory_store_with_twenty(clock);
  auto sink = std::make_shared<RecordingSink>();
  LogRecorder log;
  run(gc(store, 3658, 1, false, sink));  // 3,658 fragments: 10 per bucket at level 1
  using E = std::vector<std::pair<std::string, uint64_t>>;
  const E events = sink->events();
  // Stops here with fewer than three events, since cutting the prefix below would run past the end
  // of the vector.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ((E(events.begin(), events.begin() + 3)),
            (E{{"eviction_begin", 3658}, {"eviction_progress", 10}, {"eviction_end", 10}}));
  EXPECT_EQ(log.count("Store evictor done"), 1u);
  EXPECT_EQ(log.count("Store compactor done"), 1u);
  EXPECT_EQ(run(store->fragment_count(store)), 10u);
}

TEST(Maintenance, TheLoopsSleepOnTheClockAndEndWithTheStore) {
  platform::async::ManualClock manual;
  platform::async::ClockOverride over(manual);
  TestClock clock(1000);
  auto store = memory_store_with_twenty(clock);
  LogRecorder log;
  // 500,000 lies under `MIN_EVICTION_CAPACITY`, so the evictor logs 1,048,576 as its limit.
  // Without given delays the evictor sleeps 10 seconds and the compactor a day, so one advance of
  // 86,400 seconds wakes both.
  spawn_gc(store, GcOptions{.max_capacity = 500000, .max_size = 1});
  // Both loops must be asleep before the clock moves; a loop that began its sleep later would
  // count its delay from the new time.
  EXPECT_TRUE(eventually([&] { return manual.sleepers() == 2; }));
  EXPECT_EQ(log.count("Store evictor enforcing max capacity of 1048576"), 1u);
  EXPECT_EQ(log.count("Store compactor enforcing max size of 1"), 1u);
  // The compactor sleeps a day between compactions.
  manual.advance(std::chrono::seconds(86400));
  EXPECT_TRUE(eventually([&] { return log.count("Store compactor finished") == 1; }));
  // Waits until both loops sleep again, holding just weak references, so that the reset drops the
  // last strong one.
  EXPECT_TRUE(eventually([&] { return manual.sleepers() == 2; }));
  store.reset();
  manual.advance(std::chrono::seconds(86400));
  EXPECT_TRUE(eventually([&] { return log.count("Store evictor exiting") == 1; }));
  EXPECT_TRUE(eventually([&] { return log.count("Store compactor exiting") == 1; }));
}

TEST(Maintenance, NoLoopWithoutALimit) {
  platform::async::ManualClock manual;
  platform::async::ClockOverride over(manual);
  auto store = open_store(std::nullopt);
  LogRecorder log;
  // A limit of 0 counts the same as an absent one, so neither call adds a sleeper.
  spawn_gc(store, GcOptions{.max_capacity = 0});
  spawn_gc(store, GcOptions{});
  EXPECT_EQ(manual.sleepers(), 0u);
  EXPECT_EQ(log.count("enforcing"), 0u);
}

TEST(Maintenance, EachLoadTriggerFiresOnce) {
  TestClock clock(1000);
  auto store = memory_store_with_twenty(clock);
  auto counters = store->gc_counters();
  ASSERT_TRUE(counters);
  LogRecorder log;
  counters->add_loaded_size(500);  // threshold 0: not even counted
  EXPECT_EQ(counters->loaded_size.load(), 0u);
  counters->size_threshold.store(100);
  // 60 stays under the threshold of 100, and 60 + 50 = 110 crosses it, so the second report starts
  // the compaction pass.
  counters->add_loaded_size(60);
  counters->add_loaded_size(50);
  EXPECT_TRUE(eventually([&] { return log.count("Store compactor done") == 1; }));
  // The trigger has already fired, so this load starts no second pass; the count of one at the end
  // checks that.
  counters->add_loaded_size(500);
  EXPECT_TRUE(counters->size_fired.load());
  counters->fragment_threshold.store(3658);
  // 4,000 passes the threshold of 3,658 in one report, and the pass leaves 10 of the 20 entries.
  counters->add_loaded_fragments(4000);
  EXPECT_TRUE(eventually([&] { return log.count("Store evictor done") == 1; }));
  counters->add_loaded_fragments(4000);
  EXPECT_EQ(run(store->fragment_count(store)), 10u) << "the fragment trigger evicted to its threshold";
  EXPECT_EQ(log.count("Store compactor done"), 1u);
  EXPECT_EQ(log.count("Store evictor done"), 1u);
}

TEST(Maintenance, TheFirstSinkProviderStays) {
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  vorn_storage::gc_event::set_gc_event_sink_provider([first] { return first; });
  // The provider is the process's: a later run of this case in the program
  // (as --gtest_repeat runs it) finds the first run's.
  static int runs = 0;
  const auto installed = vorn_storage::gc_event::gc_event_sink();
  if (++runs == 1) {
    EXPECT_EQ(installed, first);
  }
  ASSERT_NE(installed, nullptr);
  vorn_storage::gc_event::set_gc_event_sink_provider([second] { return second; });
  // The second provider is ignored, so the sink is still the one read before it was offered.
  EXPECT_EQ(vorn_storage::gc_event::gc_event_sink(), installed);
}

}  // namespace
