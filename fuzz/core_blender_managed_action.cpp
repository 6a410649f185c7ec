// The body of a managed Blender operation request: one strict JSON object
// whose "action" selects the members it must have.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/managed_admission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::blender::managed_admission::parse_managed_action(bytes);
  return 0;
}
