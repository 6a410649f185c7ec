#pragma once
// Shared by the .cpp files of the system commands.
#include "platform/desktop/app.h"

namespace app_lib::core::system::commands::detail {

// The framework's restart, unless a test took it over (then it returns).
void restart_app(const platform::desktop::AppHandle& app);

}  // namespace app_lib::core::system::commands::detail
