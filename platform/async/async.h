#pragma once
// platform/async: the one async runtime toolkit of the application and of
// Vorn, on Boost.Asio C++20 coroutines. Every async function is a
// boost::asio::awaitable<T>; a task is such a coroutine on its own strand of a
// runtime. This header pulls in everything; include the single headers where
// compile time matters:
//
//   runtime.h     Runtime, Handle, spawn / spawn_blocking / block_on,
//                 JoinHandle, AbortHandle, "which runtime am I on"
//   task_local.h  TaskLocal<T>, Locals: values that follow a task (design notes there)
//   join_set.h    JoinSet<T> (aborts what is left when dropped), DetachingJoinSet<T>
//   sync.h        Mutex, RwLock, Semaphore, Notify, CancellationToken, SingleFlight
//   channel.h     oneshot, watch, bounded and unbounded multi-producer queues
//   time.h        now / sleep / sleep_until, with_timeout, race, ManualClock
//   errors.h      the error values (JoinError, AcquireError, RecvError, ...)
//
// Conventions. Failures are values (std::expected); cancellation is the one
// exception: a cancelled wait throws boost::system::system_error with
// operation_aborted, as every Asio operation awaited with use_awaitable does,
// and it unwinds the task unless caught. Waits are cancellable (abort, race,
// with_timeout, JoinSet drop) and FIFO-fair where an order exists.
//
// Application code: one runtime for the process, owned by the start-up code;
// subsystems take a Handle.
//
//   namespace pa = platform::async;
//   auto rt = pa::Runtime::create({.name = "quorrel", .worker_threads = 4}).value();
//   pa::Handle h = rt.handle();
//   pa::Mutex state_lock;
//   auto reaper = h.spawn([](pa::Mutex& m) -> boost::asio::awaitable<void> {
//     for (;;) {
//       co_await pa::sleep(std::chrono::seconds(30));
//       auto guard = co_await m.lock();
//       // ... reap ...
//     }
//   }(state_lock));
//   // from the window thread (never from a worker of rt):
//   auto answer = h.block_on(compute());  // std::expected<T, pa::JoinError>
//   reaper.abort();                        // at exit; ~Runtime ends the rest
//
// Library code: never owns the process's runtime; it spawns on the runtime it
// is called from (or its own), carries the caller's context into every task
// it starts, and keeps its tasks in join sets so that dropping the caller's
// future stops them.
//
//   inline const pa::TaskLocal<const CommandContext> kContext;
//   boost::asio::awaitable<std::expected<void, Error>> store_all(pa::Handle h, std::vector<Item> items) {
//     pa::JoinSet<std::expected<void, Error>> set;
//     pa::Semaphore limit(8);
//     for (auto& item : items) {
//       auto permit = (co_await limit.acquire()).value();
//       set.spawn(h, store_one(std::move(item), std::move(permit)), pa::Locals::current());
//     }
//     for (;;) {  // co_await in the body, into a named result (docs/architecture.md)
//       auto done = co_await set.join_next();
//       if (!done) break;
//       if (!*done) co_return std::unexpected(Error::TaskFailed);
//       if (!**done) co_return std::unexpected((*done)->error());
//     }
//     co_return std::expected<void, Error>{};
//   }
//   // inside store_one, kContext.get() is the caller's context.
#include "platform/async/channel.h"
#include "platform/async/errors.h"
#include "platform/async/join_set.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/task_local.h"
#include "platform/async/time.h"
