/*
 * Runs a coroutine body under an executor that carries a map of task-local values. with_entry
 * derives a changed map without touching the old one; run_with_locals takes the current executor,
 * has child_executor build a TaskExecutor around the map, and spawns the body on it. A strand
 * found in the parent is reused, so the body stays serialised with the parent's work.
 */
#include "platform/async/task_local.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/detail/task_executor.h"
#include "platform/async/detail/wait.h"
#include "platform/facts/diagnostics.h"

namespace asio = boost::asio;

namespace platform::async::detail {

// A non-owning pointer: whoever sets it must keep the map alive meanwhile. Null means no locals.
constinit thread_local const LocalMap* tls_locals = nullptr;

// Keys compare by address. From {A, B}, setting B gives {A, new B}, and a null value gives {A};
// removing the last entry gives null, not an empty map.
LocalMapPtr with_entry(const LocalMap* base, const void* key, std::shared_ptr<void> value) {
  auto map = boost::intrusive_ptr<LocalMap>(new LocalMap);
  if (base != nullptr) {
    map->entries.reserve(base->entries.size() + 1);
    for (const auto& e : base->entries) {
      if (e.key != key) map->entries.push_back(e);
    }
  }
  if (value) map->entries.push_back(LocalEntry{key, std::move(value)});
  if (map->entries.empty()) return nullptr;
  return map;
}

namespace {

template <typename Ex>
asio::io_context* try_io(const asio::any_io_executor& ex) {
  const Ex* e = ex.target<Ex>();
  return e ? &asio::query(*e, asio::execution::context) : nullptr;
}

// The io_context behind an executor made from one (in any of the property
// variants Asio hands around), else null.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  namespace ax = asio::execution;
  using Never = std::decay_t<decltype(asio::require(std::declval<IoExecutor>(), ax::blocking.never))>;
  using Tracked = std::decay_t<decltype(asio::require(std::declval<IoExecutor>(), ax::outstanding_work.tracked))>;
  using NeverTracked = std::decay_t<decltype(asio::require(std::declval<Never>(), ax::outstanding_work.tracked))>;
  // target() matches the exact type, and each property combination is a type of its own, so the
  // four variants are tried in turn.
  if (auto* io = try_io<IoExecutor>(ex)) return io;
  if (auto* io = try_io<Never>(ex)) return io;
  if (auto* io = try_io<Tracked>(ex)) return io;
  return try_io<NeverTracked>(ex);
}

}  // namespace

TaskExecutor child_executor(const asio::any_io_executor& parent, LocalMapPtr locals) {
  if (const auto* te = parent.target<TaskExecutor>()) {
    const TaskCore* core = te->core();
    // `locals` replaces the parent's map and is not merged with it, so it must already contain the
    // entries to inherit.
    return TaskExecutor(boost::intrusive_ptr<TaskCore>(
        new TaskCore(core->strand, std::move(locals), core->registry, core->keep_alive)));
  }
  if (const auto* strand = parent.target<Strand>()) {
    auto& io = asio::query(*strand, asio::execution::context);
    return TaskExecutor(
        boost::intrusive_ptr<TaskCore>(new TaskCore(*strand, std::move(locals), &registry_of(io), nullptr)));
  }
  asio::io_context* io = io_context_of(parent);
  if (io == nullptr) {
    // Local values need a strand of an io_context to ride on; any other
    // executor here is a programming error, not a runtime condition.
    facts::fatal_diagnostic("platform::async", "task-local scopes need an io_context executor");
  }
  // A bare io_context executor may run handlers in parallel, so the body gets a new strand.
  return TaskExecutor(boost::intrusive_ptr<TaskCore>(
      new TaskCore(asio::make_strand(io->get_executor()), std::move(locals), &registry_of(*io), nullptr)));
}

asio::awaitable<void> run_with_locals(LocalMapPtr locals, asio::awaitable<void> body) {
  TaskExecutor child = child_executor(co_await asio::this_coro::executor, std::move(locals));
  // Suspends the caller until the body ends; an exception from the body is rethrown here.
  co_await asio::co_spawn(child, std::move(body), asio::use_awaitable);
}

}  // namespace platform::async::detail
