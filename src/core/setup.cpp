#include "src/core/setup.h"

namespace app_lib::core::setup {

platform::desktop::SetupResult setup(platform::desktop::AppHandle& app) {
  // The start-up order (log writer, updater, secret store, managed objects,
  // background tasks, loopback server, ...) is not part of this build yet.
  (void)app;
  return {};
}

void on_run_event(const platform::desktop::AppHandle& app, const platform::desktop::RunEvent& event) {
  // The exit sequence on the final exit event is not part of this build yet.
  (void)app;
  (void)event;
}

}  // namespace app_lib::core::setup
