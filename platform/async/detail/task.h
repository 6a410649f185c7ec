#pragma once
// Shared state of one spawned task (async or blocking) and of join sets.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/async/detail/locals.h"
#include "platform/async/detail/wait.h"
#include "platform/async/errors.h"

namespace platform::async::detail {

class JoinSetCore;
class RuntimeInner;

class TaskStateBase : public WaitOwner, public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  bool is_finished() const;
  bool abort_requested() const noexcept { return abort_.load(std::memory_order_acquire); }

  // Asks the task to stop: it is not started if it has not started, and the
  // operation it awaits is cancelled (on the task's strand) if it has.
  void request_abort();

  // Ends the task with an error unless it already ended.
  void finish_error(JoinError e);
  // Ends the task after its body threw.
  void fail(std::exception_ptr e);
  // Ends a task that is destroyed (or never started) without a result.
  void finish_dropped();

  // Blocks the calling thread until the task has ended.
  void wait_blocking();

  // Set by launch before the task can run; cleared when it ends.
  void attach(boost::asio::any_io_executor exec);
  boost::asio::cancellation_slot abort_slot() noexcept { return signal_.slot(); }
  // On the task's strand, once its coroutine has completed.
  void coroutine_done() noexcept { signal_.slot().clear(); }

 protected:
  template <typename Store>
  void complete(Store&& store) {
    std::unique_lock lock(mu_);
    if (finished_) return;
    store();
    after_store(lock);
  }
  virtual void store_error(JoinError e) = 0;

  mutable std::mutex mu_;
  bool taken_ = false;

 private:
  friend class JoinSetCore;

  bool enqueue(WaitNode& node) override;
  void unlink(WaitNode& node) noexcept override;
  void after_store(std::unique_lock<std::mutex>& lock);
  void emit_abort();

  std::condition_variable cv_;
  int sync_waiters_ = 0;
  bool finished_ = false;
  std::atomic<bool> abort_{false};
  boost::asio::any_io_executor exec_;
  // Touched only on the task's strand.
  boost::asio::cancellation_signal signal_;
  WaitList joiners_;
  // Join-set membership: set_ under mu_, the rest under the set's lock.
  JoinSetCore* set_ = nullptr;
  bool in_set_ = false;
  std::list<std::shared_ptr<TaskStateBase>>::iterator set_pos_;
};

template <typename T>
class TaskState final : public TaskStateBase {
 public:
  template <typename... A>
  void succeed(A&&... a) {
    complete([&] { result_.emplace(std::in_place, std::forward<A>(a)...); });
  }

  // The task's outcome; once only.
  [[nodiscard]] std::expected<T, JoinError> take() {
    std::lock_guard lock(mu_);
    if (!result_ || taken_) {
      return std::unexpected(JoinError{JoinError::Kind::Failed,
                                       taken_ ? "the task's result was already taken" : "the task has not finished"});
    }
    taken_ = true;
    std::expected<T, JoinError> out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  void store_error(JoinError e) override { result_.emplace(std::unexpect, std::move(e)); }

  std::optional<std::expected<T, JoinError>> result_;
};

// Ends the task as dropped unless it already ended; lives in the task's
// coroutine frame (as a parameter, so also when the frame never started) or in
// a blocking job.
class TaskFinisher {
 public:
  explicit TaskFinisher(std::shared_ptr<TaskStateBase> st) noexcept : st_(std::move(st)) {}
  TaskFinisher(TaskFinisher&& o) noexcept : st_(std::move(o.st_)) {}
  TaskFinisher& operator=(TaskFinisher&&) = delete;
  ~TaskFinisher() {
    if (st_) st_->finish_dropped();
  }

 private:
  std::shared_ptr<TaskStateBase> st_;
};

template <typename T>
boost::asio::awaitable<void> run_task([[maybe_unused]] TaskFinisher fin, std::shared_ptr<TaskState<T>> st,
                                      boost::asio::awaitable<T> body) {
  if (st->abort_requested()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->succeed();
    } else {
      st->succeed(co_await std::move(body));
    }
  } catch (...) {
    st->fail(std::current_exception());
  }
}

// Starts `body` as a new task of the runtime (ends it as cancelled when the
// runtime is shut down).
void launch(RuntimeInner& rt, const std::shared_ptr<TaskStateBase>& st, boost::asio::awaitable<void> body,
            LocalMapPtr locals);

// Queues `job` on the runtime's blocking pool with `locals` installed around it.
void submit_blocking(RuntimeInner& rt, LocalMapPtr locals, void (*run)(void*), void* ctx, void (*drop)(void*));

// Aborts the process when called on a worker thread of `rt` (it would deadlock).
void check_block_on(const RuntimeInner& rt);

template <typename T, typename F>
struct BlockingJob {
  TaskFinisher fin;
  std::shared_ptr<TaskState<T>> st;
  F f;

  static void run(void* p) {
    auto* job = static_cast<BlockingJob*>(p);
    if (!job->st->abort_requested()) {
      try {
        if constexpr (std::is_void_v<T>) {
          std::move(job->f)();
          job->st->succeed();
        } else {
          job->st->succeed(std::move(job->f)());
        }
      } catch (...) {
        job->st->fail(std::current_exception());
      }
    }
    delete job;
  }
  static void drop(void* p) { delete static_cast<BlockingJob*>(p); }
};

// The state behind JoinSet and DetachingJoinSet: tasks still running, tasks
// finished but not yet joined, and at most a few waiting join_next calls.
class JoinSetCore : public WaitOwner, public std::enable_shared_from_this<JoinSetCore> {
 public:
  ~JoinSetCore() override;

  // Registers a task before it is launched.
  void adopt(const std::shared_ptr<TaskStateBase>& t);
  // A finished task not joined yet, or null.
  std::shared_ptr<TaskStateBase> try_next();
  // Waits for the next finished task; null when the set holds none.
  boost::asio::awaitable<std::shared_ptr<TaskStateBase>> next();
  std::size_t size() const;
  void abort_all();
  // Lets every running task go on without the set.
  void detach_all();

 private:
  friend class TaskStateBase;
  // Called with t's lock held.
  void task_finished(TaskStateBase& t);
  bool enqueue(WaitNode& node) override;
  void unlink(WaitNode& node) noexcept override;

  mutable std::mutex mu_;
  std::list<std::shared_ptr<TaskStateBase>> running_;
  std::deque<std::shared_ptr<TaskStateBase>> ready_;
  WaitList waiters_;
};

}  // namespace platform::async::detail
