#pragma once
// The plugin store's IPC commands: listing, uninstall, the per-plugin secret
// (never echoed back) and installing a signed plugin from a folder.
#include "platform/desktop/invoke.h"

namespace app_lib::core::plugins::commands {

platform::desktop::CommandResult list_installed_plugins_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult uninstall_plugin_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult set_plugin_secret_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult clear_plugin_secret_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult plugin_secret_is_set_command(platform::desktop::Invoke& inv);
void install_plugin_from_path_command(platform::desktop::Invoke inv);
// The shipped plugins, then the verified remote catalog.
void fetch_plugin_catalog_command(platform::desktop::Invoke inv);
// A shipped plugin from the resources, else the catalog's signed bundle.
void install_plugin_from_registry_command(platform::desktop::Invoke inv);

// Connections: every declaring plugin's state, cancelling the waiting
// sign-in, and forgetting a plugin's account.
platform::desktop::TextResult list_installed_plugin_connections_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult cancel_plugin_connection_command(platform::desktop::Invoke& inv);
void disconnect_plugin_connection_command(platform::desktop::Invoke inv);

// The start-up step "refresh of the shipped plugins": started, not awaited.
void spawn_refresh_bundled_plugins(const platform::desktop::AppHandle& app);

}  // namespace app_lib::core::plugins::commands
