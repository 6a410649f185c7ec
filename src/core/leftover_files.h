#pragma once
// Removing what a killed run left behind: a file goes only when it is a
// regular file of ours, looked at and opened without following a link, and
// still the same file when it goes. The state files' temporary siblings
// ("settings.json.tmp" in the settings folder, "secrets.vault.tmp" in the
// data folder) are swept at start-up, before anything writes those files,
// one log line per file removed.
//
//   auto gone = leftover_files::remove_own_regular_file(path);  // true: removed
//   auto gone = leftover_files::remove_own_file_at(folder_fd, name, made);  // only the file `made` names
//   leftover_files::sweep_state_file_temporaries(data_folder, settings_folder);
//
// Every removal of a scratch or leftover file by its name goes through
// remove_own_file_at; a name looked up by its path is looked up again in the
// folder that path names when the removal runs.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace app_lib::core::leftover_files {

inline constexpr std::string_view kLogTarget = "app_lib::core::leftover_files";

// True when the file was removed; false when nothing of ours stands there
// (no file, a link, a folder, another account's file); the error of a
// removal that failed.
[[nodiscard]] std::expected<bool, std::error_code> remove_own_regular_file(const std::filesystem::path& path);

// A file's device and inode.
using FileIdentity = std::pair<dev_t, ino_t>;

// remove_own_regular_file for the name in an open folder, which may have
// been moved or swapped since (the file goes from the folder that was
// opened, never from one that took its place); with `made`, only when the
// name still holds that very file.
[[nodiscard]] std::expected<bool, std::error_code> remove_own_file_at(int folder, const std::string& name,
                                                                      const std::optional<FileIdentity>& made);

// The number of files removed.
std::size_t sweep_state_file_temporaries(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& settings_folder);

}  // namespace app_lib::core::leftover_files
