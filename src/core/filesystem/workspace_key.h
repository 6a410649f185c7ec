#pragma once
// Workspace folders: generated and dropped media go into
// "<data folder>/sdk-workspaces/<key>", where the key chosen by the web
// interface must stand as exactly one plain directory name.
//
//   auto dir = workspace_key::workspace_dir(data_folder, "docs");  // …/sdk-workspaces/docs
//   if (!dir || !workspace_key::is_bare_name(file_name)) refuse();
//
// Nothing here touches the disk.
#include <filesystem>
#include <optional>
#include <string_view>

namespace app_lib::core::filesystem::workspace_key {

inline constexpr std::string_view kWorkspacesDirName = "sdk-workspaces";

std::filesystem::path workspaces_root(const std::filesystem::path& base);
std::optional<std::filesystem::path> workspace_dir(const std::filesystem::path& data_folder, std::string_view key);
// The root joined with the key, or nothing when the key is refused: not a bare
// name, a trailing ".", white space or U+FEFF at either end, a control
// character, or a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
std::optional<std::filesystem::path> workspace_dir_in(const std::filesystem::path& root, std::string_view key);

// Non-empty, no leading ".", none of "/", "\", ":" and NUL.
bool is_bare_name(std::string_view name);
// Unicode White_Space or U+FEFF.
bool is_edge_space(char32_t c);

}  // namespace app_lib::core::filesystem::workspace_key
