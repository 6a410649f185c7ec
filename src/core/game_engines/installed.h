#pragma once
// Which game engines and 3D tools are installed, and which Unity, Unreal and
// Godot versions: looked up by name in well-known places (application
// bundles, editor folders, the launchers' own records); no program is run.
//
//   auto [installed, problems] = game_engines::detect_installed();   // blocking
//   for (auto code : problems) game_engines::report_once(code);
//
// The macOS places stand under the settings QUORREL_APPLICATIONS_DIR
// ("/Applications") and $XDG_CONFIG_HOME (Application Support); the Unreal
// launcher's manifest (QUORREL_UNREAL_LAUNCHER_MANIFEST, relative to
// Application Support) and shared install folder (QUORREL_UNREAL_SHARED_DIR)
// are settings too. The engines' own Linux places are looked at beside them:
// Unity Hub's ~/Unity/Hub/Editor and Godot's $XDG_CONFIG_HOME/godot.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::game_engines {

struct Places {
  std::vector<std::filesystem::path> unity_editor_roots;
  std::optional<std::filesystem::path> unity_secondary_install_file;
  std::vector<std::filesystem::path> unity_hub_apps;
  std::vector<std::filesystem::path> unreal_launcher_manifests;
  std::vector<std::filesystem::path> unreal_install_roots;
  std::vector<std::filesystem::path> godot_config_dirs;
  std::vector<std::filesystem::path> roblox_studio_apps;
  std::vector<std::filesystem::path> substance_painter_apps;
};
// From the settings and the environment, read now.
Places places_from_settings();

struct Installed {
  std::vector<std::string> unity_versions;  // "major.minor", newest first, no duplicates
  std::vector<std::string> unreal_versions;
  std::vector<std::string> godot_versions;
  bool unity_hub_installed = false;
  bool godot_installed = false;
  bool roblox_studio_installed = false;
  bool substance_painter_installed = false;
};

struct Detected {
  Installed installed;
  std::vector<std::string_view> problems;  // static codes, in the order met
};
Detected detect_installed(const Places& places);
Detected detect_installed();

// Not found and permission refused: the thing is not there.
bool absent(const std::error_code& ec);
// (name, path) of the folder's first 256 entries; an unreadable folder adds `code`.
std::vector<std::pair<std::string, std::filesystem::path>> entries(const std::filesystem::path& folder,
                                                                   std::vector<std::string_view>& problems,
                                                                   std::string_view code);
// "2022.3.10f1" -> (2022, 3); "4", "10000.1", "5.123", "UE_5.3" -> none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text);
// parse_major_minor as text: "2022.03" -> "2022.3".
std::optional<std::string> major_minor(std::string_view text);
// Parsed, newest first, without duplicates, as "major.minor".
std::vector<std::string> versions(const std::vector<std::string>& texts);
// The folder a Unity Hub secondary-install file names (a non-empty JSON
// string, after any byte-order marks); none for any other JSON value; the
// error "unity_secondary_install_malformed" for text that is not JSON.
std::expected<std::optional<std::filesystem::path>, std::string_view> secondary_install_root(std::string_view text);
// The versions of an Unreal launcher manifest's text; the error
// "unreal_launcher_manifest_malformed".
std::expected<std::vector<std::string>, std::string_view> manifest_versions(std::string_view text);
// The texts after "UE_" of the manifest's "InstallationList" entries; none
// without that array.
std::optional<std::vector<std::string>> unreal_launcher_versions(const nlohmann::json& manifest);

}  // namespace app_lib::core::game_engines
