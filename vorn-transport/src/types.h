// The transport's record of a revision server's environment answer: where
// its services live, its storage settings and its OpenID Connect provider,
// read from the EnvironmentGet answer.
//
//   auto config = vorn_transport::types::environment_config(answer);
//   if (config && config->oidc) select_by(config->oidc->issuer, config->oidc->preferred);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "vorn-proto/gen/vorn/environment/v1/environment.pb.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_transport::types {

// Each URL is set when the server named it (a non-empty string).
struct Endpoint {
  std::optional<std::string> auth_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> storage_url;
  std::optional<std::string> revision_url;
  std::optional<std::string> lock_url;
  std::optional<std::string> notification_url;
  std::optional<std::string> user_url;
  bool operator==(const Endpoint&) const = default;
};

// The compression mode number the server sent; the transport does not read it.
struct ServerCompressionMode {
  uint32_t value = 0;
  bool operator==(const ServerCompressionMode&) const = default;
};

struct EnvironmentServerConfig {
  std::optional<uint32_t> max_query_batch;                // unset when the server sent 0
  std::optional<ServerCompressionMode> compression_mode;  // set whenever the field was present, 0 included
  bool operator==(const EnvironmentServerConfig&) const = default;
};

struct Oidc {
  std::string issuer;
  std::string client_id;
  std::vector<std::string> scopes;  // in the order received
  bool preferred = false;
  std::optional<std::string> resource_template;
  std::optional<std::string> scope_template;
  std::optional<std::string> token_exchange_issuer;
  bool operator==(const Oidc&) const = default;
};

struct EnvironmentConfig {
  std::optional<Endpoint> endpoint;
  std::optional<EnvironmentServerConfig> config;
  std::optional<Oidc> oidc;  // unset when absent or its issuer is empty

  // The module's URL the server named, else `fallback` (the remote's text).
  std::string storage_url(std::string_view fallback) const;
  std::string revision_url(std::string_view fallback) const;
  std::string lock_url(std::string_view fallback) const;
  std::string repository_url(std::string_view fallback) const;
  std::string notification_url(std::string_view fallback) const;
  // "EnvironmentConfig { endpoint: …, config: …, oidc: … }"
  std::string debug() const;

  bool operator==(const EnvironmentConfig&) const = default;
};

// The answer of a repository or resource exchange.
struct AuthorizationToken {
  std::string token;
  std::vector<std::string> scopes;  // both providers leave it empty
  uint64_t expires_at_ms = 0;
  bool operator==(const AuthorizationToken&) const = default;
};

inline constexpr std::string_view kNoEnvironment = "get: No environment config data in response";

// Fails Internal "get: No environment config data in response" when the
// answer holds no environment.
std::expected<EnvironmentConfig, vorn_storage::store_access::ProtocolError> environment_config(
    const vorn::environment::v1::EnvironmentGetResponse& answer);

// Whether a failed EnvironmentGet means the server is in maintenance: status
// 14 whose message holds "maintenance" in any case.
bool is_maintenance(const ::grpc::Status& status);

}  // namespace vorn_transport::types
