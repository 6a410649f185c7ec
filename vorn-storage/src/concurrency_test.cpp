/*
 * Checks how sizes of fragment data turn into memory permits and how a chunk's budget is chosen
 * between a memory semaphore and a write's own fallback permit. The budget tests build small
 * semaphores of their own, so the process-wide limiters lose no permits, and they read the count
 * of the granted permit to tell which of the two semaphores answered.
 */
#include "vorn-storage/src/concurrency.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "vorn-storage/src/pipeline_test_support.h"

namespace {

using namespace vorn_storage::concurrency;
using vorn_storage::testing::run;

TEST(VornStorageConcurrency, MemoryPermitCounts) {
  // Sizes round up to whole KiB between a floor of 4 and the full budget: 4096 bytes is exactly 4
  // permits, 4097 starts a fifth, and 2 GiB is cut down to the budget instead of asking for more
  // permits than exist.
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 4}, {1, 4}, {4096, 4}, {4097, 5}, {262'144, 256}, {2ull << 30, FRAGMENT_LIMITER_PERMITS},
  };
  for (auto [bytes, permits] : cases) EXPECT_EQ(memory_permit_count(bytes), permits) << bytes << " bytes";
}

TEST(VornStorageConcurrency, ChunkBudgetFallsBackToTheWritesOwnPermit) {
  auto memory = std::make_shared<Semaphore>(10);
  auto fallback = std::make_shared<Semaphore>(1);
  auto taken = run([&]() -> boost::asio::awaitable<std::vector<size_t>> {
    std::vector<size_t> counts;
    // 8 KiB fits the memory budget; the next does not and takes the fallback.
    auto one = acquire_chunk_budget_from(memory, fallback, 8192);
    Permit first = co_await std::move(one);
    auto two = acquire_chunk_budget_from(memory, fallback, 8192);
    Permit second = co_await std::move(two);
    // Counted while both permits are still held: 10 less 8 leaves 2 memory permits, too few for a
    // second 8.
    counts = {first.count(), second.count(), memory->available_permits(), fallback->available_permits()};
    co_return counts;
  }());
  EXPECT_EQ(taken, (std::vector<size_t>{8, 1, 2, 0}));
}

TEST(VornStorageConcurrency, ChunkBudgetWaitsForWhicheverComesFirst) {
  auto memory = std::make_shared<Semaphore>(4);
  auto fallback = std::make_shared<Semaphore>(1);
  auto held = run([&]() -> boost::asio::awaitable<size_t> {
    // One byte still costs the floor of 4 permits, and these 4 stay held until the coroutine ends,
    // so only the fallback can answer the wait.
    auto all_memory = co_await memory->acquire_many(4);
    auto the_fallback = co_await fallback->acquire();
    auto releaser = [](Permit p) -> boost::asio::awaitable<void> {
      auto pause = platform::async::sleep(std::chrono::milliseconds(20));
      co_await std::move(pause);
      p.release();
    }(std::move(*the_fallback));
    vorn_base::runtime::runtime().spawn(std::move(releaser));
    auto waiting = acquire_chunk_budget_from(memory, fallback, 1);
    Permit got = co_await std::move(waiting);
    co_return got.count();
  }());
  EXPECT_EQ(held, 1u);  // the fallback's single permit
}

TEST(VornStorageConcurrency, ChunkBudgetTakesFreeMemoryPastALargerWaiter) {
  auto memory = std::make_shared<Semaphore>(10);
  auto fallback = std::make_shared<Semaphore>(1);
  // A request for more than the budget holds waits at the head of the queue.
  auto waiter = [](std::shared_ptr<Semaphore> sem) -> boost::asio::awaitable<void> {
    auto waiting = sem->acquire_many(20);
    (void)co_await std::move(waiting);
  }(memory);
  vorn_base::runtime::runtime().spawn(std::move(waiter));
  // Queued: an ordinary try fails although ten permits are free.
  ASSERT_TRUE(test_support::eventually([&] { return !memory->try_acquire_many(1).has_value(); }));
  std::optional<Permit> budget = try_acquire_chunk_budget_from(*memory, *fallback, 8192);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->count(), 8u);  // memory permits, not the fallback's one
  EXPECT_EQ(fallback->available_permits(), 1u);
  EXPECT_EQ(memory->available_permits(), 2u);
  budget.reset();
  memory->close();  // ends the waiter
}

}  // namespace
