#pragma once
// The settings file and the data folder. "settings.json" lives in a fixed
// configuration folder and mainly says where the data folder is; nearly every
// subsystem asks for the data folder through get_vesk_data_folder_path, which
// re-reads the file on every call (nothing is cached, so a move of the data
// folder takes effect at once) and never fails: every problem degrades to the
// default data folder, or to the one salvaged from a damaged file.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace platform::desktop {
struct Invoke;
}

namespace app_lib::core::app::commands {

inline constexpr std::string_view kLogTarget = "app_lib::core::app::commands";
inline constexpr std::string_view kConfigFolderName = "Vesk";
inline constexpr std::string_view kDefaultAppName = "Vesk";
inline constexpr std::string_view kBundleIdentifier = "com.quorrel.app";
inline constexpr std::string_view kSettingsFileName = "settings.json";

struct AppConfiguration {
  std::string data_folder;
  // Every other top-level key of the file, kept and written back unchanged.
  std::map<std::string, nlohmann::json> other;

  // data_folder "./data": a placeholder that every producer replaces with the
  // default data folder.
  static AppConfiguration defaults();
  bool operator==(const AppConfiguration&) const = default;
};

// Compact JSON: data_folder first, then the other keys in ascending byte order.
std::string serialize(const AppConfiguration& config);
// The file's form: an object with a string data_folder given once.
[[nodiscard]] std::expected<AppConfiguration, std::string> parse(std::string_view text);
[[nodiscard]] std::expected<AppConfiguration, std::string> from_json(const nlohmann::json& value);
nlohmann::json to_json(const AppConfiguration& config);

// The configuration folder: the OS data folder joined with "Vesk".
std::filesystem::path app_data_dir_with_fallback();
std::filesystem::path settings_file_path();
// The settings file of the application's own folder, named after its bundle
// identifier, that older versions used.
std::filesystem::path legacy_settings_file_path();
// OS data folder, then APP_NAME (else "Vesk"), then "data".
std::string default_data_folder_path();

[[nodiscard]] std::expected<void, std::error_code> migrate_legacy_app_configuration(
    const std::filesystem::path& config_folder);

// The settings file's path, after bringing a legacy file over when none is there yet.
std::filesystem::path get_configuration_file_path();

AppConfiguration get_app_configurations();
std::filesystem::path get_vesk_data_folder_path();

// Writes the settings file through a ".tmp" sibling renamed over it, so a
// reader never sees half a file.
[[nodiscard]] std::expected<void, std::error_code> write_app_configuration(const AppConfiguration& config);

// Reports a handled failure of the settings file to the crash-report service.
void capture_app_config_failure(std::string_view code, bool salvaged, std::string_view detail);

// Commands of the web interface over the settings and folders above.
using CommandResult = std::expected<nlohmann::json, nlohmann::json>;
[[nodiscard]] CommandResult get_app_configurations_command(platform::desktop::Invoke& inv);
// The data folder (not the user's home folder, whatever the name says).
[[nodiscard]] CommandResult get_user_home_path_command(platform::desktop::Invoke& inv);
[[nodiscard]] CommandResult update_app_configuration_command(platform::desktop::Invoke& inv);
[[nodiscard]] CommandResult get_vesk_data_folder_path_command(platform::desktop::Invoke& inv);
[[nodiscard]] CommandResult get_configuration_file_path_command(platform::desktop::Invoke& inv);
[[nodiscard]] CommandResult default_data_folder_path_command(platform::desktop::Invoke& inv);
[[nodiscard]] CommandResult app_token_command(platform::desktop::Invoke& inv);

// Copies the data folder into `new_folder` (created when missing; never inside
// the current folder), drops the copied ChatGPT sign-in links and points the
// settings at the new folder. The old folder stays as it is. Errors are the
// command's answer texts.
[[nodiscard]] std::expected<void, std::string> change_app_data_folder(const std::string& new_folder);
// change_app_data_folder, then a restart once the call is answered: the vault,
// the log file and every service still have files open in the old folder.
[[nodiscard]] CommandResult change_app_data_folder_command(platform::desktop::Invoke& inv);
[[nodiscard]] CommandResult get_vesk_extensions_path_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::app::commands
