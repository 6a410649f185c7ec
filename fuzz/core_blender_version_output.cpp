// What a Blender executable prints for --version, and bundle folder names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/locator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::blender::locator::parse_version_output(bytes);
  (void)app_lib::core::blender::locator::version_from_dir_name(bytes);
  (void)app_lib::core::blender::locator::parse_major_minor(bytes);
  return 0;
}
