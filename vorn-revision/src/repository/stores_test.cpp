/*
 * Checks the store caches, the in-memory pairs, the claims, the keep-alive task and the collector
 * events, mostly on stores opened in temporary directories. Coroutines run to their end through
 * block_on_core, so the tests read as straight-line code. The caches belong to the process, so
 * each test uses a directory or key of its own. Tests that depend on time put a manual clock in
 * place before they open a store, then move it by hand.
 */
#include "vorn-revision/src/repository/stores.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/relay.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_revision::repository::stores {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;

// Blocks the test until the coroutine has ended on the core runtime. What block_on gives is
// dereferenced unchecked; a store failure is inside T, so callers still have to assert on it.
template <class T>
T block_on_core(boost::asio::awaitable<T> body) {
  return std::move(*vorn_base::runtime::core_runtime().block_on(std::move(body)));
}

TEST(StoresTest, OneStoreObjectPerCanonicalDirectory) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "repo" / ".vorn";
  auto first = block_on_core(create_immutable_store_at_path(root, StoreOptions{}, false));
  ASSERT_TRUE(first) << first.error().debug_string();
  EXPECT_TRUE(first->opening_claim.has_value());
  // The link stands for the parent directory, so the spelling differs in a middle component and
  // resolving just the last name would not be enough.
  fs::create_directory_symlink(dir.path() / "repo", dir.path() / "link");
  const fs::path spellings[] = {dir.path() / "link" / ".vorn", dir.path() / "repo" / "." / ".vorn", root};
  for (const auto& spelling : spellings) {
    auto again = block_on_core(create_immutable_store_at_path(spelling, StoreOptions{}, false));
    ASSERT_TRUE(again) << again.error().debug_string();
    EXPECT_EQ(again->store, first->store) << spelling;
    EXPECT_FALSE(again->opening_claim.has_value()) << spelling;
  }
  // The same directory holds one store of each kind: the mutable cache is separate, so the
  // immutable store already cached there is no hit.
  auto mutable_first = block_on_core(create_mutable_store_at_path(root, first->store));
  ASSERT_TRUE(mutable_first) << mutable_first.error().debug_string();
  auto mutable_again = block_on_core(create_mutable_store_at_path(dir.path() / "link" / ".vorn", first->store));
  ASSERT_TRUE(mutable_again) << mutable_again.error().debug_string();
  EXPECT_EQ(mutable_again->store, mutable_first->store);
  EXPECT_FALSE(mutable_again->opening_claim.has_value());
}

TEST(StoresTest, ACacheKeepsNoStoreOpen) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "gone";
  {
    auto opened = block_on_core(create_immutable_store_at_path(root, StoreOptions{}, false));
    ASSERT_TRUE(opened) << opened.error().debug_string();
  }
  // The inner scope held the last strong reference. The directory itself still exists, so the key
  // is the one used at opening, and null means that the weak entry has expired.
  EXPECT_EQ(get_cached_immutable_store(canonical_store_key(root)), nullptr);
}

TEST(StoresTest, CanonicalKeyCreatesTheDirectoryAndFallsBackWhenItCannot) {
  test_support::TempDir dir;
  const fs::path made = dir.path() / "a" / "b";
  const fs::path key = canonical_store_key(made);
  // Compared with the canonical form, not with made, because the temporary directory may itself be
  // reached through a symbolic link.
  EXPECT_EQ(key, fs::canonical(made));
  std::ofstream(dir.path() / "file") << "x";
  // A regular file in the middle of the path makes creating the directory fail whatever the user's
  // permissions are.
  const fs::path blocked = dir.path() / "file" / "sub";
  EXPECT_EQ(canonical_store_key(blocked), blocked);
}

TEST(StoresTest, InMemoryPairNeedsBothHalves) {
  auto pair = block_on_core(create_client_memory_stores());
  ASSERT_TRUE(pair) << pair.error().debug_string();
  // The two cases need different keys: this cache holds its pairs strongly, so a whole pair stored
  // first would answer the lookup meant for the half one.
  cache_in_memory_stores("/mem/half", pair->first, nullptr);
  EXPECT_FALSE(get_cached_in_memory_stores("/mem/half"));
  cache_in_memory_stores("/mem/whole", pair->first, pair->second);
  EXPECT_TRUE(get_cached_in_memory_stores("/mem/whole"));
}

TEST(StoresTest, GcOptionsAreOffWhenEitherFlagIsSet) {
  auto section = config::StoreConfig::default_section();
  // One flag is enough to turn the limits off, with a store section here and without one on the
  // next line.
  EXPECT_EQ(incremental_gc_options(true, false, section), StoreOptions{});
  EXPECT_EQ(incremental_gc_options(false, true, std::nullopt), StoreOptions{});
  EXPECT_EQ(incremental_gc_options(false, false, std::nullopt), section.to_options());
}

TEST(StoresTest, ClaimStoresGivesBothHolds) {
  test_support::TempDir dir;
  auto immutable = block_on_core(create_immutable_store_at_path(dir.path() / "claim", StoreOptions{}, false));
  ASSERT_TRUE(immutable) << immutable.error().debug_string();
  auto mutable_store = block_on_core(create_mutable_store_at_path(dir.path() / "claim", immutable->store));
  ASSERT_TRUE(mutable_store) << mutable_store.error().debug_string();
  // With the opening claims released, the holds counted below are those that claim_stores took
  // itself.
  immutable->opening_claim.reset();
  mutable_store->opening_claim.reset();
  auto guards = block_on_core(claim_stores(immutable->store, mutable_store->store));
  ASSERT_TRUE(guards) << guards.error().debug_string();
  EXPECT_EQ(guards->size(), 2u);
}

TEST(StoresTest, KeepAliveDropsItsStoresAfterItsSleep) {
  // The override has to be in place before keep_stores_alive starts its task, or the task would
  // sleep on real time.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  test_support::TempDir dir;
  const fs::path root = dir.path() / "kept";
  {
    auto immutable = block_on_core(create_immutable_store_at_path(root, StoreOptions{}, false));
    ASSERT_TRUE(immutable) << immutable.error().debug_string();
    auto mutable_store = block_on_core(create_mutable_store_at_path(root, immutable->store));
    ASSERT_TRUE(mutable_store) << mutable_store.error().debug_string();
    immutable->opening_claim.reset();
    mutable_store->opening_claim.reset();
    keep_stores_alive(immutable->store, mutable_store->store, std::chrono::seconds(10));
  }
  // The task must be asleep before the clock moves. Had it started its 10 s sleep after the
  // advance, its deadline would be at 20 s and the stores would stay open.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const fs::path key = canonical_store_key(root);
  // The test's own references ended with the scope above, so only the sleeping task can still keep
  // this store in the cache.
  EXPECT_NE(get_cached_mutable_store(key), nullptr);
  clock.advance(std::chrono::seconds(10));
  // The task drops its stores right after it wakes; wait for that, not for time.
  EXPECT_TRUE(pa::testing::eventually([&] { return get_cached_mutable_store(key) == nullptr; }));
  EXPECT_EQ(get_cached_immutable_store(key), nullptr);
}

TEST(StoresTest, GcEventsReachTheCommandThatAskedForTheSink) {
  EXPECT_EQ(gc_event_sink(), nullptr);
  // Guards seen, since the dispatcher may call back on a thread other than the test's.
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint64_t>> seen;
  auto dispatcher = relay::EventDispatcher::make([&](const event::VornEvent& e) {
    std::lock_guard lock(mu);
    if (auto* p = e.get_if<223>()) seen.emplace_back(223, p->f0);
    if (auto* p = e.get_if<224>()) seen.emplace_back(224, p->f0);
    if (auto* p = e.get_if<225>()) seen.emplace_back(225, p->f0);
    if (auto* p = e.get_if<226>()) seen.emplace_back(226, p->f0);
    if (auto* p = e.get_if<227>()) seen.emplace_back(227, p->f0);
    if (auto* p = e.get_if<228>()) seen.emplace_back(228, p->f0);
  });
  testing::run_command(
      []() -> boost::asio::awaitable<bool> {
        auto sink = gc_event_sink();
        EXPECT_NE(sink, nullptr);
        if (!sink) co_return false;
        // Each call has its own number, so a swapped event, a lost one or a wrong order all show
        // in the comparison.
        sink->eviction_begin(1);
        sink->eviction_progress(2);
        sink->eviction_end(3);
        sink->compaction_begin(4);
        sink->compaction_progress(5);
        sink->compaction_end(6);
        // Waits until the queued events have been handed to the callback; without it the command
        // could end before seen holds all six.
        auto draining = runtime::execution_context()->dispatcher.drain();
        co_await std::move(draining);
        co_return true;
      }(),
      false, std::move(dispatcher));
  std::lock_guard lock(mu);
  const std::vector<std::pair<uint32_t, uint64_t>> expected = {{223, 1}, {224, 2}, {225, 3},
                                                               {226, 4}, {227, 5}, {228, 6}};
  EXPECT_EQ(seen, expected);
}

// Opening a store starts its evictor and compactor when the options set both
// limits; they end once the store is gone.
TEST(StoresTest, OpeningAStoreStartsItsMaintenance) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  test_support::TempDir dir;
  StoreOptions options{.max_capacity = 5,
                       .max_size = 1,
                       .eviction_delay = std::chrono::seconds(30),
                       .compaction_delay = std::chrono::seconds(50)};
  {
    auto immutable = block_on_core(create_immutable_store_at_path(dir.path() / "maintained", options, false));
    ASSERT_TRUE(immutable) << immutable.error().debug_string();
    // One sleeper is the evictor and the other the compactor; both must have set their deadlines
    // before the clock moves.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    // The nearer of the two deadlines, 30 s for eviction against 50 s for compaction, shows that
    // the delays come from the options.
    EXPECT_EQ(*clock.next_deadline() - clock.now(), std::chrono::seconds(30));
  }
  // 50 s passes both deadlines. The loops wake, find the store gone and end, so no sleeper comes
  // back.
  clock.advance(std::chrono::seconds(50));
  EXPECT_TRUE(pa::testing::eventually([&] { return clock.sleepers() == 0; }));
}

}  // namespace
}  // namespace vorn_revision::repository::stores
