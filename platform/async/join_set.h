#pragma once
// Sets of tasks whose results are taken in the order the tasks finish.
//
// JoinSet<T> aborts the tasks still in it when it is destroyed (the way a
// dropped future stops the work it started); DetachingJoinSet<T> lets them
// run on to their end instead. Either kind can also abort_all() or
// detach_all() explicitly. A set belongs to one task at a time: spawn and
// join from one place, hand the whole set over to move it.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"

namespace platform::async {

namespace detail {

template <typename T, bool Detach>
class BasicJoinSet {
 public:
  using Result = std::expected<T, JoinError>;

  BasicJoinSet() : core_(std::make_shared<JoinSetCore>()) {}
  BasicJoinSet(BasicJoinSet&& o) noexcept : core_(std::exchange(o.core_, std::make_shared<JoinSetCore>())) {}
  BasicJoinSet& operator=(BasicJoinSet&& o) noexcept {
    if (this != &o) {
      end();
      core_ = std::exchange(o.core_, std::make_shared<JoinSetCore>());
    }
    return *this;
  }
  ~BasicJoinSet() { end(); }

  AbortHandle spawn(const Handle& h, boost::asio::awaitable<T> body, Locals locals = {}) {
    auto st = std::make_shared<TaskState<T>>();
    core_->adopt(st);
    launch(*h.inner_, st, run_task<T>(TaskFinisher(st), st, std::move(body)), locals.map());
    return AbortHandle(std::move(st));
  }

  template <typename F>
  AbortHandle spawn_blocking(const Handle& h, F&& f, Locals locals = {}) {
    static_assert(std::is_same_v<std::invoke_result_t<std::decay_t<F>&>, T>, "the function must return T");
    using Job = BlockingJob<T, std::decay_t<F>>;
    auto st = std::make_shared<TaskState<T>>();
    core_->adopt(st);
    auto* job = new Job{TaskFinisher(st), st, std::forward<F>(f)};
    submit_blocking(*h.inner_, locals.map(), &Job::run, job, &Job::drop);
    return AbortHandle(std::move(st));
  }

  // The next finished task's outcome; none when the set holds no task.
  boost::asio::awaitable<std::optional<Result>> join_next() { return join_next_of(core_); }

  // A finished task's outcome if one is ready; never waits.
  std::optional<Result> try_join_next() {
    auto st = core_->try_next();
    if (!st) return std::nullopt;
    return static_cast<TaskState<T>&>(*st).take();
  }

  std::size_t size() const { return core_->size(); }
  bool empty() const { return size() == 0; }

  void abort_all() { core_->abort_all(); }
  // Lets the running tasks go on without the set; finished ones stay joinable.
  void detach_all() { core_->detach_all(); }

  // Aborts every task and waits until all have ended (outcomes discarded).
  boost::asio::awaitable<void> shutdown() { return shutdown_of(core_); }

 private:
  static boost::asio::awaitable<void> shutdown_of(std::shared_ptr<JoinSetCore> core) {
    core->abort_all();
    // Awaited into a named result in the body (see "Coroutines and GCC 12" in docs/architecture.md).
    for (;;) {
      auto r = co_await join_next_of(core);
      if (!r) break;
    }
  }

  static boost::asio::awaitable<std::optional<Result>> join_next_of(std::shared_ptr<JoinSetCore> core) {
    auto st = co_await core->next();
    if (!st) co_return std::nullopt;
    co_return static_cast<TaskState<T>&>(*st).take();
  }

  void end() {
    if (!Detach) core_->abort_all();
    core_->detach_all();
  }

  std::shared_ptr<JoinSetCore> core_;
};

}  // namespace detail

template <typename T>
using JoinSet = detail::BasicJoinSet<T, false>;
template <typename T>
using DetachingJoinSet = detail::BasicJoinSet<T, true>;

}  // namespace platform::async
