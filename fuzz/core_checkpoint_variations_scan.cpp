// What is left of a damaged variations' record, scanned for the tries it
// still names. The program reads at most 4 MiB of the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/checkpoints/vorn/side_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4 << 20));
  (void)app_lib::core::checkpoints::vorn::engine::tries_named_in(bytes);
  return 0;
}
