// The shell guard's hook mode: the coding agent writes the pending tool call
// to the guard's standard input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/rarur_process/shell_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace guard = app_lib::core::rarur_process::shell_guard;
  // The hook never reads more than this from standard input.
  if (size > guard::kMaxInput) size = guard::kMaxInput;
  (void)guard::answer_for_input(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
