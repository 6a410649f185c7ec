#pragma once
// Putting a plugin into the store, or replacing one: the source folder is
// copied (links refused) into a private ".<id>.install-<uuid>" folder beside
// the plugins, verified against the publisher's signature, given its Blender
// extension when it declares one, and swapped into place by renames with a
// rollback. Installs of one id run one after the other.
//
//   auto id = co_await installer::install_plugin_from_source(root, source, installer::default_blender_step());
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <boost/asio/awaitable.hpp>

#include "src/core/fs_staged_dir.h"

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::plugins::installer {

struct BlenderExtension {
  std::string repo;
  std::string id;
};

// Installs the declared extension for the plugin; an error is the user's message.
using BlenderStep = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    const BlenderExtension& extension, const std::string& plugin_id)>;

// The Blender step through the user's Blender (see blender_extension.cpp).
BlenderStep default_blender_step(const platform::desktop::AppHandle& app);

// `root` is plugins_root's answer. Resolves to the installed plugin id.
boost::asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_source(
    std::expected<std::filesystem::path, std::string> root, std::filesystem::path source, BlenderStep blender,
    fs_staged_dir::StagedDirOps ops = fs_staged_dir::default_ops());

boost::asio::awaitable<std::expected<std::string, std::string>> install_plugin_from_path(
    const platform::desktop::AppHandle& app, std::filesystem::path source);

// Copies `folder` (inside the canonical `source_root`) into `staging_root`
// without following or copying links.
std::expected<void, std::string> copy_tree_without_symlinks(const std::filesystem::path& source_root,
                                                            const std::filesystem::path& folder,
                                                            const std::filesystem::path& staging_root);
void remove_staging_dir(const std::filesystem::path& path);

// Removes the ".<id>.install-<uuid>" folders that an interrupted install left
// in `root` (folders of ours, never through a link), passing over those of
// installs under way; ".<id>.backup-<uuid>", which after a crash between the
// two renames is the only copy of a plugin, is never touched. The number
// removed.
std::size_t sweep_install_leftovers(const std::filesystem::path& root);

// The shipped copy of a plugin: "<resources>/plugins/<id>".
std::expected<std::filesystem::path, std::string> resolve_bundled_plugin_source(
    const std::filesystem::path& resources_plugins, std::string_view id);
// "resources/plugins" in QUORREL_RESOURCE_DIR, else in the application's resource folder.
std::optional<std::filesystem::path> bundled_plugins_folder_of(const platform::desktop::AppHandle& app);

// Replaces installed plugins whose shipped copy has another version.
boost::asio::awaitable<void> refresh_bundled_plugins_at(std::expected<std::filesystem::path, std::string> root,
                                                        std::optional<std::filesystem::path> shipped,
                                                        BlenderStep blender);
boost::asio::awaitable<void> refresh_bundled_plugins(platform::desktop::AppHandle app);

}  // namespace app_lib::core::plugins::installer
