// Blender extension manifests ("blender_manifest.toml") found in the user's
// Blender configuration, read for their id and version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ext = app_lib::core::blender::extensions;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto manifest = ext::parse_manifest(text, &error);
  if (!manifest) return 0;
  for (std::string_view key : {"id", "version", "name"}) {
    auto value = ext::manifest_string(*manifest, key);
    if (value && value->empty()) __builtin_trap();
  }
  return 0;
}
