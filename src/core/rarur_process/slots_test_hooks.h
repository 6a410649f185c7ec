#pragma once
// Test seam of the process-wide slots that the first application of a
// process fills: the retained-process bindings the relay consults and the
// sink of the server's retain flag. The application fills them once per run;
// a test program starts many applications, and the first one's registry
// would answer for every later case. So a test program empties them when a
// case ends:
//   app_lib::core::rarur_process::test_hooks::empty_process_slots();
namespace app_lib::core::rarur_process::test_hooks {

// Empties both slots, so that the next application started fills them.
void empty_process_slots();

}  // namespace app_lib::core::rarur_process::test_hooks
