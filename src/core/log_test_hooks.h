#pragma once
// Test seam of the log facade. A test program runs many cases in one process,
// and each may start an application, whose setup installs its log writer, or
// record what is logged; the facade installs one logger per process. So a test
// program installs one forwarding logger of its own, then sets this hook: every
// later set_logger hands its logger to the forwarder instead of installing it.
//   log::set_logger(forwarder, log::Level::trace);
//   log::test_hooks::set_attach(&attach_to_forwarder);
#include <memory>

#include "src/core/log.h"

namespace app_lib::log::test_hooks {

// Answers in set_logger's place: true when `logger` now receives the records.
using Attach = bool (*)(std::shared_ptr<Logger> logger, Level max_level);

// Set once, before any thread logs; null restores the facade's own install.
void set_attach(Attach attach);

}  // namespace app_lib::log::test_hooks
