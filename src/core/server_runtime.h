#pragma once
// The loopback server's runtime: its connections, and the tasks and blocking
// jobs its routes start on "the runtime I run on" (Handle::try_current()),
// run here rather than on async_runtime(). Created on first use and kept
// until the process ends, like async_runtime() (both live in runtime.cpp).
#include <cstddef>

#include "platform/async/runtime.h"

namespace app_lib {

// Few workers on purpose: a request answered in microseconds costs more in
// wake-ups passing it among many workers than in its own work. More than one,
// so that a route doing a short piece of blocking work in-line (a token file
// read, a /proc scan of the peer check) does not stall every other connection.
inline constexpr std::size_t kServerWorkerThreads = 2;

// Its threads are named "quorrel-srv-<n>". Aborts the process when the system
// refuses them, as async_runtime() does.
platform::async::Handle server_runtime();

}  // namespace app_lib
