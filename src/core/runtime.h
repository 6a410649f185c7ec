#pragma once
// The application's async runtime: created on first use and kept until the
// process ends. Asynchronous commands, detached start-up tasks and every
// subsystem's background work run on it.
#include "platform/async/runtime.h"

namespace app_lib {

// Aborts the process when the system refuses the runtime's threads: nothing
// of the application can run without it.
platform::async::Handle async_runtime();

}  // namespace app_lib
