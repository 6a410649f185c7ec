#pragma once
// Task-local values: a slot whose value follows a task across every suspension
// and every worker thread it resumes on, and that child tasks inherit when the
// spawner asks for it.
//
// Design. The values live with the task's executor, not with the coroutine.
// Each task runs on its own executor (a strand of the runtime plus an immutable
// map of local values), and Asio resumes a coroutine only by running its
// handler on that executor: completions of timers, sockets, channels, locks and
// joins all pass through it. Around every function it runs, the executor points
// a thread-local pointer at the task's map and restores the previous pointer
// afterwards. So reading a local is a pointer load plus a scan of a handful of
// entries, a task sees its value wherever it resumes, and two tasks taking
// turns on one worker never see each other's values.
//
// The alternative, a coroutine wrapper that re-installs the value whenever it
// resumes, does not fit asio::awaitable: a suspended inner frame is resumed
// directly by its completion handler, the outer wrapper is never told, so the
// value would be missing or stale after the first nested co_await. The
// executor is the one place every resumption goes through.
//
// Consequences, all tested in task_local_test.cpp:
//   - spawn(body) starts a task with no locals; spawn(body, Locals::current())
//     gives it the spawner's map (a snapshot: later scopes of the spawner do not
//     reach it).
//   - slot.scope(value, body) runs body with the slot set, as a child coroutine
//     on the same strand with its own executor; it costs one coroutine launch.
//   - spawn_blocking(fn, locals) installs the map around fn on the pool thread;
//     slot.sync_scope(value, fn) does the same for synchronous code anywhere.
//   - A coroutine started with plain asio::co_spawn on a task's executor shares
//     that task's locals; one started on any other executor has none.
//   - Values are shared (std::shared_ptr): a task may outlive its spawner and
//     still hold the value; get() hands out a new reference.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/detail/locals.h"

namespace platform::async {

template <typename T>
class TaskLocal;

// A snapshot of all task-local values, cheap to copy.
class Locals {
 public:
  Locals() = default;

  // The values visible to the code running on this thread right now.
  static Locals current() noexcept { return Locals(detail::tls_locals); }

  bool empty() const noexcept { return !map_; }

  // A copy with `slot` set to `value` (removed when value is null).
  template <typename T>
  Locals with(const TaskLocal<T>& slot, std::shared_ptr<T> value) const {
    return Locals(
        detail::with_entry(map_.get(), &slot, std::const_pointer_cast<std::remove_const_t<T>>(std::move(value))));
  }

  const detail::LocalMapPtr& map() const noexcept { return map_; }

 private:
  explicit Locals(const detail::LocalMap* m) noexcept : map_(m) {}
  explicit Locals(detail::LocalMapPtr m) noexcept : map_(std::move(m)) {}
  detail::LocalMapPtr map_;
};

namespace detail {
// Runs `body` as a child coroutine of the caller, on the caller's strand, with
// `locals` installed instead of the caller's.
boost::asio::awaitable<void> run_with_locals(LocalMapPtr locals, boost::asio::awaitable<void> body);

template <typename R>
boost::asio::awaitable<void> store_into(std::optional<R>& out, boost::asio::awaitable<R> body) {
  out.emplace(co_await std::move(body));
}
}  // namespace detail

// Runs `body` with exactly `locals` visible (whatever the caller had).
template <typename R>
boost::asio::awaitable<R> with_locals(Locals locals, boost::asio::awaitable<R> body) {
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_with_locals(locals.map(), std::move(body));
  } else {
    std::optional<R> out;
    co_await detail::run_with_locals(locals.map(), detail::store_into(out, std::move(body)));
    co_return std::move(*out);
  }
}

// One slot. Declare it once, with static storage duration (its address is its
// identity), e.g. `inline const TaskLocal<ExecutionContext> CURRENT_CONTEXT;`.
template <typename T>
class TaskLocal {
 public:
  constexpr TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value seen by the running task (or blocking job, or sync scope); null
  // outside any scope that sets it.
  std::shared_ptr<T> get() const noexcept {
    const detail::LocalMap* map = detail::tls_locals;
    if (map == nullptr) return nullptr;
    const std::shared_ptr<void>* v = map->find(this);
    return v ? std::static_pointer_cast<T>(*v) : nullptr;
  }

  // Runs `body` with this slot set to `value`; other slots keep their values.
  template <typename R>
  boost::asio::awaitable<R> scope(std::shared_ptr<T> value, boost::asio::awaitable<R> body) const {
    return with_locals(Locals::current().with(*this, std::move(value)), std::move(body));
  }

  // Runs synchronous `f` on this thread with this slot set to `value`.
  template <typename F>
  decltype(auto) sync_scope(std::shared_ptr<T> value, F&& f) const {
    Locals next = Locals::current().with(*this, std::move(value));
    detail::LocalsInstall install(next.map().get());
    return std::forward<F>(f)();
  }
};

}  // namespace platform::async
