#include "vorn-transport/src/types.h"

#include "platform/text/ascii.h"

namespace vorn_transport::types {

namespace {
namespace wire = vorn::environment::v1;

std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

Endpoint endpoint_from(const wire::Endpoint& e) {
  return Endpoint{.auth_url = unless_empty(e.auth_url()),
                  .repository_url = unless_empty(e.repository_url()),
                  .storage_url = unless_empty(e.storage_url()),
                  .revision_url = unless_empty(e.revision_url()),
                  .lock_url = unless_empty(e.lock_url()),
                  .notification_url = unless_empty(e.notification_url()),
                  .user_url = unless_empty(e.user_url())};
}

EnvironmentServerConfig config_from(const wire::Config& c) {
  EnvironmentServerConfig out;
  if (c.max_query_batch() != 0) out.max_query_batch = c.max_query_batch();
  if (c.has_compression_mode()) out.compression_mode = ServerCompressionMode{c.compression_mode()};
  return out;
}

Oidc oidc_from(const wire::Oidc& o) {
  // identity_claim is decoded but not used by this client.
  return Oidc{.issuer = o.issuer(),
              .client_id = o.client_id(),
              .scopes = std::vector<std::string>(o.scopes().begin(), o.scopes().end()),
              .preferred = o.preferred(),
              .resource_template = unless_empty(o.resource_template()),
              .scope_template = unless_empty(o.scope_template()),
              .token_exchange_issuer = unless_empty(o.token_exchange_issuer())};
}
}  // namespace

std::expected<EnvironmentConfig, vorn_storage::store_access::ProtocolError> environment_config(
    const wire::EnvironmentGetResponse& answer) {
  if (!answer.has_environment()) {
    return std::unexpected(vorn_storage::store_access::ProtocolError::internal(kNoEnvironment));
  }
  const auto& environment = answer.environment();
  EnvironmentConfig out;
  if (environment.has_endpoint()) out.endpoint = endpoint_from(environment.endpoint());
  if (environment.has_config()) out.config = config_from(environment.config());
  if (environment.has_oidc() && !environment.oidc().issuer().empty()) out.oidc = oidc_from(environment.oidc());
  return out;
}

bool is_maintenance(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  return platform::text::to_ascii_lower(status.error_message()).find("maintenance") != std::string::npos;
}

}  // namespace vorn_transport::types
