#pragma once
// Runtimes and tasks: a named multi-threaded runtime over one io_context, a
// blocking pool beside it, spawn with join handles that can be awaited or
// aborted, spawn_blocking, block_on, and "which runtime am I on".
//
// A task is a boost::asio::awaitable running on its own strand of the runtime
// (see detail/task_executor.h); inside it, `co_await this_coro::executor` is
// that strand, so Asio I/O objects made from it complete on the task.
//
// Lifetimes:
//   - Dropping a JoinHandle detaches the task; it runs on to its end.
//   - abort() cancels the operation the task awaits (it sees operation_aborted
//     thrown by use_awaitable, and so does every later co_await of an
//     operation) or keeps it from starting. A task that catches the
//     cancellation and goes on, or computes without awaiting, is not stopped.
//   - Runtime::shutdown (also the destructor) refuses new tasks, drops queued
//     blocking jobs and waits for running ones, stops the workers and destroys
//     every task that has not ended: their frames unwind (destructors run, on
//     the thread calling shutdown and without the tasks' locals), join handles
//     answer JoinError::Kind::Cancelled. A coroutine awaiting work
//     of another runtime must do it through that runtime's join handle, never by
//     awaiting a raw co_spawn there, or it would be resumed on a dead context.
//   - A blocking job cannot be interrupted; shutdown waits for it, so keep
//     them finite.
//   - Code that uses Asio directly on Handle::executor() should co_spawn onto
//     asio::make_strand(handle.executor()): the context has several threads,
//     and Asio's cancellation slots (which the toolkit's waits use too) need
//     the coroutine to run on a strand.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async/detail/task.h"
#include "platform/async/errors.h"
#include "platform/async/task_local.h"

namespace platform::async {

struct RuntimeOptions {
  // Used in the default thread names ("<name>-<n>") and reported by Handle::name.
  std::string name = "async";
  // Worker threads running tasks; 0: one per processor the creating thread
  // may run on (its CPU affinity, not the machine's count).
  std::size_t worker_threads = 0;
  // Cap on blocking-pool threads (at least 1).
  std::size_t max_blocking_threads = 512;
  // How long an idle blocking thread waits for work before it ends.
  std::chrono::nanoseconds blocking_keep_alive = std::chrono::seconds(10);
  // Called once for every thread the runtime starts (workers and blocking
  // threads), just before starting it, to name it; the system keeps the first
  // 15 bytes. Blocking threads start from whichever thread spawns the job, so
  // this must be safe to call concurrently.
  std::function<std::string()> thread_name;
};

// Aborts a task from anywhere; copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> st) noexcept : st_(std::move(st)) {}
  void abort() const {
    if (st_) st_->request_abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskStateBase> st_;
};

namespace detail {
template <typename T, bool Detach>
class BasicJoinSet;
}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) noexcept : st_(std::move(st)) {}

  bool valid() const noexcept { return st_ != nullptr; }

  // Waits for the task's end: its value, or why there is none. Cancelling the
  // wait (throws operation_aborted) leaves the task running.
  boost::asio::awaitable<std::expected<T, JoinError>> join() const { return join_state(st_); }

  void abort() const {
    if (st_) st_->request_abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // For block_on and other synchronous waiters.
  const std::shared_ptr<detail::TaskState<T>>& state() const noexcept { return st_; }

 private:
  static boost::asio::awaitable<std::expected<T, JoinError>> join_state(std::shared_ptr<detail::TaskState<T>> st) {
    if (!st->is_finished()) co_await detail::wait_on(st, nullptr);
    co_return st->take();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Copyable reference to a runtime; keeps its bookkeeping (not its threads)
// alive. Spawning on a runtime that was shut down yields tasks that end at
// once as cancelled.
class Handle {
 public:
  // The runtime whose worker or blocking thread is calling; none elsewhere.
  static std::optional<Handle> try_current();

  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body, Locals locals = {}) const {
    auto st = std::make_shared<detail::TaskState<T>>();
    detail::launch(*inner_, st, detail::run_task<T>(detail::TaskFinisher(st), st, std::move(body)), locals.map());
    return JoinHandle<T>(std::move(st));
  }

  // Runs `f` on the blocking pool. Aborting it before it starts keeps it from
  // running; once running it goes on to its end.
  template <typename F>
  auto spawn_blocking(F&& f, Locals locals = {}) const -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using Job = detail::BlockingJob<R, std::decay_t<F>>;
    auto st = std::make_shared<detail::TaskState<R>>();
    auto* job = new Job{detail::TaskFinisher(st), st, std::forward<F>(f)};
    detail::submit_blocking(*inner_, locals.map(), &Job::run, job, &Job::drop);
    return JoinHandle<R>(std::move(st));
  }

  // Runs `body` as a task and blocks the calling thread until it ends. Must not
  // be called on a worker thread of this runtime (that aborts the process: it
  // could deadlock); blocking threads and foreign threads are fine.
  template <typename T>
  [[nodiscard]] std::expected<T, JoinError> block_on(boost::asio::awaitable<T> body, Locals locals = {}) const {
    detail::check_block_on(*inner_);
    JoinHandle<T> h = spawn(std::move(body), std::move(locals));
    h.state()->wait_blocking();
    return h.state()->take();
  }

  // The io_context's own executor, for Asio objects that live outside tasks.
  boost::asio::any_io_executor executor() const;
  const std::string& name() const;
  bool is_shut_down() const;
  // Threads of the blocking pool alive right now.
  std::size_t blocking_threads() const;

  friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.inner_ == b.inner_; }

 private:
  friend class Runtime;
  template <typename T, bool Detach>
  friend class detail::BasicJoinSet;
  explicit Handle(std::shared_ptr<detail::RuntimeInner> inner) noexcept : inner_(std::move(inner)) {}
  std::shared_ptr<detail::RuntimeInner> inner_;
};

// Owns a runtime: its worker threads run from create() until shutdown().
class Runtime {
 public:
  // Fails only when the system refuses the threads.
  [[nodiscard]] static std::expected<Runtime, std::error_code> create(RuntimeOptions options = {});

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  Handle handle() const { return Handle(inner_); }

  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body, Locals locals = {}) const {
    return handle().spawn(std::move(body), std::move(locals));
  }
  template <typename F>
  auto spawn_blocking(F&& f, Locals locals = {}) const {
    return handle().spawn_blocking(std::forward<F>(f), std::move(locals));
  }
  template <typename T>
  [[nodiscard]] std::expected<T, JoinError> block_on(boost::asio::awaitable<T> body, Locals locals = {}) const {
    return handle().block_on(std::move(body), std::move(locals));
  }

  // Idempotent. Must not be called from a thread of this runtime (aborts the
  // process: it would join itself).
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeInner> inner) noexcept;
  std::shared_ptr<detail::RuntimeInner> inner_;
};

}  // namespace platform::async
