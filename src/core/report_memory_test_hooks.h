#pragma once
// Test seam of the report memories (report_memory.h): run when a case ends.
namespace app_lib::core::report_memory::test_hooks {

// Runs every registered forget, so that each memory is as at the start of the process.
void forget_all();

}  // namespace app_lib::core::report_memory::test_hooks
