#pragma once
// The setup hook (run once when the application has been built, before the
// event loop) and the run-event callback (the exit sequence on the final exit
// event). The builder installs both.
//
// Both are one ordered table of steps, so the order lives in one place. A step
// whose subsystem is not part of this build keeps its row with no function.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app.h"
#include "src/core/updater/launch_version.h"
#include "src/secret_store.h"

namespace app_lib::core::setup {

// The version that "store.json" held before this launch; empty on a first start.
using PreviousLaunchVersion = updater::launch_version::PreviousLaunchVersion;

// What the hook keeps between its steps until it returns.
struct Startup {
  platform::desktop::AppHandle app;
  std::filesystem::path data_folder;
  std::string version;  // the running version; empty when absent
  std::string previous_version;
  std::optional<std::string> install_id;
  std::optional<std::string> install_id_error;  // why the identifier is unavailable
  std::optional<secret_store::SecretStoreRecovery> secret_recovery;
  std::optional<std::string> secret_open_error;
  std::shared_ptr<void> store;  // "store.json" (platform::desktop::plugins::Store)
  bool server_bound = false;
};

// A fatal step returns the error that stops start-up; the others handle their
// own failures and always succeed.
using StepFn = std::function<std::expected<void, std::string>(Startup&)>;

struct Step {
  std::string_view name;
  StepFn run;  // empty: the subsystem is not part of this build yet
};

// The start-up steps in their fixed order.
std::vector<Step> setup_steps();
// Runs the steps in order and stops at the first error.
[[nodiscard]] std::expected<void, std::string> run_steps(const std::vector<Step>& steps, Startup& startup);

[[nodiscard]] platform::desktop::SetupResult setup(platform::desktop::AppHandle& app);

// The error of a start-up that could not write "store.json" (a full disk, a
// read-only data folder) begins with this text, then ": " and the path and
// the system's reason; the process then ends with its own status.
inline constexpr std::string_view kStoreNotSaved = "Failed to save store";
inline constexpr int kStoreNotSavedStatus = 102;
// The status a start-up that failed with `error` ends with, when its cause
// has one of its own.
std::optional<int> failed_setup_status(std::string_view error);

// --- Main window -----------------------------------------------------------------

// Un-minimises, shows and focuses the window "main" on the event loop's thread.
// Never fails towards the caller: a missing window or a failed operation is
// logged and reported, tagged with the caller's source label
// ("second_instance", "oauth_success", "deep_link") and the operation.
void focus_main_window(const platform::desktop::AppHandle& app, std::string_view source);

// Brings the main window forward for every link the application was asked
// to open; the links themselves change nothing else.
// The listener holds the handle, so it lives as long as the application unless
// its id is let go.
platform::desktop::EventId install_deep_link_handling(const platform::desktop::AppHandle& app);

// Reacts to the main window's theme changes (log line and "theme-changed" to
// every webview). Attached only when the window exists.
void setup_main_window_event_listener(const platform::desktop::AppHandle& app);

// --- Exit ------------------------------------------------------------------------

struct ExitStep {
  std::string_view name;
  std::function<void(const platform::desktop::AppHandle&)> run;  // empty: not part of this build yet
};

// The exit steps in their fixed order.
std::vector<ExitStep> exit_steps();
void run_exit_sequence(const platform::desktop::AppHandle& app, const std::vector<ExitStep>& steps);

// Writes the pending chat messages; a failure is logged and reported, never
// stops the exit.
void drain_pending_thread_writes(const std::function<std::expected<void, std::string>()>& drain);

// Tells the web interface and hides the main window, when there is one.
void announce_shutdown(const platform::desktop::AppHandle& app);

void on_run_event(const platform::desktop::AppHandle& app, const platform::desktop::RunEvent& event);

}  // namespace app_lib::core::setup
