#pragma once
// Removing what a killed run left behind: a file goes only when it is a
// regular file of ours, looked at and opened without following a link, and
// still the same file when it goes. The state files' temporary siblings
// ("settings.json.tmp" in the settings folder, "secrets.vault.tmp" in the
// data folder) are swept at start-up, before anything writes those files,
// one log line per file removed.
//
//   auto gone = leftover_files::remove_own_regular_file(path);  // true: removed
//   leftover_files::sweep_state_file_temporaries(data_folder, settings_folder);
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace app_lib::core::leftover_files {

inline constexpr std::string_view kLogTarget = "app_lib::core::leftover_files";

// True when the file was removed; false when nothing of ours stands there
// (no file, a link, a folder, another account's file); the error of a
// removal that failed.
[[nodiscard]] std::expected<bool, std::error_code> remove_own_regular_file(const std::filesystem::path& path);

// The number of files removed.
std::size_t sweep_state_file_temporaries(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& settings_folder);

}  // namespace app_lib::core::leftover_files
