#pragma once
// The application's plugin store as the rest of the application reads it:
// where installed plugins live and their manifests ("plugin.json" in the
// folder of each plugin), in listing order.
//
//   for (const std::string& manifest : plugins::list_installed_plugins(app)) ...
#include <cstddef>
#include <cstdint>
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

// What a plugin folder may hold, checked on the source before anything of it
// is copied and again as each file is read: a manifest and a signature are a
// few KB, a handler is a script; a catalogue bundle's entries keep the same
// limits.
inline constexpr std::size_t kManifestLimit = 256 * 1024;
inline constexpr std::size_t kSignatureFileLimit = 64 * 1024;
inline constexpr std::size_t kPluginFileLimit = 32 * 1024 * 1024;  // every other file, the handler among them
inline constexpr std::uint64_t kPluginFolderLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kPluginFolderEntries = 1'000;

// The limit of a file of that name at the top of a plugin folder.
inline std::size_t plugin_file_limit(std::string_view name) {
  if (name == kManifestFile) return kManifestLimit;
  if (name == kSignatureFile) return kSignatureFileLimit;
  return kPluginFileLimit;
}

// The "plugins" folder of the application's own data folder (not the movable
// data folder), or "plugin store is unavailable"; the old store, when start-up
// could not move it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> plugins_root(const platform::desktop::AppHandle& app);

enum class StoreMove { nothing_to_move, moved, left_in_place, old_in_use };
// Moves a store from where earlier versions kept it (the movable data folder)
// to the new root, once: a store already at the new root is never replaced
// (the old one is left in place), and a move that fails leaves the old store
// whole (old_in_use). Each outcome but nothing_to_move is logged.
StoreMove move_legacy_store(const std::filesystem::path& old_root, const std::filesystem::path& new_root);
// The start-up step: moves "<data folder>/plugins" to the store root, and
// keeps the old store as the root when it could not be moved.
void move_store_to_app_data(const platform::desktop::AppHandle& app, const std::filesystem::path& data_folder);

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
