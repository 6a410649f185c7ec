/*
 * Checks provider resolution against temporary application folders and the listing against a
 * temporary plugin root. The resolution test builds the bundle up step by step, so each error
 * appears before the success. The listing test uses a fake resolver that records the ids it is
 * asked for, which tells plugins skipped beforehand from those the resolver refused.
 */
#include "src/core/plugins/mcp_provider.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/plugins.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins::mcp_provider {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The manifest needs a string "id", which also names the plugin's folder; get throws on another
// type.
void install_manifest(const fs::path& root, const json& manifest) {
  const fs::path dir = root / manifest["id"].get<std::string>();
  fs::create_directories(dir);
  std::ofstream(dir / "plugin.json") << manifest.dump();
}

json studio_plugin(const std::string& id) {
  return json{{"id", id}, {"name", id}, {"version", "1"}, {"mcpServer", {{"provider", "roblox_studio"}}}};
}

TEST(McpProvider, ResolvesStudioInTheApplicationsFolder) {
  test_support::TempDir apps;
  EXPECT_EQ(resolve_mcp_server_in(apps.path(), "roblox_studio", "p").error(), McpResolveError::StudioNotInstalled);
  // The bundle now exists without its executable, which moves the answer from StudioNotInstalled
  // to StudioTooOld.
  fs::create_directories(apps / "RobloxStudio.app" / "Contents" / "MacOS");
  EXPECT_EQ(resolve_mcp_server_in(apps.path(), "roblox_studio", "p").error(), McpResolveError::StudioTooOld);
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // next resolve.
  std::ofstream(apps / "RobloxStudio.app" / "Contents" / "MacOS" / "StudioMCP") << "#!";
  auto found = resolve_mcp_server_in(apps.path(), "roblox_studio", "p");
  ASSERT_TRUE(found.has_value());
  // The page reads the members in this order.
  EXPECT_EQ(found->to_json(),
            (nlohmann::ordered_json{{"pluginId", "p"},
                                    {"serverId", "roblox_studio"},
                                    {"command", (apps / "RobloxStudio.app/Contents/MacOS/StudioMCP").string()},
                                    {"args", nlohmann::ordered_json::array()}}));
  for (const char* other : {"Roblox_Studio", "", "blender"}) {
    EXPECT_EQ(resolve_mcp_server_in(apps.path(), other, "p").error(), McpResolveError::UnknownProvider) << other;
  }
  // A bundle reached through a link counts as installed.
  test_support::TempDir linked;
  fs::create_directory_symlink(apps / "RobloxStudio.app", linked / "RobloxStudio.app");
  EXPECT_TRUE(resolve_mcp_server_in(linked.path(), "roblox_studio", "p").has_value());
}

TEST(McpProvider, ManifestProviderAndListing) {
  // An empty provider is still a declared one, so it differs from nullopt; rejecting it is left to
  // the resolver.
  EXPECT_EQ(manifest_mcp_provider(json{{"mcpServer", {{"provider", ""}}}}), "");
  EXPECT_EQ(manifest_mcp_provider(json{{"mcpServer", "roblox_studio"}}), std::nullopt);
  EXPECT_EQ(manifest_mcp_provider(json{{"mcpServer", {{"provider", 3}}}}), std::nullopt);

  test_support::TempDir root;
  // Installed out of order, so that "a1" winning cannot come from the order of installation.
  install_manifest(root.path(), studio_plugin("b2"));
  install_manifest(root.path(), studio_plugin("a1"));
  // A valid extension keeps c3 from reaching the resolver at all.
  json with_extension = studio_plugin("c3");
  with_extension["blenderExtension"] = {{"repo", "r"}, {"id", "e"}};
  install_manifest(root.path(), with_extension);
  json extension_string = studio_plugin("d4");
  extension_string["blenderExtension"] = "r/e";
  install_manifest(root.path(), extension_string);
  // Here "mcpServer" is a string instead of an object, so e5 declares no provider and is skipped
  // too.
  install_manifest(root.path(), json{{"id", "e5"}, {"mcpServer", "roblox_studio"}});
  // A string provider is enough to be asked about, so f6 reaches the resolver and is refused
  // there.
  install_manifest(root.path(), json{{"id", "f6"}, {"mcpServer", {{"provider", "Roblox_Studio"}}}});

  std::vector<std::string> asked;
  auto resolver = [&](std::string_view provider,
                      std::string_view id) -> std::expected<ResolvedMcpServer, McpResolveError> {
    asked.emplace_back(id);
    if (provider != "roblox_studio") return std::unexpected(McpResolveError::UnknownProvider);
    return ResolvedMcpServer{std::string(id), "roblox_studio", "/x/StudioMCP", {}};
  };
  // Only the difference is compared, so warnings counted before this point do not matter.
  const auto before = reported_warning_count();
  auto listed = list_plugin_mcp_servers_at(root.path(), resolver);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].plugin_id, "a1");  // b2 and d4 offer the same server and sort later
  // Six plugins are installed; c3 and e5 are filtered out, leaving four questions. Three of them
  // resolve to one server id, and the single entry kept is a1.
  EXPECT_EQ(asked, (std::vector<std::string>{"a1", "b2", "d4", "f6"}));
  EXPECT_EQ(reported_warning_count(), before + 2);  // "mcp_server_id_duplicate" for b2 and d4
}

}  // namespace
}  // namespace app_lib::core::plugins::mcp_provider
