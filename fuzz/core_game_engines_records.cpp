// The game-engine records read from disk: Unity Hub's secondaryInstallPath.json,
// the Unreal launcher's install manifest, version texts and the engine
// project files an export is matched against.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/export_telemetry.h"
#include "src/core/game_engines/installed.h"

namespace ge = app_lib::core::game_engines;
namespace et = app_lib::core::blender::export_telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ge::secondary_install_root(bytes);
  (void)ge::manifest_versions(bytes);
  (void)ge::parse_major_minor(bytes);
  (void)et::unity_version_of(bytes);
  (void)et::unreal_version_of(bytes);
  (void)et::godot_version_of(bytes);
  return 0;
}
