// The transport's interfaces: `Protocol`, the factory a URL scheme maps to,
// with the service clients it makes (the service interfaces themselves are
// the revision layer's seam, vorn-revision/src/protocol.h, plus
// `Environment` here); and `Authentication`, behind which every
// authentication provider sits (the revision server's own auth service, an
// OpenID Connect issuer, or none). Everything is shared by reference counting
// and used from any task.
//
//   auto environment = co_await protocol->environment({}, "vorns://store.test");
//   auto answer = co_await endpoint.method->exchange_for_repository(endpoint.url, login_token, partition);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-transport/src/types.h"

namespace vorn_transport::auth {
struct AuthEndpoint;
}
namespace vorn_transport::connection {
class Connection;
class SuppliedCredentials;
}  // namespace vorn_transport::connection

namespace vorn_transport::traits {

using vorn_storage::store_access::ProtocolError;
using vorn_storage::store_access::ProtocolResult;

// The start of an interactive login.
struct AuthSession {
  std::string device_code;
  std::string user_code;  // may be empty
  std::string verification_url;
  uint64_t interval_seconds = 0;
  uint64_t expires_in_seconds = 0;
};

// A login or refresh answer. Times are ms since the epoch, 0 when not given.
struct LoginToken {
  std::string token;
  std::string identity;
  std::string name;
  std::vector<std::string> root_domains;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  uint64_t expires_at_ms = 0;
  uint64_t refresh_expires_at_ms = 0;
};

struct Pending {};
struct SlowDownRequested {};
struct Authenticated {
  LoginToken token;
};
using AuthSessionStatus = std::variant<Pending, SlowDownRequested, Authenticated>;

class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual ProtocolResult<AuthSession> start_auth_session(std::string endpoint, std::string client_context) = 0;
  virtual ProtocolResult<AuthSessionStatus> poll_auth_session(std::string endpoint, std::string client_context,
                                                              std::string device_code) = 0;
  virtual ProtocolResult<LoginToken> exchange_external_token(std::string endpoint, std::string subject_token,
                                                             std::string subject_token_type) = 0;
  virtual ProtocolResult<LoginToken> authenticate_client(std::string endpoint, std::string client_id,
                                                         std::string client_secret) = 0;
  virtual ProtocolResult<LoginToken> refresh_authentication(std::string endpoint, std::string refresh_token) = 0;
  virtual ProtocolResult<void> revoke_refresh_token(std::string endpoint, std::string refresh_token) = 0;
  virtual ProtocolResult<types::AuthorizationToken> exchange_for_repository(std::string endpoint,
                                                                            std::string login_token,
                                                                            vorn_base::types::Partition partition) = 0;
  virtual ProtocolResult<types::AuthorizationToken> exchange_for_custom_resources(
      std::string endpoint, std::string login_token, std::vector<std::string> resources) = 0;
};

// The server's self-description.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual ProtocolResult<types::EnvironmentConfig> get() = 0;
};

// The factory of a URL scheme's service clients. `connection` is the
// connection being served (empty while one is being established), `remote`
// the URL text of the module's endpoint.
class Protocol {
 public:
  using WeakConnection = std::weak_ptr<connection::Connection>;
  using Credentials = std::shared_ptr<connection::SuppliedCredentials>;

  virtual ~Protocol() = default;
  virtual ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> storage(
      WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
      vorn_base::types::Partition partition, uint32_t index, Credentials credentials) = 0;
  virtual ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> revision(
      WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
      vorn_base::types::Partition partition, Credentials credentials) = 0;
  virtual ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> repository(WeakConnection connection,
                                                                                          std::string remote,
                                                                                          auth::AuthEndpoint auth,
                                                                                          std::string identity,
                                                                                          Credentials credentials) = 0;
  virtual ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> admin(
      WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
      vorn_base::types::Partition partition, Credentials credentials) = 0;
  virtual ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> lock(
      WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
      vorn_base::types::Partition partition, Credentials credentials) = 0;
  virtual ProtocolResult<std::shared_ptr<Environment>> environment(WeakConnection connection, std::string remote) = 0;
};

}  // namespace vorn_transport::traits
