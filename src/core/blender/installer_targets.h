#pragma once
// Where the verified extension lives per Blender version
// ("blender-extension-targets.json" in the data folder), the on-disk check of
// an installed extension folder, the identifier rule for repository and
// extension names, and the scan for Blender windows open during an install.
//
//   auto targets = installer::read_install_targets(file);          // never fails
//   auto ok = installer::verify_installed_dir(repo / "quorrel_addon", "0.2.23");
//   if (!ok) log(ok.error());   // "extension manifest at \"...\" has version 0.2.22, expected 0.2.23"
//
// Only install attempts read and write the targets file, one at a time; a
// write replaces it by one rename, so readers see the old or the new file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace app_lib::core::blender::installer {

inline constexpr std::string_view kTargetsFile = "blender-extension-targets.json";

struct InstallTarget {
  std::string module;
  std::filesystem::path directory;
  bool operator==(const InstallTarget&) const = default;
};
using InstallTargets = std::map<std::string, InstallTarget>;

std::string version_key(std::uint32_t major, std::uint32_t minor);
// The file's map, or the reader's error (an unreadable file is not a missing one).
std::expected<InstallTargets, std::string> parse_install_targets(std::string_view text);
// Object form, keys ascending, two blanks per level.
std::expected<std::string, std::string> serialize_install_targets(const InstallTargets& targets);
// Missing: empty and silent; unreadable: empty with a warning.
InstallTargets read_install_targets(const std::filesystem::path& file);
std::expected<void, std::string> store_verified_target(const std::filesystem::path& file,
                                                       std::pair<std::uint32_t, std::uint32_t> version,
                                                       const InstallTarget& target,
                                                       const std::optional<std::filesystem::path>& default_dir);

std::expected<void, std::string> verify_installed_dir(const std::filesystem::path& folder,
                                                      std::string_view expected_version);
bool remote_extension_installed(const std::optional<std::filesystem::path>& config_root,
                                const std::optional<std::pair<std::uint32_t, std::uint32_t>>& version,
                                std::string_view extension_id);
bool is_valid_remote_extension_identifier(std::string_view text);

// The known versions of the Blenders running now; warns when any runs.
boost::asio::awaitable<std::vector<std::pair<std::uint32_t, std::uint32_t>>> scan_blender_after_install();

}  // namespace app_lib::core::blender::installer
