#pragma once
// MCP servers that plugins offer through an outside program: the manifest's
// "mcpServer": {"provider"} declaration, the provider table (Roblox Studio's
// StudioMCP inside its application bundle) and the listing the web interface
// shows. Nothing is started here; only the file system is looked at.
//
//   auto provider = mcp_provider::manifest_mcp_provider(manifest);      // "roblox_studio"
//   auto server = mcp_provider::resolve_mcp_server(*provider, "studio");  // its command path
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::plugins::mcp_provider {

inline constexpr std::string_view kRobloxStudio = "roblox_studio";

struct ResolvedMcpServer {
  std::string plugin_id;
  std::string server_id;
  std::string command;
  std::vector<std::string> args;
  // Members in the order above.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ResolvedMcpServer&) const = default;
};

enum class McpResolveError { UnknownProvider, StudioNotInstalled, StudioTooOld };

// The string "provider" of an "mcpServer" object; an empty string counts.
std::optional<std::string> manifest_mcp_provider(const nlohmann::json& manifest);
// "blenderExtension" is an object whose "repo" and "id" are non-empty strings.
bool has_valid_blender_extension(const nlohmann::json& manifest);

// Under the applications folder (QUORREL_APPLICATIONS_DIR, "/Applications").
std::expected<ResolvedMcpServer, McpResolveError> resolve_mcp_server(std::string_view provider,
                                                                     std::string_view plugin_id);
std::expected<ResolvedMcpServer, McpResolveError> resolve_mcp_server_in(const std::filesystem::path& applications,
                                                                        std::string_view provider,
                                                                        std::string_view plugin_id);

using Resolver =
    std::function<std::expected<ResolvedMcpServer, McpResolveError>(std::string_view provider, std::string_view id)>;
// Sorted by plugin id; a server id offered twice stays with the first plugin
// ("mcp_server_id_duplicate" for the others).
std::vector<ResolvedMcpServer> list_plugin_mcp_servers_at(const std::filesystem::path& root, const Resolver& resolve);

// IPC command `list_plugin_mcp_servers`: never fails. Runs the Studio switch
// only when some installed plugin's server resolved.
platform::desktop::TextResult list_plugin_mcp_servers_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::plugins::mcp_provider
