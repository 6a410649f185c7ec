// A project's record of its pruned checkpoints, damaged or written by another
// program. The record is read whole, as a side file of a few megabytes at most.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/checkpoints/vorn/project_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4 << 20));
  (void)app_lib::core::checkpoints::vorn::engine::parse_id_set(bytes);
  return 0;
}
