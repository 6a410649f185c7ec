/*
 * Chooses how a connection authenticates, from the command's mode and what the server advertises.
 * select() weighs the two, then builds the endpoint through grpc_path(), which looks the URL's
 * scheme up in a process-wide registry, or through oidc_path(), which makes a new provider from
 * the issuer's settings. Lookups fill the registry first, so callers need no setup call.
 */
#include "vorn-transport/src/auth/authentication.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vorn-base/src/error.h"
#include "vorn-transport/src/auth/oidc/provider.h"
#include "vorn-transport/src/auth/zaf_auth.h"

namespace vorn_transport::auth::authentication {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<traits::Authentication>, std::less<>> schemes;  // guarded by mu
};

// Allocated once and never destroyed, so a lookup late in process exit still finds a live mutex
// and map.
Registry& registry() {
  static auto* cell = new Registry();
  return *cell;
}

}  // namespace

void register_builtin() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto shared = std::make_shared<zaf_auth::ZafAuthentication>();
    std::lock_guard lock(registry().mu);
    // The three names hold the same object, so any state in the provider is shared between the
    // schemes.
    for (const char* scheme : {"zaf-auth", "https", "http"}) registry().schemes[scheme] = shared;
  });
}

std::expected<std::shared_ptr<traits::Authentication>, ProtocolError> find(std::string_view url) {
  register_builtin();
  const size_t split = url.find("://");
  if (split == std::string_view::npos)
    return std::unexpected(ProtocolError::internal(fmt::format("invalid auth URL (missing scheme): '{}'", url)));
  const std::string_view scheme = url.substr(0, split);
  std::lock_guard lock(registry().mu);
  if (auto it = registry().schemes.find(scheme); it != registry().schemes.end()) return it->second;
  // The map is sorted, so the list in the message has a stable order.
  std::string available;
  for (const auto& [name, provider] : registry().schemes) {
    if (!available.empty()) available += ", ";
    available += "\"" + name + "\"";
  }
  return std::unexpected(ProtocolError::internal(
      fmt::format("no authentication implementation registered for scheme '{}' (available: [{}])", scheme, available)));
}

std::expected<Selected, ProtocolError> grpc_path(std::string auth_url) {
  // Must come before auth_url is moved into the endpoint below: the lookup reads it through a
  // view.
  auto method = find(auth_url);
  if (!method) return std::unexpected(std::move(method).error());
  return Selected{AuthEndpoint{.url = std::move(auth_url), .method = std::move(*method)}, mode::AuthPath::Grpc};
}

Selected oidc_path(const types::Oidc& oidc) {
  return Selected{
      AuthEndpoint{.url = "oidc+" + oidc.issuer, .method = std::make_shared<oidc::OidcAuthentication>(oidc)},
      mode::AuthPath::Oidc};
}

std::expected<std::optional<Selected>, ProtocolError> select(mode::AuthMode mode,
                                                             const types::EnvironmentConfig& environment) {
  register_builtin();
  std::optional<std::string> auth_url;
  // An empty URL counts as none at all, so select() never looks up a scheme in it.
  if (environment.endpoint && environment.endpoint->auth_url && !environment.endpoint->auth_url->empty())
    auth_url = *environment.endpoint->auth_url;
  const std::optional<types::Oidc>& oidc = environment.oidc;
  using mode::AuthMode;
  auto refuse = [&](std::string_view missing) {
    return std::unexpected(ProtocolError(vorn_base::error::NotSupported{
        fmt::format("auth mode '{}': the server advertises no {}", mode::to_text(mode), missing)}));
  };
  // Dereferences auth_url, so it is called only inside the branch that has one.
  auto grpc = [&]() -> std::expected<std::optional<Selected>, ProtocolError> {
    auto chosen = grpc_path(*auth_url);
    if (!chosen) return std::unexpected(std::move(chosen).error());
    return std::optional<Selected>(std::move(*chosen));
  };
  if (auth_url) {
    if (!oidc) {
      if (mode == AuthMode::Oidc) return refuse("OIDC issuer");
      return grpc();
    }
    // With both on offer, Auto follows the server's preference, while an explicit mode overrides
    // it.
    if (mode == AuthMode::Oidc || (mode == AuthMode::Auto && oidc->preferred)) return oidc_path(*oidc);
    return grpc();
  }
  // Comes before the mode check, so even an explicit mode gets an empty result, not an error, from
  // a server that advertises neither.
  if (!oidc) return std::nullopt;
  if (mode == AuthMode::Grpc) return refuse("gRPC auth service");
  // Auto ends here too: an issuer that is not preferred is still used when it is the only offer.
  return oidc_path(*oidc);
}

}  // namespace vorn_transport::auth::authentication
