/*
 * Converts the wire form of a server's environment answer into the transport's own records, and
 * answers questions about them. environment_config is the entry point: it checks which submessages
 * are present and hands each to its converter, turning empty strings into unset fields on the way.
 * The URL accessors then share one lookup that falls back to the caller's text, and debug prints
 * the whole record. is_maintenance stands apart and judges the status of a failed call.
 */
#include "vorn-transport/src/types.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"

namespace vorn_transport::types {

namespace {
namespace wire = vorn::environment::v1;

// These strings are treated as having no presence of their own: one never sent and one sent empty
// both become nullopt.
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

// The two fields differ on zero. A batch limit of 0 stays unset, while a compression mode of 0 is
// kept if the server sent the field, because that one has a presence flag.
EnvironmentServerConfig config_from(const wire::Config& c) {
  EnvironmentServerConfig out;
  if (c.max_query_batch() != 0) out.max_query_batch = c.max_query_batch();
  if (c.has_compression_mode()) out.compression_mode = ServerCompressionMode{c.compression_mode()};
  return out;
}

// The caller has already checked that the issuer is not empty. client_id is copied as it is, even
// when empty, unlike the optional fields below it.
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
  // A missing environment is an error, but an environment without fields is a valid answer and
  // gives a config with nothing set.
  if (!answer.has_environment()) {
    return std::unexpected(vorn_storage::store_access::ProtocolError::internal(kNoEnvironment));
  }
  const auto& environment = answer.environment();
  EnvironmentConfig out;
  // Presence of the submessage decides, not its content: an endpoint whose URLs are all empty
  // still gives an Endpoint, with every field unset.
  if (environment.has_endpoint()) out.endpoint = endpoint_from(environment.endpoint());
  if (environment.has_config()) out.config = config_from(environment.config());
  // An issuer is required for the provider to count; without one the whole record is dropped,
  // client_id and scopes included.
  if (environment.has_oidc() && !environment.oidc().issuer().empty()) out.oidc = oidc_from(environment.oidc());
  return out;
}

bool is_maintenance(const ::grpc::Status& status) {
  if (status.error_code() != ::grpc::StatusCode::UNAVAILABLE) return false;
  // Lowering the message first makes "Server MAINTENANCE window" match. It is a plain substring
  // search, so the word may stand anywhere.
  return platform::text::to_ascii_lower(status.error_message()).find("maintenance") != std::string::npos;
}

namespace {
// The member pointer picks which URL to read, so the accessors share one rule. The empty check
// matters for an Endpoint filled in by hand, since environment_config never stores an empty URL.
// The result is a copy and does not depend on the buffer behind fallback.
std::string url_or(const std::optional<Endpoint>& endpoint, std::optional<std::string> Endpoint::*field,
                   std::string_view fallback) {
  if (endpoint && (*endpoint).*field && !((*endpoint).*field)->empty()) return *((*endpoint).*field);
  return std::string(fallback);
}

// Quotes and escapes the text, so a set but empty string prints as Some("") and stays distinct
// from None.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}
}  // namespace

std::string EnvironmentConfig::storage_url(std::string_view fallback) const {
  return url_or(endpoint, &Endpoint::storage_url, fallback);
}
std::string EnvironmentConfig::revision_url(std::string_view fallback) const {
  return url_or(endpoint, &Endpoint::revision_url, fallback);
}
std::string EnvironmentConfig::lock_url(std::string_view fallback) const {
  return url_or(endpoint, &Endpoint::lock_url, fallback);
}
std::string EnvironmentConfig::repository_url(std::string_view fallback) const {
  return url_or(endpoint, &Endpoint::repository_url, fallback);
}
std::string EnvironmentConfig::notification_url(std::string_view fallback) const {
  return url_or(endpoint, &Endpoint::notification_url, fallback);
}

// A config with nothing set prints as "EnvironmentConfig { endpoint: None, config: None, oidc:
// None }". Doubled braces in the formats are literal ones.
std::string EnvironmentConfig::debug() const {
  std::string out = "EnvironmentConfig { endpoint: ";
  if (endpoint) {
    out += fmt::format(
        "Some(Endpoint {{ auth_url: {}, repository_url: {}, storage_url: {}, revision_url: {}, lock_url: {}, "
        "notification_url: {}, user_url: {} }})",
        optional_text(endpoint->auth_url), optional_text(endpoint->repository_url),
        optional_text(endpoint->storage_url), optional_text(endpoint->revision_url), optional_text(endpoint->lock_url),
        optional_text(endpoint->notification_url), optional_text(endpoint->user_url));
  } else {
    out += "None";
  }
  out += ", config: ";
  if (config) {
    out += fmt::format("Some(EnvironmentServerConfig {{ max_query_batch: {}, compression_mode: {} }})",
                       config->max_query_batch ? fmt::format("Some({})", *config->max_query_batch) : "None",
                       config->compression_mode ? fmt::format("Some({})", config->compression_mode->value) : "None");
  } else {
    out += "None";
  }
  out += ", oidc: ";
  if (oidc) {
    // Scopes appear only as their count, so two configs that differ in scope names alone print the
    // same text although == tells them apart.
    out += fmt::format(
        "Some(Oidc {{ issuer: {:?}, client_id: {:?}, scopes: {}, preferred: {}, resource_template: {}, "
        "scope_template: {}, token_exchange_issuer: {} }})",
        oidc->issuer, oidc->client_id, oidc->scopes.size(), oidc->preferred, optional_text(oidc->resource_template),
        optional_text(oidc->scope_template), optional_text(oidc->token_exchange_issuer));
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace vorn_transport::types
