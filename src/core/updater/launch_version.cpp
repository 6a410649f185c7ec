#include "src/core/updater/launch_version.h"

namespace app_lib::core::updater::launch_version {

platform::desktop::CommandResult get_previous_app_version_command(platform::desktop::Invoke& inv) {
  auto state = platform::desktop::state<PreviousLaunchVersion>(inv);
  if (!state) return std::unexpected(nlohmann::json(state.error()));
  const std::string& v = (*state)->value;
  const auto first = v.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return nlohmann::json(nullptr);
  const auto last = v.find_last_not_of(" \t\n\r\f\v");
  return nlohmann::json(v.substr(first, last - first + 1));
}

}  // namespace app_lib::core::updater::launch_version
