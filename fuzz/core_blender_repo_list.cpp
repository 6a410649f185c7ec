// The output of Blender's "--command extension repo-list", parsed into the
// repositories the installer may choose from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/installer_recovery.h"
#include "src/core/blender/installer_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace installer = app_lib::core::blender::installer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = installer::parse_repo_list(text);
  for (const auto& e : entries) {
    if (!installer::is_valid_remote_extension_identifier(e.module) || e.directory.empty()) __builtin_trap();
  }
  auto choice = installer::choose_install_repo(entries);
  if (choice && choice->label != "user_default" && choice->label != "other_local") __builtin_trap();
  return 0;
}
