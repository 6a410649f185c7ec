#pragma once
// Test seam of the system commands: what "restart the application" does. A
// test that runs a command ending in a restart records the request instead of
// replacing its own process.
#include <functional>

#include "platform/desktop/app.h"

namespace app_lib::core::system::commands::test_hooks {

using RestartFn = std::function<void(const platform::desktop::AppHandle&)>;
// An empty function puts the framework's restart back.
void set_restart(RestartFn restart);

}  // namespace app_lib::core::system::commands::test_hooks
