// The revision server's own gRPC auth service (tolv_wyv.WyvAuthApi) behind
// the `Authentication` interface: browser login sessions, external-token and
// repository exchanges. It keeps nothing: every operation opens its own
// channel (TLS, except http to a loopback host), makes one call and lets it go.
//
//   auto auth = std::make_shared<ZafAuthentication>();
//   auto session = co_await auth->start_auth_session("zaf-auth://auth.example.org:443", "cli");
//
// Limits (left open by the service's description, bounded here because an
// exchange runs under the process-wide authorization cache's lock): 5 s to
// connect, 10 s per call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "vorn-transport/src/traits.h"

namespace vorn_transport::auth::zaf_auth {

inline constexpr std::string_view kTarget = "vorn_transport::auth::zaf_auth";

// The service URL an auth URL is reached at: https, except http to a loopback host.
std::string service_url(std::string_view endpoint);

// "wyv-" and the partition as 32 lower-case hex digits.
std::string resource_id(const vorn_base::types::Partition& partition);

// A connected channel to the auth service.
boost::asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, traits::ProtocolError>> connect_channel(
    std::string endpoint);

class ZafAuthentication final : public traits::Authentication {
 public:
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
};

}  // namespace vorn_transport::auth::zaf_auth
