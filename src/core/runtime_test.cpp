#include "src/core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/async/time.h"
#include "src/core/runtime_test_hooks.h"
#include "tests/support/eventually.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;

struct Marks {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

// Marks the end when the task's frame is gone, however the task ended.
struct EndMark {
  std::shared_ptr<Marks> marks;
  ~EndMark() { marks->ended = true; }
};

boost::asio::awaitable<void> sleep_a_day(std::shared_ptr<Marks> marks) {
  EndMark mark{marks};
  marks->started = true;
  auto sleeping = platform::async::sleep(24h);
  co_await std::move(sleeping);
}

boost::asio::awaitable<void> end_at_once(std::shared_ptr<Marks> marks) {
  EndMark mark{marks};
  marks->started = true;
  co_return;
}

// A task for the life of the process may sleep far beyond any case; a case's
// end may not leave it behind, asleep, for the next case's clock, whether it
// was started here or started elsewhere and kept. One that ended by itself is
// no longer waited for.
TEST(ProcessTasks, EveryTaskIsOverOnceTheyAreEnded) {
  auto quick = std::make_shared<Marks>();
  spawn_for_process(end_at_once(quick));
  ASSERT_TRUE(test_support::eventually([&] { return quick->ended.load(); }));
  auto sleeper = std::make_shared<Marks>();
  spawn_for_process(sleep_a_day(sleeper));
  auto kept = std::make_shared<Marks>();
  auto other =
      platform::async::Runtime::create(platform::async::RuntimeOptions{.name = "kept-test", .worker_threads = 1});
  ASSERT_TRUE(other.has_value());
  keep_for_process(other->handle().spawn(sleep_a_day(kept)));
  ASSERT_TRUE(test_support::eventually([&] { return sleeper->started.load() && kept->started.load(); }));
  test_hooks::end_process_tasks();
  EXPECT_TRUE(sleeper->ended.load());
  EXPECT_TRUE(kept->ended.load());
}

}  // namespace
}  // namespace app_lib
