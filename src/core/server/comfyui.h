#pragma once
// ComfyUI: finding its `custom_nodes` folder (from a folder the user chose,
// or from the desktop app's settings files and the usual home folders), and
// installing the node package with its private connection file there.
//
//   auto nodes = comfyui::locate_custom_nodes({.home = home, .app_support = config_home});
//   if (!nodes) return code_of(nodes.error());
//   auto installed = comfyui::install_package(*nodes, url, token);   // the package folder
//
// All calls block on the file system; run them on a command's task. A ComfyUI
// installation is recognised by "main.py" in its root folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace app_lib::core::server::comfyui {

inline constexpr std::string_view kPackageFolder = "ComfyUI-Quorrel";
inline constexpr std::string_view kStagingPrefix = "ComfyUI-Quorrel.tmp-";
inline constexpr std::string_view kBackupPrefix = "ComfyUI-Quorrel.old-";

struct LocateEnv {
  std::filesystem::path home;                        // empty when unknown: the fallbacks become relative
  std::optional<std::filesystem::path> app_support;  // where the desktop app keeps its settings folders
};

enum class LocateErrorKind { NotFound, InvalidFolder, Io };
struct LocateError {
  LocateErrorKind kind;
  std::error_code io;  // Io only
};
// "comfyui_not_found", "comfyui_invalid_folder" or "comfyui_write_failed".
std::string_view code_of(const LocateError& error);

[[nodiscard]] std::expected<std::filesystem::path, LocateError> locate_custom_nodes(const LocateEnv& env);
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> ensure_custom_nodes(
    const std::filesystem::path& root);
// The sub-folders of `install_dir`, sorted by name (bytes).
std::vector<std::filesystem::path> desktop_settings_install_paths(const std::filesystem::path& install_dir);
// A folder the user picked: a ComfyUI root with custom_nodes, or a custom_nodes folder itself.
[[nodiscard]] std::expected<std::filesystem::path, LocateError> check_chosen_folder(std::string_view folder);

// Removes leftover staging and backup folders (never plain files) in `dir`.
[[nodiscard]] std::expected<void, std::error_code> remove_stale_transaction_directories(
    const std::filesystem::path& dir);

// The exact text of "connection.json".
std::string connection_json(std::uint16_t port, std::string_view token);

// The five package files, in writing order: (relative path, bytes).
struct PackageFile {
  std::string_view path;
  std::string_view bytes;
};
std::vector<PackageFile> package_files();

// Writes the package into `custom_nodes` through a staging folder and
// replaces the installed one; the installed folder's canonical path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> install_package(
    const std::filesystem::path& custom_nodes, std::uint16_t port, std::string_view token);

}  // namespace app_lib::core::server::comfyui
