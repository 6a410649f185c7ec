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

inline constexpr std::string_view kSignatureFile = "plugin.sig.json";
inline constexpr std::string_view kRootUnavailableText = "plugin store is unavailable";

// The "plugins" folder of the application's data folder, or
// "plugin store is unavailable".
[[nodiscard]] std::expected<std::filesystem::path, std::string> plugins_root(const platform::desktop::AppHandle& app);

// 1 to 32 bytes: a lower-case ASCII letter, then lower-case letters or digits.
bool is_valid_plugin_id(std::string_view id);
// The id itself when it is a valid plugin id; warnings carry nothing else.
std::optional<std::string_view> safe_plugin_detail(std::string_view id);
// 1 to 64 bytes: an upper-case ASCII letter, then upper-case letters, digits or "_".
bool is_valid_plugin_secret_name(std::string_view name);
// "plugin:<id>:<name>", or "invalid plugin id" / "invalid plugin secret name".
std::expected<std::string, std::string> plugin_secret_key(std::string_view id, std::string_view name);

// Removes an installed plugin folder; a plugin that is not there is success.
std::expected<void, std::string> uninstall_plugin_at(const std::filesystem::path& root, std::string_view id);
// The manifest text of each installed plugin; empty (after a "root_unavailable"
// store warning) when the store folder cannot be resolved.
std::vector<std::string> list_installed_plugins(const platform::desktop::AppHandle& app);
// Unreadable entries are skipped with a warning line.
std::vector<std::string> list_installed_plugins_at(const std::filesystem::path& root);
// Logged and reported once per process per "{area}:{code}[:{detail}]"; at
// most 256 distinct warnings, later new ones are dropped.
void capture_plugin_warning(std::string_view area, std::string_view code, std::optional<std::string_view> detail);
// capture_plugin_warning with the area "plugin_store".
void capture_store_warning(std::string_view code, std::optional<std::string_view> detail);
// The number of warnings this process reported so far (tests).
std::size_t reported_warning_count();

}  // namespace app_lib::core::plugins
