#pragma once
// Shared by the implementation files of commands.h: the runtime the work runs
// on, and blocking work awaited from a task.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/runtime.h"
#include "src/core/threads/commands.h"

namespace app_lib::core::threads::commands::detail {

// The runtime of the calling thread; elsewhere the application's.
platform::async::Handle runtime();

std::string join_error_text(const platform::async::JoinError& error);

// Runs `f` (answering std::expected<T, std::string>) on the blocking pool and
// waits for it; a job that fails itself answers the failure's text.
//
// Callers name the job first (see "Coroutines and GCC 12" in docs/architecture.md):
//   auto job = [...] { ... };
//   auto result = co_await on_blocking_pool(std::move(job));
template <class F>
Task<std::invoke_result_t<F&>> on_blocking_pool(F f) {
  using R = std::invoke_result_t<F&>;
  auto job = runtime().spawn_blocking(std::move(f));
  auto joined = co_await job.join();
  if (!joined) co_return R(std::unexpect, join_error_text(joined.error()));
  co_return std::move(*joined);
}

// Takes a thread's lock from a thread that may block (not a worker of the
// runtime); the error when the runtime could not serve the wait.
[[nodiscard]] std::expected<platform::async::MutexGuard, std::string> lock_thread_blocking(std::string_view thread_id);

}  // namespace app_lib::core::threads::commands::detail
