#pragma once
// Test seam of the application's runtime. The application starts its tasks
// for the life of the process once, a test program once for every
// application its cases start; left running, they would sleep on the manual
// clock of a later case and wake up in its counts. So a test program ends
// them when a case ends:
//   app_lib::test_hooks::end_process_tasks();

namespace app_lib::test_hooks {

// Aborts every task spawn_for_process started or keep_for_process kept, and
// waits until each has ended.
// Not on a worker thread of the runtime.
void end_process_tasks();

}  // namespace app_lib::test_hooks
