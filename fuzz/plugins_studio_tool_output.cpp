// What the process list and the open-files tool print: lines of a pid and a
// command, and "n<path>" records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/core/plugins/studio_switch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace studio = app_lib::core::plugins::studio_switch;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)studio::studio_pid_in_ps_output(text);
  (void)studio::place_in_lsof_output(text);
  return 0;
}
