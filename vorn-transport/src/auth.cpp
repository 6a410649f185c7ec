#include "vorn-transport/src/auth.h"

#include "vorn-base/src/error.h"
#include "vorn-credential/src/util.h"

namespace vorn_transport::auth {

namespace util = vorn_credential::util;

AuthEndpoint AuthEndpoint::none() { return AuthEndpoint{.url = {}, .method = std::make_shared<NoAuthentication>()}; }

ProtocolError NoAuthentication::refused() {
  return ProtocolError(vorn_base::error::NotSupported{"No authentication configured on server"});
}

// A coroutine although it waits for nothing: the refusal arrives through the same awaited result
// as any other provider's answer.
traits::ProtocolResult<traits::AuthSession> NoAuthentication::start_auth_session(std::string, std::string) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<traits::AuthSessionStatus> NoAuthentication::poll_auth_session(std::string, std::string,
                                                                                      std::string) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<traits::LoginToken> NoAuthentication::exchange_external_token(std::string, std::string,
                                                                                     std::string) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<traits::LoginToken> NoAuthentication::authenticate_client(std::string, std::string,
                                                                                 std::string) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<traits::LoginToken> NoAuthentication::refresh_authentication(std::string, std::string) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<void> NoAuthentication::revoke_refresh_token(std::string, std::string) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<types::AuthorizationToken> NoAuthentication::exchange_for_repository(
    std::string, std::string, vorn_base::types::Partition) {
  co_return std::unexpected(refused());
}
traits::ProtocolResult<types::AuthorizationToken> NoAuthentication::exchange_for_custom_resources(
    std::string, std::string, std::vector<std::string>) {
  co_return std::unexpected(refused());
}

bool is_loopback_http_url(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url || url->scheme != "http" || url->has_user || url->has_password) return false;
  switch (url->host_kind) {
    case util::HostKind::Domain: return url->host == "localhost";  // already lower case
    // The prefix counts only for a host parsed as IPv4. A name such as 127.example.org, parsed as
    // a domain, must equal localhost and so fails.
    case util::HostKind::Ipv4: return url->host.starts_with("127.");
    // Compared with its brackets and in the short form, so the parser has to deliver the host that
    // way.
    case util::HostKind::Ipv6: return url->host == "[::1]";
    case util::HostKind::None: break;
  }
  return false;
}

std::expected<void, ProtocolError> require_custom_resources(const std::vector<std::string>& resources) {
  bool any_empty = false;
  // One empty ID fails the whole list: {"a", ""} is refused just as {} is.
  for (const auto& id : resources) any_empty = any_empty || id.empty();
  if (resources.empty() || any_empty)
    return std::unexpected(
        ProtocolError::internal("a custom resource exchange needs at least one non-empty resource ID"));
  return {};
}

}  // namespace vorn_transport::auth
