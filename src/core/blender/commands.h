#pragma once
// The web interface's Blender commands: connection status and diagnosis,
// the diagnostics checklist, scene objects and the resource snapshot, the
// stored Blender path, opening Blender and the safe restart. Rows of the
// dispatcher (src/lib/dispatch.cpp); the asynchronous ones answer from a task
// on the application's runtime.
#include "platform/desktop/invoke.h"

namespace app_lib::core::blender::commands {

void is_blender_connected_command(platform::desktop::Invoke inv);
void get_blender_status_command(platform::desktop::Invoke inv);
void get_blender_diagnostics_command(platform::desktop::Invoke inv);
void run_blender_diagnostics_command(platform::desktop::Invoke inv);
void get_blender_scene_objects_command(platform::desktop::Invoke inv);
void blender_resource_snapshot_command(platform::desktop::Invoke inv);
platform::desktop::CommandResult get_blender_path_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult set_blender_path_command(platform::desktop::Invoke& inv);
// The extension installer's last status, or null before the first.
platform::desktop::TextResult get_last_blender_install_status_command(platform::desktop::Invoke& inv);
void open_blender_command(platform::desktop::Invoke inv);
void restart_blender_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::blender::commands
