// The one interface behind which every authentication provider sits (the
// revision server's own auth service, an OpenID Connect issuer, or none).
// Providers are shared by reference counting and used from any task; every
// operation takes the connection's auth URL first.
//
//   auto answer = co_await endpoint.method->exchange_for_repository(endpoint.url, login_token, partition);
//   if (answer) use(answer->token);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-transport/src/types.h"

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

}  // namespace vorn_transport::traits
