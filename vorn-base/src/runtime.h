// The library's runtimes and the wrappers through which library code spawns
// work, so that the execution context of the command being run follows every
// task it starts.
//
//   auto task = spawned_task(flush_group(group));      // carries the caller's context
//   runtime().spawn(std::move(task).into_awaitable());
//   spawn_guarded(settle_pack_file(file));             // fire-and-forget, flushable
//   co_await runtime_flush_guarded();                  // waits for what was guarded so far
//
// Two runtimes, sized from one thread budget (see runtime/budget.h): the core
// runtime ("vorn-core-<n>" threads) for general work and the network runtime
// ("vorn-net-<n>") for connections and sessions. Both are built at first use
// and live until the process ends.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/join_set.h"
#include "platform/async/runtime.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/runtime/context.h"

namespace vorn_base::runtime {

using platform::async::Handle;
using platform::async::Runtime;

// A built runtime and a copy of its handle, kept for the life of the process.
class SharedRuntime {
 public:
  explicit SharedRuntime(Runtime runtime) : handle_(runtime.handle()), runtime_(std::move(runtime)) {}
  const Handle& handle() const noexcept { return handle_; }

 private:
  Handle handle_;
  Runtime runtime_;
};

// The runtime the caller runs on, when it runs on one; else the core runtime.
Handle runtime();
// The library's own general runtime, built at first use.
Handle core_runtime();
// The runtime for network work, built at first use.
Handle net_runtime();

// --- task wrappers -----------------------------------------------------------------

// An awaitable and whether it has completed (produced its value).
template <class T>
class ObservedTask {
 public:
  explicit ObservedTask(boost::asio::awaitable<T> inner)
      : inner_(std::move(inner)), finished_(std::make_shared<std::atomic<bool>>(false)) {}

  // Shared with every copy of the flag taken before the task is run.
  std::shared_ptr<const std::atomic<bool>> finished_flag() const { return finished_; }
  bool finished() const noexcept { return finished_->load(std::memory_order_acquire); }

  boost::asio::awaitable<T> into_awaitable() && { return observe(std::move(inner_), finished_); }

 private:
  static boost::asio::awaitable<T> observe(boost::asio::awaitable<T> inner, std::shared_ptr<std::atomic<bool>> done) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      done->store(true, std::memory_order_release);
    } else {
      T value = co_await std::move(inner);
      done->store(true, std::memory_order_release);
      co_return value;
    }
  }

  boost::asio::awaitable<T> inner_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// An observed task, run inside a VORN_CONTEXT scope when a context was
// captured for it: wherever it is spawned, every poll of it (and of what it
// spawns through these wrappers) sees that context.
template <class T>
class ContextTask {
 public:
  ContextTask(ObservedTask<T> task, SharedContext context) : task_(std::move(task)), context_(std::move(context)) {}

  bool scoped() const noexcept { return context_ != nullptr; }
  const ObservedTask<T>& observed() const noexcept { return task_; }

  boost::asio::awaitable<T> into_awaitable() && {
    if (!context_) return std::move(task_).into_awaitable();
    return VORN_CONTEXT.scope(std::shared_ptr<const ContextValue>(std::move(context_)),
                              std::move(task_).into_awaitable());
  }

 private:
  ObservedTask<T> task_;
  SharedContext context_;
};

// Wraps the awaitable so that it carries the context of the calling task (if
// any); the caller then spawns it where it likes.
template <class T>
ContextTask<T> spawned_task(boost::asio::awaitable<T> body) {
  return ContextTask<T>(ObservedTask<T>(std::move(body)), try_vorn_context());
}

// A function for the blocking pool that runs with the calling task's
// context installed (directly when there is none).
template <class F>
auto spawned_blocking_task(F f) {
  return [context = try_vorn_context(), f = std::move(f)]() mutable -> decltype(f()) {
    if (!context) return f();
    return VORN_CONTEXT.sync_scope(context, [&]() -> decltype(f()) { return f(); });
  };
}

// A set of tasks whose results come in completion order; tasks still in it
// when it is dropped run on to their end.
template <class T>
using DetachingJoinSet = platform::async::DetachingJoinSet<T>;

// --- guarded background tasks ---------------------------------------------------------

// Spawns fire-and-forget work (settling pack files, refreshing tokens, the
// clean-up after a command) on runtime() with the caller's context, keeping
// it in RUNTIME_GUARD so a flush can wait for it.
void spawn_guarded(boost::asio::awaitable<void> body);
// Waits for every task guarded so far (outcomes ignored); tasks guarded
// meanwhile are not waited for.
boost::asio::awaitable<void> runtime_flush_guarded();
// Tasks in RUNTIME_GUARD right now (finished ones not yet reaped included).
size_t guarded_task_count();

}  // namespace vorn_base::runtime
