#pragma once
// The desktop application: the framework builder with its plugins in their
// fixed order, the command dispatcher, the page-load hook, the managed state
// and the compiled-in context, built on a thread of its own.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/app.h"

namespace platform::desktop {
class Plugin;
}

namespace app_lib {

// Status of a start-up that failed before the event loop, unless its cause
// has a status of its own (core::setup::failed_setup_status).
inline constexpr int kStartupFailedStatus = 101;
inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;

// Turns the process into the desktop application; does not return.
[[noreturn]] void run();

// The program's own plugin whose only behaviour is raising APP_EXITING on the
// final exit event.
std::shared_ptr<platform::desktop::Plugin> app_exit_flag_plugin();

// The single-instance plugin's callback: a second start of the application
// brings the running one's main window to the front.
void on_second_instance(const platform::desktop::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The plugins in registration order. A slot whose plugin is not part of this
// build holds null and is skipped.
struct PluginSlot {
  std::string_view name;
  std::shared_ptr<platform::desktop::Plugin> plugin;
};
std::vector<PluginSlot> plugins_in_order();

// Resets the telemetry queues when the main window starts loading a page.
void page_load_hook(const platform::desktop::Webview& webview, const platform::desktop::PageLoadPayload& payload);

// Steps 1 to 5 of the start: plugins, command handler, page-load hook,
// managed state, setup hook.
platform::desktop::Builder make_builder();

// Creates the compiled-in context on a dedicated thread with an 8 MiB stack
// and waits for it. The error is the line start-up prints before ending.
[[nodiscard]] std::expected<platform::desktop::Context, std::string> create_context_on_thread();

}  // namespace app_lib
