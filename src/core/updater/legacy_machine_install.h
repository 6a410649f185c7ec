#pragma once
// The web interface may offer to remove a legacy machine-wide installation of
// the application. This platform never had one: every command answers its
// fixed value at once, touches no file and starts no process.
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::updater::legacy_machine_install {

inline constexpr std::uint32_t kRemoveFailedCode = std::numeric_limits<std::uint32_t>::max();

nlohmann::ordered_json legacy_install_status();
std::uint32_t legacy_install_offer_shown();
nlohmann::ordered_json legacy_install_remove();

platform::desktop::TextResult legacy_install_status_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult legacy_install_offer_shown_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult legacy_install_dismissed_command(platform::desktop::Invoke& inv);
platform::desktop::TextResult legacy_install_remove_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult legacy_install_open_apps_settings_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::updater::legacy_machine_install
