// What a connection keeps of authentication: the auth URL and the provider
// behind it, plus the checks the providers share.
//
//   AuthEndpoint endpoint = AuthEndpoint::none();     // a server without authentication
//   if (is_loopback_http_url(url)) allow_plain_http();
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-transport/src/traits.h"

namespace vorn_transport::auth {

using traits::ProtocolError;

struct AuthEndpoint {
  std::string url;  // empty: the server advertises no authentication
  std::shared_ptr<traits::Authentication> method;

  // An empty URL with a provider that refuses everything.
  static AuthEndpoint none();
  // The text form is the URL alone.
  const std::string& to_string() const { return url; }
};

// Every operation fails NotSupported "No authentication configured on server".
class NoAuthentication final : public traits::Authentication {
 public:
  static ProtocolError refused();

  traits::ProtocolResult<traits::AuthSession> start_auth_session(std::string, std::string) override;
  traits::ProtocolResult<traits::AuthSessionStatus> poll_auth_session(std::string, std::string, std::string) override;
  traits::ProtocolResult<traits::LoginToken> exchange_external_token(std::string, std::string, std::string) override;
  traits::ProtocolResult<traits::LoginToken> authenticate_client(std::string, std::string, std::string) override;
  traits::ProtocolResult<traits::LoginToken> refresh_authentication(std::string, std::string) override;
  traits::ProtocolResult<void> revoke_refresh_token(std::string, std::string) override;
  traits::ProtocolResult<types::AuthorizationToken> exchange_for_repository(std::string, std::string,
                                                                            vorn_base::types::Partition) override;
  traits::ProtocolResult<types::AuthorizationToken> exchange_for_custom_resources(std::string, std::string,
                                                                                  std::vector<std::string>) override;
};

// http, no user or password, and a host that is localhost (any case), 127.x.x.x or ::1.
bool is_loopback_http_url(std::string_view url);

// At least one resource id, none empty.
[[nodiscard]] std::expected<void, ProtocolError> require_custom_resources(const std::vector<std::string>& resources);

}  // namespace vorn_transport::auth
