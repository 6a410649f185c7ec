#pragma once
// The application's async runtime: created on first use and kept until the
// process ends. Asynchronous commands, detached start-up tasks and every
// subsystem's background work run on it.
#include "platform/async/runtime.h"

namespace app_lib {

// Aborts the process when the system refuses the runtime's threads: nothing
// of the application can run without it.
platform::async::Handle async_runtime();

// Starts `body` on the runtime for the life of the process: a start-up task
// that nobody joins (test programs end them per case, runtime_test_hooks.h).
void spawn_for_process(boost::asio::awaitable<void> body);

// Keeps `task`, already started on some runtime for the life of the process,
// with those of spawn_for_process, so that a test program ends it with them.
void keep_for_process(platform::async::JoinHandle<void> task);

}  // namespace app_lib
