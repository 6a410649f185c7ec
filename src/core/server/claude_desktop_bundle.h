#pragma once
// The Claude Desktop extension bundle: a ".mcpb" zip with the filled manifest,
// the Node relay (stdin lines to `/mcp`, replies to stdout) and the icon,
// written into the application's data folder and handed to the system opener,
// which gives it to Claude Desktop to install.
//
//   auto done = claude_desktop_bundle::setup(ctx, registry, [&](const fs::path& p) { return open(p); });
//   if (!done) answer(done.error());   // "extension_write_failed", ...
//
// The bundle holds the token: it is written owner-only through a temporary
// file and a rename, so no partial or readable bundle is ever left.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/server/commands.h"

namespace app_lib::core::server::connections {
class ConnectionRegistry;
}

namespace app_lib::core::server::claude_desktop_bundle {

// Relative to the application's data folder.
inline constexpr std::string_view kBundlePath = "claude-desktop/quorrel.mcpb";

// Replaces the string at the JSON Pointer when it is exactly `placeholder`;
// false (and nothing changed) otherwise.
bool replace_manifest_placeholder(nlohmann::json& manifest, std::string_view pointer, std::string_view placeholder,
                                  std::string_view replacement);

// The manifest's text for the bound port, the token and the product address;
// none when the template cannot be filled.
std::optional<std::string> manifest_text(std::uint16_t port, std::string_view token, std::string_view product_url);

// The relay program's text.
std::string_view relay_source();
// A 256 x 256 RGBA PNG of the product icon.
std::vector<std::uint8_t> icon_png();

// The zip's bytes: manifest.json and server/index.js deflated, icon.png stored.
std::optional<std::vector<std::uint8_t>> bundle_bytes(std::string_view manifest, std::string_view relay,
                                                      const std::vector<std::uint8_t>& icon);

// The whole setup after the context; `open` hands the bundle to the system.
[[nodiscard]] std::expected<void, commands::ExternalAgentSetupError> setup(
    const commands::SetupContext& context, connections::ConnectionRegistry& registry,
    const std::function<bool(const std::filesystem::path&)>& open);

}  // namespace app_lib::core::server::claude_desktop_bundle
