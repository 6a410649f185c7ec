#pragma once
// Test seams of the live-group table: the table and its quitting flag are
// process-wide, so tests put them back between cases.
#include <cstddef>

namespace app_lib::core::byo_claude::process::test_hooks {

// Empties the table, clears the quitting flag and disarms the record file.
void reset_tracking();
std::size_t live_count();

}  // namespace app_lib::core::byo_claude::process::test_hooks
