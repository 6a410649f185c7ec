#include "src/core/updater/launch_version.h"

#include "src/core/utf8.h"

namespace app_lib::core::updater::launch_version {

platform::desktop::CommandResult get_previous_app_version_command(platform::desktop::Invoke& inv) {
  auto state = platform::desktop::state<PreviousLaunchVersion>(inv);
  if (!state) return std::unexpected(nlohmann::json(state.error()));
  // Unicode white space, as every other trim of text the page reads.
  const std::string_view v = utf8::trim((*state)->value);
  if (v.empty()) return nlohmann::json(nullptr);
  return nlohmann::json(std::string(v));
}

}  // namespace app_lib::core::updater::launch_version
