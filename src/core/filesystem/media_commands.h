#pragma once
// The web interface's commands around generated media and chat images: keep an
// image attachment, resolve or delete one, copy a workspace file to a place the
// user chose, and show the native open and save dialogs. All of them are
// deferred rows of the dispatcher; their file work runs on the blocking pool.
//
//   {"copy_workspace_media", CommandKind::async, nullptr, &media_commands::copy_workspace_media_command},
//
// Failures reach the page as "<command> error: <code>" texts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/desktop/invoke.h"

namespace app_lib::core::filesystem::media_commands {

void save_image_attachment_command(platform::desktop::Invoke inv);
void resolve_image_attachment_command(platform::desktop::Invoke inv);
void delete_image_attachment_command(platform::desktop::Invoke inv);
void copy_workspace_media_command(platform::desktop::Invoke inv);
void open_dialog_command(platform::desktop::Invoke inv);
void save_dialog_command(platform::desktop::Invoke inv);

// The blocking body of copy_workspace_media: copies the bare-named file of the
// workspace folder of `data_folder` to the absolute `destination`, which must
// not exist yet. A failure is the bare code ("invalid_name", "source_missing",
// "outside_workspace", "invalid_destination", "same_file",
// "destination_exists", "copy_failed"); nothing is ever left at the
// destination by a failed copy, and an existing file there is never touched.
[[nodiscard]] std::expected<void, std::string> copy_workspace_media(const std::filesystem::path& data_folder,
                                                                    std::string_view workspace_key,
                                                                    std::string_view file_name,
                                                                    std::string_view destination);

}  // namespace app_lib::core::filesystem::media_commands
