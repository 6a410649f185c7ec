#pragma once
// Installing a plugin picked from the catalog: a shipped plugin from its copy
// in the resources (no network); any other one as the zip bundle the signed
// catalog names, checked against the SHA-256 the catalog announces, unpacked
// flat under strict limits into a private temporary folder, then installed
// from there (which checks the plugin's own signature too).
//
//   auto id = co_await registry::install_plugin_from_registry(app, "roblox");
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/plugins/installer.h"
#include "src/core/plugins/registry.h"

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::plugins::registry {

inline constexpr std::size_t kBundleMaxEntries = 16;
inline constexpr std::uint64_t kBundleEntryLimit = 33'554'432;
inline constexpr std::uint64_t kBundleTotalLimit = 67'108'864;

// The bundle folder removes itself when dropped.
class BundleFolder {
 public:
  explicit BundleFolder(std::filesystem::path path) : path_(std::move(path)) {}
  BundleFolder(BundleFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  BundleFolder& operator=(BundleFolder&&) = delete;
  ~BundleFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Digest check and flat unpacking into a new folder under the system's
// temporary directory; runs on the calling thread.
std::expected<BundleFolder, RegistryError> prepare_registry_bundle_sync(std::string_view bytes,
                                                                        std::string_view expected_sha256);
// The same on the blocking pool.
boost::asio::awaitable<std::expected<BundleFolder, RegistryError>> prepare_registry_bundle(std::string bytes,
                                                                                           std::string expected_sha256);

// Steps after the shipped-plugin shortcut; `root` is plugins_root's answer.
boost::asio::awaitable<std::expected<std::string, std::string>> install_from_registry(
    std::expected<std::filesystem::path, std::string> root, std::string id, installer::BlenderStep blender);

// The command's whole path.
boost::asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_registry(
    platform::desktop::AppHandle app, std::string id);

}  // namespace app_lib::core::plugins::registry
