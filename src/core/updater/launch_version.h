#pragma once
// The version the previous run of the application recorded in "store.json",
// placed once by the setup hook before this run records its own, and handed
// to the web interface by get_previous_app_version.
#include <string>

#include "platform/desktop/invoke.h"

namespace app_lib::core::updater::launch_version {

// Empty on a first start or when the stored value is not a text.
struct PreviousLaunchVersion {
  std::string value;
};

// The value trimmed of white space; null when nothing remains.
platform::desktop::CommandResult get_previous_app_version_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::updater::launch_version
