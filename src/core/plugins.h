#pragma once
// The application's plugin store as the rest of the application reads it:
// where installed plugins live and their manifests ("plugin.json" in the
// folder of each plugin), in listing order.
//
//   for (const std::string& manifest : plugins::list_installed_plugins(app)) ...
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::plugins {

inline constexpr std::string_view kLogTarget = "app_lib::core::plugins";
inline constexpr std::string_view kManifestFile = "plugin.json";

// The "plugins" folder of the application's data folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> plugins_root(const platform::desktop::AppHandle& app);
// The manifest text of each installed plugin; empty (after a "root_unavailable"
// store warning) when the store folder cannot be resolved.
std::vector<std::string> list_installed_plugins(const platform::desktop::AppHandle& app);
// Unreadable entries are skipped with a warning line.
std::vector<std::string> list_installed_plugins_at(const std::filesystem::path& root);
// A handled warning with area "plugin_store"; never fails.
void capture_store_warning(std::string_view code, std::optional<std::string_view> detail);

}  // namespace app_lib::core::plugins
