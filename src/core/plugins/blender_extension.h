#pragma once
// The Blender step of a plugin install for a Blender that was found: checks
// the identifiers and the version, skips an extension Blender already has,
// runs Blender's extension install command within its limit, and warns when
// a Blender window is open meanwhile (its preferences may overwrite the
// install when it exits). `default_blender_step` finds Blender and holds the
// one-at-a-time guard around it; tests call it with a Blender of their own.
//
//   auto done = co_await installer::install_extension_with(ext, "roblox", install);
#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/locator.h"
#include "src/core/plugins/installer.h"

namespace app_lib::core::plugins::installer {

// The limit of Blender's extension install command, on the toolkit's clock.
inline constexpr std::chrono::seconds kBlenderCliLimit{300};

boost::asio::awaitable<std::expected<void, std::string>> install_extension_with(
    BlenderExtension ext, std::string plugin_id, core::blender::locator::BlenderInstall install);

}  // namespace app_lib::core::plugins::installer
