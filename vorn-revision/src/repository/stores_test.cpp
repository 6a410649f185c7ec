#include "vorn-revision/src/repository/stores.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"

namespace vorn_revision::repository::stores {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;

template <class T>
T block(boost::asio::awaitable<T> body) {
  return std::move(*vorn_base::runtime::core_runtime().block_on(std::move(body)));
}

TEST(StoresTest, OneStoreObjectPerCanonicalDirectory) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "repo" / ".vorn";
  auto first = block(create_immutable_store_at_path(root, StoreOptions{}, false));
  ASSERT_TRUE(first) << first.error().debug_string();
  EXPECT_TRUE(first->opening_claim.has_value());
  fs::create_directory_symlink(dir.path() / "repo", dir.path() / "link");
  const fs::path spellings[] = {dir.path() / "link" / ".vorn", dir.path() / "repo" / "." / ".vorn", root};
  for (const auto& spelling : spellings) {
    auto again = block(create_immutable_store_at_path(spelling, StoreOptions{}, false));
    ASSERT_TRUE(again) << again.error().debug_string();
    EXPECT_EQ(again->store, first->store) << spelling;
    EXPECT_FALSE(again->opening_claim.has_value()) << spelling;
  }
  auto mutable_first = block(create_mutable_store_at_path(root, first->store));
  ASSERT_TRUE(mutable_first) << mutable_first.error().debug_string();
  auto mutable_again = block(create_mutable_store_at_path(dir.path() / "link" / ".vorn", first->store));
  ASSERT_TRUE(mutable_again) << mutable_again.error().debug_string();
  EXPECT_EQ(mutable_again->store, mutable_first->store);
  EXPECT_FALSE(mutable_again->opening_claim.has_value());
}

TEST(StoresTest, ACacheKeepsNoStoreOpen) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "gone";
  {
    auto opened = block(create_immutable_store_at_path(root, StoreOptions{}, false));
    ASSERT_TRUE(opened) << opened.error().debug_string();
  }
  EXPECT_EQ(get_cached_immutable_store(canonical_store_key(root)), nullptr);
}

TEST(StoresTest, CanonicalKeyCreatesTheDirectoryAndFallsBackWhenItCannot) {
  test_support::TempDir dir;
  const fs::path made = dir.path() / "a" / "b";
  const fs::path key = canonical_store_key(made);
  EXPECT_EQ(key, fs::canonical(made));
  std::ofstream(dir.path() / "file") << "x";
  const fs::path blocked = dir.path() / "file" / "sub";
  EXPECT_EQ(canonical_store_key(blocked), blocked);
}

TEST(StoresTest, InMemoryPairNeedsBothHalves) {
  auto pair = block(create_client_memory_stores());
  ASSERT_TRUE(pair) << pair.error().debug_string();
  cache_in_memory_stores("/mem/half", pair->first, nullptr);
  EXPECT_FALSE(get_cached_in_memory_stores("/mem/half"));
  cache_in_memory_stores("/mem/whole", pair->first, pair->second);
  EXPECT_TRUE(get_cached_in_memory_stores("/mem/whole"));
}

TEST(StoresTest, GcOptionsAreOffWhenEitherFlagIsSet) {
  auto section = config::StoreConfig::default_section();
  EXPECT_EQ(incremental_gc_options(true, false, section), StoreOptions{});
  EXPECT_EQ(incremental_gc_options(false, true, std::nullopt), StoreOptions{});
  EXPECT_EQ(incremental_gc_options(false, false, std::nullopt), section.to_options());
}

TEST(StoresTest, ClaimStoresGivesBothHolds) {
  test_support::TempDir dir;
  auto immutable = block(create_immutable_store_at_path(dir.path() / "claim", StoreOptions{}, false));
  ASSERT_TRUE(immutable) << immutable.error().debug_string();
  auto mutable_store = block(create_mutable_store_at_path(dir.path() / "claim", immutable->store));
  ASSERT_TRUE(mutable_store) << mutable_store.error().debug_string();
  immutable->opening_claim.reset();
  mutable_store->opening_claim.reset();
  auto guards = block(claim_stores(immutable->store, mutable_store->store));
  ASSERT_TRUE(guards) << guards.error().debug_string();
  EXPECT_EQ(guards->size(), 2u);
}

TEST(StoresTest, KeepAliveDropsItsStoresAfterItsSleep) {
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  test_support::TempDir dir;
  const fs::path root = dir.path() / "kept";
  {
    auto immutable = block(create_immutable_store_at_path(root, StoreOptions{}, false));
    ASSERT_TRUE(immutable) << immutable.error().debug_string();
    auto mutable_store = block(create_mutable_store_at_path(root, immutable->store));
    ASSERT_TRUE(mutable_store) << mutable_store.error().debug_string();
    immutable->opening_claim.reset();
    mutable_store->opening_claim.reset();
    keep_stores_alive(immutable->store, mutable_store->store, std::chrono::seconds(10));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const fs::path key = canonical_store_key(root);
  EXPECT_NE(get_cached_mutable_store(key), nullptr);
  clock.advance(std::chrono::seconds(10));
  // The task drops its stores right after it wakes; wait for that, not for time.
  EXPECT_TRUE(pa::testing::eventually([&] { return get_cached_mutable_store(key) == nullptr; }));
  EXPECT_EQ(get_cached_immutable_store(key), nullptr);
}

}  // namespace
}  // namespace vorn_revision::repository::stores
