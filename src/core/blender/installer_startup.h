#pragma once
// The startup script that keeps the extension enabled on every interactive
// Blender start ("quorrel_addon_startup.py" in a version's scripts/startup
// folder), and the removal of the copies earlier installs left in the folders
// of other Blender versions.
//
//   installer::ensure_startup_script_for_install(config_root, MajorMinor{4, 2});
//
// Called by install attempts only, one at a time; never fails its caller:
// every problem is a warning line and an install warning.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app_lib::core::blender::installer {

inline constexpr std::string_view kStartupScriptName = "quorrel_addon_startup.py";
inline constexpr std::string_view kStartupMarker = "# Quorrel auto-enable, managed by the Quorrel desktop app";
inline constexpr std::uintmax_t kStartupScanLimit = 65536;
extern const std::string_view kStartupScript;

std::filesystem::path startup_script_path(const std::filesystem::path& config_root, std::uint32_t major,
                                          std::uint32_t minor);
void ensure_startup_script_for_install(const std::optional<std::filesystem::path>& config_root,
                                       const std::optional<std::pair<std::uint32_t, std::uint32_t>>& version);
// The first line that is neither empty nor part of a leading docstring.
std::optional<std::string_view> first_significant_line(std::string_view text);
// Deletes the marked scripts of other versions' startup folders.
std::expected<void, std::string> reconcile_startup_scripts(const std::filesystem::path& config_root,
                                                           const std::filesystem::path& written);

}  // namespace app_lib::core::blender::installer
