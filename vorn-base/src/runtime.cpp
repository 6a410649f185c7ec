/*
 * Builds the core and network runtimes from the thread budget and keeps track of guarded
 * background tasks. Each runtime sits in a function-local static, so concurrent first callers
 * build it once, and a failed creation ends the process. `spawn_guarded` puts tasks into one join
 * set under a mutex; `runtime_flush_guarded` takes the whole set out and waits for it without the
 * lock.
 */
#include "vorn-base/src/runtime.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/allocator.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime/budget.h"

namespace vorn_base::runtime {

namespace {

constexpr std::string_view kRuntimeLogTarget = "vorn_base::runtime";
constexpr auto kKeepAlive = std::chrono::seconds(10);

std::atomic<size_t> CORE_THREAD_ID{0};
std::atomic<size_t> NET_THREAD_ID{0};

// The library cannot run without its runtimes.
[[noreturn]] void runtime_failed(std::string_view what, const std::error_code& ec) {
  allocator::fatal(fmt::format("{}: {}", what, ec.message()));
}

SharedRuntime build_core() {
  for (const char* obsolete : {"VORN_WORKER_THREADS", "VORN_BLOCKING_THREADS", "VORN_COMPUTE_THREADS"}) {
    if (std::getenv(obsolete) != nullptr) {
      VORN_LOG(log::Level::Warn, kRuntimeLogTarget, "{} is no longer used, size the runtime with VORN_MAX_THREADS",
               obsolete);
    }
  }
  const budget::Shares shares = budget::thread_budget();
  // Published before the runtime exists, so code running on it already finds the pool size. The
  // minimum is 1 because the budget module reads 0 as not published.
  budget::publish_pool_budget(std::max<size_t>(shares[budget::IoPool], 1));
  platform::async::RuntimeOptions options;
  options.name = "vorn-core";
  options.worker_threads = shares[budget::CoreWorkers];
  // A share of 3 gives 2 threads here. The network runtime has one blocking thread, so the two
  // together match the share. Raising the share to at least 2 first keeps the subtraction from
  // giving 0 or wrapping.
  options.max_blocking_threads = std::max<size_t>(shares[budget::CoreBlocking], 2) - 1;
  options.blocking_keep_alive = kKeepAlive;
  options.thread_name = [] { return "vorn-core-" + std::to_string(CORE_THREAD_ID.fetch_add(1)); };
  auto rt = Runtime::create(std::move(options));
  if (!rt) runtime_failed("Failed to create runtime", rt.error());
  return SharedRuntime(std::move(*rt));
}

SharedRuntime build_net() {
  // Computed anew from the environment, so both runtimes work from the same split only while its
  // variables stay unchanged.
  const budget::Shares shares = budget::thread_budget();
  platform::async::RuntimeOptions options;
  options.name = "vorn-net";
  options.worker_threads = shares[budget::NetWorkers];
  options.max_blocking_threads = 1;
  options.blocking_keep_alive = kKeepAlive;
  options.thread_name = [] { return "vorn-net-" + std::to_string(NET_THREAD_ID.fetch_add(1)); };
  auto rt = Runtime::create(std::move(options));
  if (!rt) runtime_failed("Failed to create net runtime", rt.error());
  return SharedRuntime(std::move(*rt));
}

// Built once, never shut down: the slots are leaked on purpose so that no
// runtime is torn down by static destruction while tasks may still run.
const SharedRuntime& core_slot() {
  static const SharedRuntime* slot = platform::lifetime::keep_until_exit<SharedRuntime>(build_core());
  return *slot;
}
const SharedRuntime& net_slot() {
  static const SharedRuntime* slot = platform::lifetime::keep_until_exit<SharedRuntime>(build_net());
  return *slot;
}

// `mu` protects `tasks` and is held only for bookkeeping, never across a wait.
struct Guard {
  std::mutex mu;
  platform::async::JoinSet<void> tasks;
};
// Null until the first guarded spawn, so flushing or counting before that returns at once and
// creates nothing. The release store pairs with the acquire loads of the readers.
std::atomic<Guard*> RUNTIME_GUARD{nullptr};

Guard& guard() {
  static Guard* g = [] {
    auto* made = platform::lifetime::keep_until_exit<Guard>();  // lives until the process ends
    RUNTIME_GUARD.store(made, std::memory_order_release);
    return made;
  }();
  return *g;
}

// Takes the set by value, so the coroutine frame owns it for as long as the wait lasts.
boost::asio::awaitable<void> drain(platform::async::JoinSet<void> tasks) {
  for (;;) {
    std::optional<std::expected<void, platform::async::JoinError>> next = co_await tasks.join_next();
    if (!next) break;  // outcomes, failures included, are not ours to judge
  }
}

}  // namespace

Handle runtime() {
  if (auto current = Handle::try_current()) return *current;
  return core_slot().handle();
}

Handle core_runtime() { return core_slot().handle(); }

Handle net_runtime() { return net_slot().handle(); }

void spawn_guarded(boost::asio::awaitable<void> body) {
  // Wrapped on the calling thread, where the caller's context can still be read.
  ContextTask<void> task = spawned_task(std::move(body));
  Handle on = runtime();
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  // Drops the tasks that have finished, or the set would grow with each spawn until the next
  // flush.
  while (g.tasks.try_join_next()) {
  }
  g.tasks.spawn(on, std::move(task).into_awaitable());
}

boost::asio::awaitable<void> runtime_flush_guarded() {
  Guard* g = RUNTIME_GUARD.load(std::memory_order_acquire);
  if (g == nullptr) co_return;
  platform::async::JoinSet<void> taken;
  {
    std::lock_guard lock(g->mu);
    // Swapping in an empty set lets new tasks be guarded during the wait. Holding the mutex across
    // `co_await` would block them, and the coroutine might resume on a thread that does not own
    // the lock.
    taken = std::exchange(g->tasks, platform::async::JoinSet<void>());
  }
  co_await drain(std::move(taken));
}

size_t guarded_task_count() {
  Guard* g = RUNTIME_GUARD.load(std::memory_order_acquire);
  if (g == nullptr) return 0;
  std::lock_guard lock(g->mu);
  return g->tasks.size();
}

}  // namespace vorn_base::runtime
