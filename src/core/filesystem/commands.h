#pragma once
// The file commands of the web interface, which has no file access of its
// own. Each body runs on the thread that delivers the call and answers at
// once with JSON or an error text that reaches the page verbatim:
//
//   {"join_path", CommandKind::sync, &filesystem::commands::join_path_command},
//
// The plain commands (join_path, mkdir, exists_sync, readdir_sync,
// read_file_sync, write_file_sync, file_stat, mv) take any path: the pages
// open files the user picked anywhere, and only the application's own pages
// reach these commands. rm, read_yaml, write_yaml and decompress are confined
// to the data folder, write_blob to its "dropped" folder, and
// write_workspace_media to a workspace folder. Files are replaced through a
// sibling renamed into place, so a failed write leaves the old content whole.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::filesystem::commands {

using platform::desktop::CommandResult;
using platform::desktop::Invoke;

CommandResult join_path_command(Invoke& inv);
CommandResult mkdir_command(Invoke& inv);
CommandResult exists_sync_command(Invoke& inv);
CommandResult readdir_sync_command(Invoke& inv);
CommandResult read_file_sync_command(Invoke& inv);
CommandResult rm_command(Invoke& inv);
CommandResult mv_command(Invoke& inv);
// Members in the order the page reads them, as text.
platform::desktop::TextResult file_stat_command(Invoke& inv);
CommandResult write_file_sync_command(Invoke& inv);
CommandResult write_blob_command(Invoke& inv);
CommandResult write_workspace_media_command(Invoke& inv);
CommandResult write_yaml_command(Invoke& inv);
CommandResult read_yaml_command(Invoke& inv);
CommandResult decompress_command(Invoke& inv);

// The header's value when it is visible ASCII (and tab); else
// "write_workspace_media error: missing <name>".
std::expected<std::string, std::string> required_header(const platform::desktop::Headers& headers,
                                                        std::string_view name);

}  // namespace app_lib::core::filesystem::commands
