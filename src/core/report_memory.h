#pragma once
// Process-wide memories of what was already reported or logged ("once per
// process", "once a minute per key"). The application remembers for its
// whole run; a test program runs many cases in one process, and a memory one
// case left would keep the next from reporting. So each memory registers how
// it is forgotten, and a test program forgets them all when a case ends
// (report_memory_test_hooks.h):
//   static const bool registered = report_memory::on_forget([] { memo().clear(); });
namespace app_lib::core::report_memory {

// Keeps `forget` for the test programs; answers true (for a static's initialiser).
bool on_forget(void (*forget)());

}  // namespace app_lib::core::report_memory
