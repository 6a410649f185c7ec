#pragma once
// The manifest's two declarations of what a plugin needs from the user: one
// secret ("secret": {"name"}) and one account connection ("connection"), and
// the handler a plugin call runs, resolved inside the store.
//
//   auto name = plugins::declared_plugin_secret_name(manifest);   // none, invalid or the name
//   auto call = plugins::resolve_plugin_call(root, "roblox");     // handler path or a failure kind
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace app_lib::core::plugins {

struct InvalidDeclaration {
  bool operator==(const InvalidDeclaration&) const = default;
};

// none (no declaration), InvalidDeclaration, or the declared name.
using SecretDeclaration = std::variant<std::monostate, InvalidDeclaration, std::string>;
SecretDeclaration declared_plugin_secret_name(const nlohmann::json& manifest);

namespace connection {

struct ManifestConnection {
  std::string name;
  std::string label;
  std::string provider;
  std::optional<std::string> help_url;
  bool operator==(const ManifestConnection&) const = default;
};

struct ProviderConfig {
  std::string id;
  std::string authorize_url;
  std::string token_url;
  std::string userinfo_url;
  std::string client_id;
  std::vector<std::string> scopes;
  std::vector<std::uint16_t> callback_ports;
  std::string redirect_path;
  std::string redirect_host;
  std::optional<std::string> revocation_url;
};

// The one provider, "roblox"; its service host (QUORREL_ROBLOX_OAUTH_URL) and
// public client id (QUORREL_ROBLOX_OAUTH_CLIENT_ID) are settings.
std::optional<ProviderConfig> provider_config(std::string_view id);

using ConnectionDeclaration = std::variant<std::monostate, InvalidDeclaration, ManifestConnection>;
ConnectionDeclaration declared_plugin_connection(const nlohmann::json& manifest);

}  // namespace connection

struct ResolvedPluginCall {
  std::filesystem::path handler;  // canonical, inside the canonical store root
  std::optional<std::string> secret_name;
  std::optional<connection::ManifestConnection> connection;
};

enum class ResolveFailure { NotInstalled, OutsideRoot };

// `id` already satisfies is_valid_plugin_id.
std::expected<ResolvedPluginCall, ResolveFailure> resolve_plugin_call(const std::filesystem::path& root,
                                                                      std::string_view id);

}  // namespace app_lib::core::plugins
