#pragma once
// The one process logger of a test program that links the application. The
// application's log facade installs a logger once per process, yet a program
// runs many cases, and each may start applications (whose setup installs their
// log writer) or record what is logged. So the program installs this
// forwarder first, and every logger attaches to it, either here or through
// the facade's set_logger, until the running case ends:
//   fakes::log_forwarding::attach(recording_logger, app_lib::log::Level::debug);
// A logger used by many cases attaches again in each, at its first use there.
#include <memory>

#include "src/core/log.h"

namespace fakes::log_forwarding {

// Installs the forwarder when it is not yet; every attach does so as well.
void install();

// `logger` receives the records up to `max_level` until the running case ends
// (outside a case: until the next one ends). A logger already attached keeps
// its level.
void attach(std::shared_ptr<app_lib::log::Logger> logger, app_lib::log::Level max_level);

}  // namespace fakes::log_forwarding
