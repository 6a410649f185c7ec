#include "src/core/plugins/declarations.h"

#include <system_error>

#include <boost/url/parse.hpp>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/plugins.h"
#include "src/core/utf8.h"

namespace app_lib::core::plugins {

namespace fs = std::filesystem;

SecretDeclaration declared_plugin_secret_name(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::monostate{};
  auto secret = manifest.find("secret");
  if (secret == manifest.end()) return std::monostate{};
  if (!secret->is_object()) return InvalidDeclaration{};
  auto name = secret->find("name");
  if (name == secret->end() || !name->is_string() || !is_valid_plugin_secret_name(name->get<std::string>()))
    return InvalidDeclaration{};
  return name->get<std::string>();
}

namespace connection {

std::optional<ProviderConfig> provider_config(std::string_view id) {
  if (id != "roblox") return std::nullopt;
  std::string base = platform::facts::env_or("QUORREL_ROBLOX_OAUTH_URL", "https://apis.roblox.com");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ProviderConfig{
      .id = "roblox",
      .authorize_url = base + "/oauth/v1/authorize",
      .token_url = base + "/oauth/v1/token",
      .userinfo_url = base + "/oauth/v1/userinfo",
      .client_id = platform::facts::env_or("QUORREL_ROBLOX_OAUTH_CLIENT_ID", ""),
      .scopes = {"openid", "profile", "asset:read", "asset:write"},
      .callback_ports = {8976, 8977, 8978, 8979},
      .redirect_path = "/callback",
      .redirect_host = "localhost",
      .revocation_url = std::nullopt,
  };
}

ConnectionDeclaration declared_plugin_connection(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return std::monostate{};
  auto found = manifest.find("connection");
  if (found == manifest.end()) return std::monostate{};
  if (!found->is_object()) return InvalidDeclaration{};
  ManifestConnection out;
  bool has_name = false, has_label = false, has_provider = false;
  for (auto it = found->begin(); it != found->end(); ++it) {
    if (!it.value().is_string()) return InvalidDeclaration{};
    const std::string value = it.value().get<std::string>();
    if (it.key() == "name") {
      if (!is_valid_plugin_secret_name(value)) return InvalidDeclaration{};
      out.name = value;
      has_name = true;
    } else if (it.key() == "label") {
      if (value.empty()) return InvalidDeclaration{};
      out.label = value;
      has_label = true;
    } else if (it.key() == "provider") {
      if (!provider_config(value)) return InvalidDeclaration{};
      out.provider = value;
      has_provider = true;
    } else if (it.key() == "helpUrl") {
      auto url = boost::urls::parse_absolute_uri(value);
      if (!url || url->scheme() != "https") return InvalidDeclaration{};
      out.help_url = value;
    } else {
      return InvalidDeclaration{};
    }
  }
  if (!has_name || !has_label || !has_provider) return InvalidDeclaration{};
  return out;
}

}  // namespace connection

namespace {

bool starts_with_components(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::expected<ResolvedPluginCall, ResolveFailure> resolve_plugin_call(const fs::path& root, std::string_view id) {
  using enum ResolveFailure;
  std::error_code ec;
  const auto root_st = fs::symlink_status(root, ec);
  if (ec || !fs::exists(root_st)) return std::unexpected(NotInstalled);
  if (!fs::is_directory(root_st)) return std::unexpected(OutsideRoot);
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(NotInstalled);

  const fs::path folder = canonical_root / std::string(id);
  const auto folder_st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(folder_st)) return std::unexpected(NotInstalled);
  if (fs::is_symlink(folder_st)) return std::unexpected(OutsideRoot);
  if (!fs::is_directory(folder_st)) return std::unexpected(NotInstalled);

  const fs::path manifest_path = folder / kManifestFile;
  // One open, checked on its descriptor: a name checked first and opened
  // again could be swapped for a FIFO in between.
  auto text = platform::facts::read_small_file(manifest_path, kManifestLimit, platform::facts::LastLink::refuse);
  if (!text && text.error() == std::errc::too_many_symbolic_link_levels) return std::unexpected(OutsideRoot);
  if (!text || !utf8::valid(*text)) return std::unexpected(NotInstalled);
  const auto manifest = platform::json::parse_or_discarded(*text);
  if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected(NotInstalled);
  auto manifest_id = manifest.find("id");
  if (manifest_id == manifest.end() || !manifest_id->is_string() || manifest_id->get<std::string>() != id)
    return std::unexpected(NotInstalled);

  ResolvedPluginCall call;
  const auto secret = declared_plugin_secret_name(manifest);
  if (std::holds_alternative<InvalidDeclaration>(secret)) return std::unexpected(NotInstalled);
  if (auto* name = std::get_if<std::string>(&secret)) call.secret_name = *name;
  const auto conn = connection::declared_plugin_connection(manifest);
  if (std::holds_alternative<InvalidDeclaration>(conn)) return std::unexpected(NotInstalled);
  if (auto* c = std::get_if<connection::ManifestConnection>(&conn)) call.connection = *c;
  if (call.secret_name && call.connection && *call.secret_name == call.connection->name)
    return std::unexpected(NotInstalled);

  auto handler_value = manifest.find("handler");
  if (handler_value == manifest.end() || !handler_value->is_string()) return std::unexpected(NotInstalled);
  const std::string handler = handler_value->get<std::string>();
  if (handler.empty() || handler.find('\\') != std::string::npos || !handler.ends_with(".py") ||
      handler.starts_with('/'))
    return std::unexpected(OutsideRoot);

  std::vector<std::string> segments;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t slash = handler.find('/', start);
    const std::string segment = handler.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == ".." || (first && segment == ".")) return std::unexpected(OutsideRoot);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segments.empty()) return std::unexpected(OutsideRoot);

  fs::path path = root / std::string(id);
  for (const auto& segment : segments) {
    path /= segment;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return std::unexpected(NotInstalled);
    if (fs::is_symlink(st)) return std::unexpected(OutsideRoot);
  }
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::unexpected(NotInstalled);
  const fs::path canonical_handler = fs::canonical(path, ec);
  if (ec) return std::unexpected(NotInstalled);
  if (!starts_with_components(canonical_root, canonical_handler)) return std::unexpected(OutsideRoot);
  call.handler = canonical_handler;
  return call;
}

}  // namespace app_lib::core::plugins
