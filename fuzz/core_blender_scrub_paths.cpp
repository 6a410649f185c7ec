// Failure texts and Blender output passed through the path scrubber before
// they reach a crash report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/installer_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace installer = app_lib::core::blender::installer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scrubbed = installer::scrub_paths(text);
  // A scrubbed text holds no path a second pass would find.
  if (installer::scrub_paths(scrubbed) != scrubbed) __builtin_trap();
  (void)installer::classify_install_failure(text);
  (void)installer::normalize_cli_path(text);
  return 0;
}
