#pragma once
// Test seams of the checkpoint executor: a fault in place of building its
// runtime, and how many jobs wait for it, so a test can queue callers before
// the executor ends.
//
//   exec::test_hooks::set_runtime_fault([] { return std::error_code(EMFILE, std::system_category()); });
#include <cstddef>
#include <functional>
#include <system_error>

namespace app_lib::core::checkpoints::vorn::exec::test_hooks {

// Runs on the executor thread before its runtime is built; a non-zero answer
// is taken as the system's reason for failing to build it. Read when the
// executor starts.
using RuntimeFault = std::function<std::error_code()>;
void set_runtime_fault(RuntimeFault fault);

// Jobs queued and not yet taken by the executor.
std::size_t queued_jobs();

}  // namespace app_lib::core::checkpoints::vorn::exec::test_hooks
