// The coding-agent extension archive as the trust root reads it: whatever the
// bytes, the manifest builder answers a manifest or a reason, and a manifest
// never holds a path that climbs, is absolute, or is the marker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/extensions/integrity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace integrity = app_lib::core::extensions::integrity;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = integrity::build_trusted_manifest(bytes);
  if (manifest) {
    for (const auto& [path, proof] : manifest->entries) {
      if (path.empty() || path.front() == '/' || path == integrity::kMarkerName) __builtin_trap();
      if (path == ".." || path.starts_with("../") || path.find("/../") != std::string::npos) __builtin_trap();
    }
    auto main = manifest->entries.find(manifest->main);
    if (main == manifest->entries.end() || main->second.directory) __builtin_trap();
  }
  (void)integrity::normalize_path(bytes, /*strip_package=*/true);
  return 0;
}
