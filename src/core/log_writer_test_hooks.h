#pragma once
// Test seam of the log writer: the most detailed level the next `install`
// writes (Debug when no test set one), so a process test can see what a
// writer with a lower maximum leaves out.
#include "src/core/log.h"

namespace app_lib::core::log_writer::test_hooks {

void set_max_level(log::Level level);

}  // namespace app_lib::core::log_writer::test_hooks
