// The "pid ppid path" lines of the process lister and the output of lsof.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::blender::process::parse_process_list(bytes, 1, {2, 3});
  (void)app_lib::core::blender::process::parse_lsof_name(bytes);
  return 0;
}
