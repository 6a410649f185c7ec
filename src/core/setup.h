#pragma once
// The setup hook (run once when the application has been built, before the
// event loop) and the run-event callback (the exit sequence on the final exit
// event). The builder installs both.
#include "platform/desktop/app.h"

namespace app_lib::core::setup {

platform::desktop::SetupResult setup(platform::desktop::AppHandle& app);

void on_run_event(const platform::desktop::AppHandle& app, const platform::desktop::RunEvent& event);

}  // namespace app_lib::core::setup
