#pragma once
// The web interface's commands of the bring-your-own Claude engine and of the
// ChatGPT sign-in link, and the engine's start-up and exit work.
//
//   {"byo_claude_detect", CommandKind::async, nullptr, &byo_claude::commands::byo_claude_detect_command},
//   byo_claude::commands::recover_at_start_step(data_folder);   // start-up
//   byo_claude::commands::kill_all_at_exit_step(app);          // exit
//
// Errors answer with the engine's code ("not_installed", ...).
#include <filesystem>

#include "platform/desktop/invoke.h"

namespace app_lib::core::byo_claude::commands {

void byo_claude_detect_command(platform::desktop::Invoke inv);
void byo_claude_install_command(platform::desktop::Invoke inv);
void byo_claude_auth_status_command(platform::desktop::Invoke inv);
void byo_claude_auth_login_command(platform::desktop::Invoke inv);
void byo_claude_auth_login_code_command(platform::desktop::Invoke inv);
void byo_claude_auth_cancel_command(platform::desktop::Invoke inv);
void byo_claude_auth_logout_command(platform::desktop::Invoke inv);
void byo_chatgpt_computer_login_command(platform::desktop::Invoke inv);
// A chat turn on the user's own CLI: "request" and the "onEvent" channel; the turn id.
void byo_claude_turn_start_command(platform::desktop::Invoke inv);
void byo_claude_turn_stop_command(platform::desktop::Invoke inv);

// Kills the groups a crashed run left, arms the record file, sweeps leftovers.
void recover_at_start_step(const std::filesystem::path& data_folder);
// Kills every live CLI group; later spawns fail.
void kill_all_at_exit_step(const platform::desktop::AppHandle& app);

}  // namespace app_lib::core::byo_claude::commands
