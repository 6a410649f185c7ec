// The syscall pool: plain threads on which every blocking file call of the
// library runs, so no runtime worker ever waits on the disk.
//
//   auto task = SyscallPool::global().submit([path] { return ::unlink(path.c_str()); });
//   int rc = co_await std::move(task).wait();
//
// Threads ("vorn-io-<n>") start on demand up to a cap, an idle one is always
// reused before a new one starts, and each retires after 10 seconds without
// work. One idle worker at a time watches the queue for a short while before
// it sleeps: a command's file calls come one after another, and a worker
// that is still awake takes the next one without a wake-up through the
// scheduler; the waiting task in turn looks for the result for a few
// microseconds before it suspends. Both spins offer their processor to
// other threads at their first step and every few steps after, so a
// submitter and a worker that share one processor hand over in a couple of
// context switches instead of waiting out the spin. There is no cancellation: a job runs to its end even when nobody
// waits for it any more, so a job owns copies of everything it uses. A
// failure (exception) escaping a job is re-raised in the awaiting task.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/src/runtime/budget.h"

namespace vorn_io::pool {

using vorn_base::runtime::budget::default_max_threads;
using vorn_base::runtime::budget::requested_max_threads;

class Job {
 public:
  virtual ~Job() = default;
  // Runs the job on the calling thread; a job runs at most once.
  virtual void run() noexcept = 0;
};

// Called once the outcome is stored; never under a lock.
using Waker = std::move_only_function<void()>;

template <class R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr failure;  // set when the job threw
};

template <class R>
class Completion {
 public:
  virtual ~Completion() = default;
  // The outcome when it is ready; otherwise keeps `waker` (replacing the one
  // kept before) and answers none.
  virtual std::optional<Outcome<R>> poll_result(Waker& waker) = 0;
  // Set once the outcome is stored; read without a lock by a waiter that
  // looks for a moment before it suspends.
  const std::atomic<bool>& ready() const noexcept { return ready_; }

 protected:
  void mark_ready() noexcept { ready_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> ready_{false};
};

namespace detail {
[[noreturn]] void polled_after_completion() noexcept;

// Spins for a few microseconds until `ready` is set; whether it was. Most
// file calls end within that time, and a waiter that is still running then
// goes on without being resumed through its executor, which on a busy
// machine costs far more than the call.
bool look_briefly(const std::atomic<bool>& ready) noexcept;

// A wait that must let go of its handler when its execution context shuts
// down: a job may outlive the context of the task that waits for it.
class Abandonable {
 public:
  virtual ~Abandonable() = default;
  virtual void abandon() noexcept = 0;
};

// Per execution context: the pool waits of its tasks, abandoned at shutdown
// (the way the context's own services destroy their pending handlers).
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  inline static boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context) : service(context) {}
  void add(std::weak_ptr<Abandonable> wait);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<Abandonable>> waits_;
  size_t prune_at_ = 64;
};
}  // namespace detail

// One submitted job: queued as a Job, awaited as a Completion; one allocation.
template <class R, class F>
class Task final : public Job, public Completion<R> {
 public:
  explicit Task(F f) : f_(std::move(f)) {}

  void run() noexcept override {
    std::optional<F> f;
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::Pending) return;
      f.emplace(std::move(*f_));
      f_.reset();
      phase_ = Phase::Running;
    }
    Outcome<R> outcome;
    try {
      outcome.value.emplace((*f)());
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    f.reset();  // what the job owned (paths, buffers, holders) goes before anyone is woken
    Waker waker;
    {
      std::lock_guard lock(mu_);
      waker = std::move(waker_);
      outcome_ = std::move(outcome);
      phase_ = Phase::Ready;
      this->mark_ready();
    }
    if (waker) waker();
  }

  std::optional<Outcome<R>> poll_result(Waker& waker) override {
    std::lock_guard lock(mu_);
    switch (phase_) {
      case Phase::Pending:
      case Phase::Running: {
        Waker old = std::exchange(waker_, std::move(waker));
        return std::nullopt;
      }
      case Phase::Ready: phase_ = Phase::Done; return std::move(outcome_);
      case Phase::Done: break;
    }
    detail::polled_after_completion();
  }

 private:
  enum class Phase { Pending, Running, Ready, Done };
  std::mutex mu_;
  Phase phase_ = Phase::Pending;
  std::optional<F> f_;
  Waker waker_;
  Outcome<R> outcome_;
};

// The handle of a submitted job.
template <class R>
class SyscallTask {
 public:
  explicit SyscallTask(std::shared_ptr<Completion<R>> completion) noexcept : completion_(std::move(completion)) {}

  // The job's value, once it has run; re-raises a failure that escaped it.
  // Resumes on the awaiting task's executor.
  boost::asio::awaitable<R> wait() && {
    if (detail::look_briefly(completion_->ready())) {
      Waker none;
      std::optional<Outcome<R>> early = completion_->poll_result(none);
      if (early) {
        if (early->failure) std::rethrow_exception(early->failure);
        co_return std::move(*early->value);
      }
    }
    // The initiation is a named local (see "Coroutines and GCC 12" in docs/architecture.md).
    auto initiation = [completion = std::move(completion_)](auto handler) {
      await_completion(completion, std::move(handler));
    };
    Outcome<R> outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome<R>)>(
        std::move(initiation), boost::asio::use_awaitable);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return std::move(*outcome.value);
  }

 private:
  template <class Handler>
  static void await_completion(const std::shared_ptr<Completion<R>>& completion, Handler handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    using Executor = decltype(work);

    // The awaiting task's handler, given up either to the outcome or to the
    // shutdown of its execution context, whichever comes first.
    class Waiter final : public detail::Abandonable {
     public:
      Waiter(Handler h, Executor e) : handler_(std::move(h)), executor_(std::move(e)) {}
      void deliver(Outcome<R> outcome) {
        std::optional<Handler> h;
        std::optional<Executor> e;
        take(h, e);
        if (!h) return;  // the context is gone, and the task with it
        boost::asio::post(*e, [h = std::move(*h), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
      }
      void abandon() noexcept override {
        std::optional<Handler> h;
        std::optional<Executor> e;
        take(h, e);  // both are destroyed here, outside the lock
      }

     private:
      void take(std::optional<Handler>& h, std::optional<Executor>& e) {
        std::lock_guard lock(mu_);
        if (!handler_) return;
        h.emplace(std::move(*handler_));
        e.emplace(std::move(*executor_));
        handler_.reset();
        executor_.reset();
      }

      std::mutex mu_;
      std::optional<Handler> handler_;
      std::optional<Executor> executor_;
    };

    auto& context = boost::asio::query(work, boost::asio::execution::context);
    auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(work));
    Waker waker = [completion, waiter] {
      Waker none;
      if (auto outcome = completion->poll_result(none)) waiter->deliver(std::move(*outcome));
    };
    if (auto outcome = completion->poll_result(waker)) {
      waiter->deliver(std::move(*outcome));
      return;
    }
    boost::asio::use_service<detail::WaitRegistry>(context).add(waiter);
  }

  std::shared_ptr<Completion<R>> completion_;
};

struct PoolOptions {
  size_t max_threads = 1;
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
  // How long the watching worker stays awake for the next job; zero: idle
  // workers sleep at once.
  std::chrono::nanoseconds watch = std::chrono::microseconds(50);
  // How worker threads are started (pthread_create's signature and answer).
  int (*create_thread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = ::pthread_create;
};

struct PoolState {
  std::deque<std::shared_ptr<Job>> queue;
  size_t idle_workers = 0;      // includes the watching one
  size_t watching_workers = 0;  // awake without work, looking at the queue; at most one
  size_t live_workers = 0;      // includes a worker being started
  // Sleeping workers already woken for a queued job but not yet up: they
  // still count as idle, and a second job must not count on them too.
  size_t wakeups = 0;
};

class PoolInner {
 public:
  explicit PoolInner(PoolOptions options) : max_threads(options.max_threads), options_(options) {}

  std::mutex mu;
  std::condition_variable cv;
  PoolState state;
  // Bumped by every submission, so the watching worker sees one without the mutex.
  std::atomic<uint64_t> submissions{0};
  const size_t max_threads;

  const PoolOptions& options() const noexcept { return options_; }

 private:
  PoolOptions options_;
};

class SyscallPool {
 public:
  // The process-wide pool, sized at its first use: the budgeted share when
  // the core runtime published one, else requested_max_threads().
  static SyscallPool& global();
  // A private pool (tests).
  static SyscallPool with_options(PoolOptions options);

  template <class F>
  SyscallTask<std::invoke_result_t<F&>> submit(F f) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<Task<R, F>>(std::move(f));
    enqueue(task);
    return SyscallTask<R>(std::move(task));
  }

  size_t max_threads() const noexcept { return inner_->max_threads; }
  // Snapshot of the counters (under the pool mutex).
  PoolState counters() const;

 private:
  explicit SyscallPool(std::shared_ptr<PoolInner> inner) noexcept : inner_(std::move(inner)) {}
  // Fork handlers of the global pool, so that a child made by fork can use it.
  static void hold_global_for_fork() noexcept;
  static void release_global_after_fork() noexcept;
  static void restart_global_in_child() noexcept;
  void enqueue(std::shared_ptr<Job> job);
  void run_without_worker();

  std::shared_ptr<PoolInner> inner_;
};

// Starts one worker for the pool; the system's error number when it cannot.
std::optional<int> spawn_worker_thread(const std::shared_ptr<PoolInner>& pool);

}  // namespace vorn_io::pool
