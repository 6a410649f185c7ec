// The whole application as a process, for the diagnostics upload tests:
//   diagnostics_probe <session token>
// Once the application is running it plays the signed-in user's stored
// session, plants an e-mail address in the application log, and then calls
// what start-up (the account-link step and the upload step) and a close
// request of the main window call. It prints "steps done" and runs until the
// test ends it.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/desktop/headless.h"
#include "platform/facts/facts.h"
#include "src/core/app/commands.h"
#include "src/core/logging/bootstrap.h"
#include "src/core/logging/device_events.h"
#include "src/core/logging/diagnostic_files.h"
#include "src/core/logging/install_id.h"
#include "src/core/logging/link_email.h"
#include "src/core/logging/storage_upload.h"
#include "src/lib/app.h"
#include "tests/helpers/headless_app.h"
#include "src/lib/runtime.h"
#include "src/secret_store.h"

namespace desktop = platform::desktop;
namespace logging = app_lib::core::logging;

namespace {

using probe::say;

std::optional<std::string> stored_session_token(const desktop::AppHandle& app) {
  auto state = app.try_state<app_lib::secret_store::SecretStoreState>();
  if (!state || !state->store()) return std::nullopt;
  auto value = state->store()->get(app_lib::secret_store::kSessionTokenKey);
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->begin(), (*value)->end());
}

void run_steps(const desktop::AppHandle& app, const std::string& token) {
  // What sign-in leaves behind: the session token in the secret store.
  auto state = app.try_state<app_lib::secret_store::SecretStoreState>();
  if (!state || !state->store() ||
      !state->store()->set(app_lib::secret_store::kSessionTokenKey, app_lib::secret_store::to_bytes(token))) {
    say("no secret store");
    std::_Exit(5);
  }
  const std::string version = app.config().version;
  const auto data = app_lib::core::app::commands::get_vesk_data_folder_path();
  std::ofstream(logging::app_log_path(data / "logs", version), std::ios::app)
      << "[probe] support contact jane.doe@example.com\n";

  auto id = logging::install_id::ensure_install_id(app);
  if (!id) {
    say("no install id: " + id.error());
    std::_Exit(6);
  }
  const auto session = stored_session_token(app);
  const std::string os(platform::facts::os_name());
  const std::string arch = platform::facts::arch_name();

  // Account-link step.
  if (!logging::link_email::start_coordinator(*id, version)) say("coordinator not started");
  if (session) logging::link_email::submit_access_token(*session);
  // Upload step.
  logging::device_events::spawn("app_start", app, session);
  logging::bootstrap::spawn_periodic_log_uploads(app, *id, os, arch, version);
  app_lib::async_runtime().spawn(logging::bootstrap::upload_bootstrap_logs(app, *id, os, arch, version));
  app_lib::async_runtime().spawn(logging::storage_upload::spawn_periodic_storage_uploads(app, version));
  logging::storage_upload::spawn_upload(app, version, "startup", true);
  // Close request of the main window.
  logging::storage_upload::spawn_upload(app, version, "app_close", true);
  say("steps done");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: diagnostics_probe <session token>\n";
    return 64;
  }
  const std::string token = argv[1];
  return probe::run_headless_app({.on_ready = [token](const desktop::AppHandle& h) { run_steps(h, token); }});
}
