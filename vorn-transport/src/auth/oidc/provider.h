// The OpenID Connect provider behind the `Authentication` interface, made
// from the settings a server advertises: device login, client credentials,
// refresh, revocation and token exchange (in both directions, the
// authorization direction under the login token's root-domain guard). It keeps
// nothing between calls; discovery documents come from the process cache.
//
//   auto provider = std::make_shared<OidcAuthentication>(environment.oidc.value());
//   auto session = co_await provider->start_auth_session("oidc+" + issuer, "");
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-transport/src/auth/oidc/discovery.h"
#include "vorn-transport/src/traits.h"
#include "vorn-transport/src/types.h"

namespace vorn_transport::auth::oidc {

inline constexpr std::string_view kDeviceTarget = "vorn_transport::auth::oidc::device";
inline constexpr std::string_view kClientCredentialsTarget = "vorn_transport::auth::oidc::client_credentials";
inline constexpr std::string_view kRefreshTarget = "vorn_transport::auth::oidc::refresh";
inline constexpr std::string_view kRevocationTarget = "vorn_transport::auth::oidc::revocation";
inline constexpr std::string_view kExchangeTarget = "vorn_transport::auth::oidc::exchange";

inline constexpr std::string_view kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
inline constexpr std::string_view kJwtTokenType = "urn:ietf:params:oauth:token-type:jwt";
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// What an authorization exchange asks for.
struct Resources {
  std::vector<std::string> ids;
};
struct Scope {
  std::string value;
};
using Target = std::variant<Resources, Scope>;
// Resources(["a", "b"]) or Scope("s").
std::string debug_text(const Target& target);

// The template with every "{id}" replaced by the partition's text; fails
// when the template has no "{id}".
std::expected<std::string, traits::ProtocolError> partition_target(const vorn_base::types::Partition& partition,
                                                                   std::string_view field_name,
                                                                   std::string_view template_text);

// Whether the login token may go to the host of `url`: its domain lies within
// one of `root_domains`. Fails (after a warning) otherwise.
std::expected<void, traits::ProtocolError> may_receive_login_token(const std::vector<std::string>& root_domains,
                                                                   std::string_view url);

// Non-empty scopes in order, then "offline_access" unless listed; blank-separated.
std::string device_scope(const std::vector<std::string>& scopes);

// "Basic " and Base64 of form_encode(id) ":" form_encode(secret).
std::string basic_authorization(std::string_view client_id, std::string_view client_secret);

class OidcAuthentication final : public traits::Authentication {
 public:
  explicit OidcAuthentication(types::Oidc settings) : settings_(std::move(settings)) {}

  const types::Oidc& settings() const { return settings_; }

  // The endpoint without a leading "oidc+" must be the issuer, byte for byte.
  std::expected<void, traits::ProtocolError> check_endpoint(std::string_view endpoint) const;
  boost::asio::awaitable<std::expected<std::shared_ptr<const discovery::DiscoveryDocument>, traits::ProtocolError>>
  discover(std::string endpoint) const;

  traits::ProtocolResult<traits::AuthSession> start_auth_session(std::string endpoint,
                                                                 std::string client_context) override;
  traits::ProtocolResult<traits::AuthSessionStatus> poll_auth_session(std::string endpoint, std::string client_context,
                                                                      std::string device_code) override;
  traits::ProtocolResult<traits::LoginToken> exchange_external_token(std::string endpoint, std::string subject_token,
                                                                     std::string subject_token_type) override;
  traits::ProtocolResult<traits::LoginToken> authenticate_client(std::string endpoint, std::string client_id,
                                                                 std::string client_secret) override;
  traits::ProtocolResult<traits::LoginToken> refresh_authentication(std::string endpoint,
                                                                    std::string refresh_token) override;
  traits::ProtocolResult<void> revoke_refresh_token(std::string endpoint, std::string refresh_token) override;
  traits::ProtocolResult<types::AuthorizationToken> exchange_for_repository(
      std::string endpoint, std::string login_token, vorn_base::types::Partition partition) override;
  traits::ProtocolResult<types::AuthorizationToken> exchange_for_custom_resources(
      std::string endpoint, std::string login_token, std::vector<std::string> resources) override;

  // The common body of the two authorization exchanges; no target: the login
  // token itself is the authorization and nothing is sent.
  traits::ProtocolResult<types::AuthorizationToken> authorize(std::optional<Target> target, std::string endpoint,
                                                              std::string login_token);

 private:
  const types::Oidc settings_;
};

}  // namespace vorn_transport::auth::oidc
