/*
 * Turns a plugin manifest's provider name into a command path by looking it up in a fixed table
 * and checking the file system. The listing reads the installed manifests under a root, passes
 * each declared provider to a resolver, sorts the results by plugin id and keeps one plugin per
 * server id. The resolver is a parameter, so the listing itself does not depend on the
 * applications folder. The command handler joins the real root and resolver, and answers with an
 * empty array when there is no root or nothing resolved.
 */
#include "src/core/plugins/mcp_provider.h"

#include <algorithm>
#include <system_error>

#include "platform/desktop/app.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/blender/locator.h"
#include "src/core/plugins.h"
#include "src/core/plugins/studio_switch.h"
#include "src/core/utf8.h"

namespace app_lib::core::plugins::mcp_provider {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Both paths are joined to a folder with operator/, so they must stay relative: an absolute one
// would replace the folder in front of it.
struct ProviderRow {
  std::string_view name;
  std::string_view bundle;
  std::string_view executable;
};
constexpr ProviderRow kProviders[] = {
    {kRobloxStudio, studio_switch::kBundleName, "Contents/MacOS/StudioMCP"},
};

// The type test has to come before get_ref, which throws when the value is not a string.
bool non_empty_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these assignments is the order in the
// output. An empty args still gives an empty array, not null.
nlohmann::ordered_json ResolvedMcpServer::to_json() const {
  nlohmann::ordered_json out;
  out["pluginId"] = plugin_id;
  out["serverId"] = server_id;
  out["command"] = command;
  out["args"] = args;
  return out;
}

std::optional<std::string> manifest_mcp_provider(const json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto server = manifest.find("mcpServer");
  if (server == manifest.end() || !server->is_object()) return std::nullopt;
  auto provider = server->find("provider");
  if (provider == server->end() || !provider->is_string()) return std::nullopt;
  return provider->get<std::string>();
}

bool has_valid_blender_extension(const json& manifest) {
  if (!manifest.is_object()) return false;
  auto ext = manifest.find("blenderExtension");
  return ext != manifest.end() && ext->is_object() && non_empty_string(*ext, "repo") && non_empty_string(*ext, "id");
}

std::expected<ResolvedMcpServer, McpResolveError> resolve_mcp_server_in(const fs::path& applications,
                                                                        std::string_view provider,
                                                                        std::string_view plugin_id) {
  // Names are compared exactly, so "Roblox_Studio" does not match the row "roblox_studio".
  const auto row = std::find_if(std::begin(kProviders), std::end(kProviders),
                                [&](const ProviderRow& r) { return r.name == provider; });
  if (row == std::end(kProviders)) return std::unexpected(McpResolveError::UnknownProvider);
  const fs::path bundle = applications / row->bundle;
  std::error_code ec;
  // With an error_code the check answers false for an unreadable path instead of throwing. It
  // follows links, so a linked bundle passes.
  if (!fs::is_directory(bundle, ec)) return std::unexpected(McpResolveError::StudioNotInstalled);
  const fs::path exe = bundle / row->executable;
  if (!fs::is_regular_file(exe, ec)) return std::unexpected(McpResolveError::StudioTooOld);
  // The server id comes from the table row, not from the plugin, so two plugins naming the same
  // provider get equal server ids.
  return ResolvedMcpServer{.plugin_id = std::string(plugin_id),
                           .server_id = std::string(row->name),
                           .command = utf8::path_text(exe),
                           .args = {}};
}

std::expected<ResolvedMcpServer, McpResolveError> resolve_mcp_server(std::string_view provider,
                                                                     std::string_view plugin_id) {
  return resolve_mcp_server_in(blender::locator::applications_dir(), provider, plugin_id);
}

std::vector<ResolvedMcpServer> list_plugin_mcp_servers_at(const fs::path& root, const Resolver& resolve) {
  std::vector<ResolvedMcpServer> found;
  for (const std::string& text : list_installed_plugins_at(root)) {
    json manifest = platform::json::parse_or_discarded(text);
    if (manifest.is_discarded() || !manifest.is_object()) continue;
    auto id = manifest.find("id");
    if (id == manifest.end() || !id->is_string() || !is_valid_plugin_id(id->get_ref<const std::string&>())) continue;
    auto provider = manifest_mcp_provider(manifest);
    // Only a well-formed extension excludes the plugin; a malformed one, such as the string "r/e",
    // leaves its server in the listing.
    if (!provider || has_valid_blender_extension(manifest)) continue;
    // A failed resolve drops the plugin without a warning, whatever the reason, and the plugin
    // then claims no server id.
    auto server = resolve(*provider, id->get_ref<const std::string&>());
    if (server) found.push_back(std::move(*server));
  }
  // Sorting must precede the duplicate check, which keeps the first holder of a server id: with
  // "b2" and "a1" on one server, "a1" wins whatever order they were read in.
  std::stable_sort(found.begin(), found.end(),
                   [](const ResolvedMcpServer& a, const ResolvedMcpServer& b) { return a.plugin_id < b.plugin_id; });
  std::vector<ResolvedMcpServer> kept;
  for (auto& server : found) {
    const bool taken = std::any_of(kept.begin(), kept.end(),
                                   [&](const ResolvedMcpServer& k) { return k.server_id == server.server_id; });
    if (taken) {
      capture_store_warning("mcp_server_id_duplicate", safe_plugin_detail(server.plugin_id));
    } else {
      kept.push_back(std::move(server));
    }
  }
  return kept;
}

platform::desktop::TextResult list_plugin_mcp_servers_command(platform::desktop::Invoke& inv) {
  // As text: a JSON value would reach the page with each record's members sorted.
  auto out = nlohmann::ordered_json::array();
  auto root = plugins_root(inv.app());
  if (!root) {
    capture_store_warning("root_unavailable", std::nullopt);
    return platform::desktop::JsonText{platform::json::text(out)};
  }
  auto servers = list_plugin_mcp_servers_at(
      *root, [](std::string_view provider, std::string_view id) { return resolve_mcp_server(provider, id); });
  // Opening Studio to AI control is what installing such a plugin consented
  // to; without one, another application's settings are left alone.
  if (!servers.empty()) (void)studio_switch::ensure_studio_mcp_switch_report();
  for (const auto& s : servers) out.push_back(s.to_json());
  return platform::desktop::JsonText{platform::json::text(out)};
}

}  // namespace app_lib::core::plugins::mcp_provider
