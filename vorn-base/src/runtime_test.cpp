/*
 * Checks that the command context follows work across tasks and threads, which runtime a handle
 * names, and how guarded and detached tasks end. Helpers report the context or thread name seen
 * from inside a task, and the tests run them through block_on, spawn and the wrappers. The
 * library's runtimes and the count of guarded tasks are reached through free functions and shared
 * between tests, so a guarded task left running would disturb the counts of a later one.
 */
#include "vorn-base/src/runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/time.h"
#include "vorn-base/src/test_util.h"

namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
using namespace vorn_base::runtime;
using vorn_base::testing::eventually;
using namespace std::chrono_literals;

struct Command : ContextValue {
  explicit Command(int i) : id(i) {}
  int id;
};

// Gives -1 without a context and -2 for a value of another type, so a failure tells the two apart
// from a real id.
int context_id() {
  auto ctx = try_vorn_context();
  if (!ctx) return -1;
  auto* c = dynamic_cast<const Command*>(ctx.get());
  return c ? c->id : -2;
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(VornRuntimeContext, NoneOutsideAnyScope) {
  EXPECT_EQ(try_vorn_context(), nullptr);
  auto seen = core_runtime().block_on([]() -> asio::awaitable<int> { co_return context_id(); }());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, -1);
}

// A command: runs with its context, spawns children through the wrappers,
// and they spawn grandchildren; every one reports the context it sees.
asio::awaitable<std::vector<int>> command_body() {
  std::vector<int> seen;
  seen.push_back(context_id());
  auto grandchild = []() -> asio::awaitable<int> {
    // Suspends first, so the context must survive a resume and not just the first run.
    co_await pa::sleep(1ms);
    co_return context_id();
  };
  // The capture lives in the lambda object, not in the coroutine, so `child` has to stay until h1
  // has been joined.
  auto child = [grandchild]() -> asio::awaitable<int> {
    co_await pa::sleep(1ms);
    auto task = spawned_task(grandchild());
    auto handle = runtime().spawn(std::move(task).into_awaitable());
    auto got = co_await handle.join();
    // For command 7 both levels see 7 and this is 7007; a failed grandchild join would give -3000
    // + 7 = -2993.
    co_return got.value_or(-3) * 1000 + context_id();
  };
  auto wrapped = spawned_task(child());
  EXPECT_TRUE(wrapped.scoped());
  auto h1 = runtime().spawn(std::move(wrapped).into_awaitable());
  auto h2 = runtime().spawn([]() -> asio::awaitable<int> { co_return context_id(); }());  // no wrapper
  seen.push_back((co_await h1.join()).value_or(-4));
  seen.push_back((co_await h2.join()).value_or(-4));
  auto blocking = runtime().spawn_blocking(spawned_blocking_task([] { return context_id(); }));
  seen.push_back((co_await blocking.join()).value_or(-4));
  co_return seen;
}

TEST(VornRuntimeContext, FollowsNestedSpawnsOfManyCommandsAtOnce) {
  Handle rt = core_runtime();
  std::vector<pa::JoinHandle<std::vector<int>>> commands;
  for (int id = 1; id <= 40; ++id) {
    auto ctx = std::make_shared<const Command>(id);
    commands.push_back(rt.spawn(VORN_CONTEXT.scope(ctx, command_body())));
  }
  for (int id = 1; id <= 40; ++id) {
    auto seen = rt.block_on(commands[id - 1].join());
    // The outer result is block_on's, the inner one the join's.
    ASSERT_TRUE(seen.has_value());
    ASSERT_TRUE(seen->has_value());
    // In order: the command itself, child with grandchild, the unwrapped task, the blocking task.
    // Only the unwrapped one loses the context.
    EXPECT_EQ(**seen, (std::vector<int>{id, id * 1000 + id, -1, id})) << id;
  }
}

TEST(VornRuntimeContext, WrapperOutsideACommandIsPlain) {
  auto task = spawned_task([]() -> asio::awaitable<int> { co_return context_id(); }());
  EXPECT_FALSE(task.scoped());
  // Taken before the move below, which gives the task away.
  auto finished = task.observed().finished_flag();
  auto got = core_runtime().block_on(std::move(task).into_awaitable());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, -1);
  EXPECT_TRUE(finished->load());
}

TEST(VornRuntimeHandles, WhichRuntimeAnswers) {
  EXPECT_TRUE(runtime() == core_runtime());
  auto other = pa::Runtime::create({.name = "other", .worker_threads = 1});
  ASSERT_TRUE(other.has_value());
  auto inside = other->block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    auto here = pa::Handle::try_current();
    co_return std::make_pair(runtime() == *here, core_runtime() == *here);
  }());
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(inside->first);    // the caller's runtime
  EXPECT_FALSE(inside->second);  // the library's own
  other->shutdown();
}

TEST(VornRuntimeHandles, ThreadsAreNamedByRuntime) {
  auto core = core_runtime().block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
  auto net = net_runtime().block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
  ASSERT_TRUE(core.has_value() && net.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(core->rfind("vorn-core-", 0), 0u) << *core;
  EXPECT_EQ(net->rfind("vorn-net-", 0), 0u) << *net;
  EXPECT_FALSE(core_runtime() == net_runtime());
}

// Coroutines take what they use as parameters: a lambda's captures would
// dangle once the lambda object is gone, while these tasks run on.
asio::awaitable<void> sleep_then_count(std::chrono::milliseconds d, std::atomic<int>& ended) {
  co_await pa::sleep(d);
  ended++;
}

asio::awaitable<void> count_then_fail(std::atomic<int>& ended) {
  co_await pa::sleep(10ms);
  // Counted before the throw, so the total shows that the failing task ran too.
  ended++;
  throw std::runtime_error("a failed guarded task");
}

asio::awaitable<void> wait_for_release(std::atomic<bool>& release) {
  while (!release) co_await pa::sleep(1ms);
}

// Guards its task only once the flush has taken what was guarded before it.
asio::awaitable<void> guard_later(std::atomic<bool>& release) {
  while (guarded_task_count() != 0) co_await pa::sleep(1ms);
  spawn_guarded(wait_for_release(release));
}

asio::awaitable<void> guard_then_flush(std::atomic<bool>& release) {
  auto late = runtime().spawn(guard_later(release));  // guarded while the flush below waits
  co_await runtime_flush_guarded();
  // Makes sure the late task has been guarded before the caller reads the count.
  co_await late.join();
}

asio::awaitable<void> record_context(std::atomic<int>& seen) {
  seen = context_id();
  co_return;
}

asio::awaitable<void> guard_record_and_flush(std::atomic<int>& seen) {
  spawn_guarded(record_context(seen));
  co_await runtime_flush_guarded();
}

TEST(VornGuardedTasks, FlushWaitsForWhatWasGuardedBefore) {
  std::atomic<int> ended{0};
  std::atomic<bool> release_late{false};
  spawn_guarded(sleep_then_count(30ms, ended));
  spawn_guarded(sleep_then_count(60ms, ended));
  spawn_guarded(count_then_fail(ended));
  auto flushed = core_runtime().block_on(guard_then_flush(release_late));
  ASSERT_TRUE(flushed.has_value());
  // All three have ended, the 60 ms one and the throwing one included, so a failure does not cut
  // the flush short.
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(guarded_task_count(), 1u);  // the late one, still running
  // Has to come before the second flush, which would otherwise wait for the late task without end.
  // That flush also sees the task's last use of release_late before the variable leaves scope.
  release_late = true;
  auto again = core_runtime().block_on(runtime_flush_guarded());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(guarded_task_count(), 0u);
}

TEST(VornGuardedTasks, GuardedTaskCarriesTheContext) {
  // 0 is neither the id used here nor a code of context_id, so finding it would mean that nothing
  // was recorded.
  std::atomic<int> seen{0};
  auto done =
      core_runtime().block_on(VORN_CONTEXT.scope(std::make_shared<const Command>(77), guard_record_and_flush(seen)));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(seen.load(), 77);
}

TEST(VornDetachingJoinSet, DroppedSetLetsItsTasksFinish) {
  std::atomic<int> finished{0};
  {
    DetachingJoinSet<void> set;
    for (int i = 0; i < 2; ++i) set.spawn(core_runtime(), sleep_then_count(30ms, finished));
  }
  // The set is already gone here; waiting also keeps `finished` alive while the tasks still refer
  // to it.
  EXPECT_TRUE(eventually([&] { return finished.load() == 2; }));
}

}  // namespace
