// Bearer tokens on every call: a `GRPCAuth` holds one repository's two
// tokens on one connection and a refresher that exchanges them again every
// 60 s, or at once when callers supply new credentials. The interceptors put
// "authorization: Bearer <token>" (and, for a partition, the two "-bin"
// partition keys) into each call's metadata, or refuse the call before it is
// sent: a token that is not printable ASCII, or one that would travel
// without TLS to a host other than this machine.
//
//   auto authz = co_await connection->repository_authz(partition, identity, auth, credentials);
//   AuthzInterceptor interceptor{authz, partition};
//   if (auto refused = interceptor.intercept(metadata); !refused) fail(refused.error());
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "vorn-base/src/types.h"
#include "vorn-transport/src/auth/exchange.h"
#include "vorn-transport/src/grpc/connection.h"

namespace vorn_transport::grpc {

// A call's metadata, in order; keys ending "-bin" hold raw bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

class GRPCAuth {
 public:
  // `plaintext_host`: set when the endpoint is plain http to a host other
  // than this machine and the tokens come from an authentication server.
  GRPCAuth(std::string host, std::string authentication_token, std::string authorization_token,
           std::optional<std::string> plaintext_host);

  const std::string& host() const { return host_; }
  const std::optional<std::string>& plaintext_host() const { return plaintext_host_; }
  std::string authentication_token() const;
  std::string authorization_token() const;
  void replace(std::string authentication_token, std::string authorization_token);

 private:
  const std::string host_;
  const std::optional<std::string> plaintext_host_;
  mutable std::shared_mutex mu_;
  std::string authentication_token_;  // guarded by mu_
  std::string authorization_token_;   // guarded by mu_
};

// "authorization: Bearer <token>", replacing any earlier one; nothing for an
// empty token. FailedPrecondition "failed to parse metadata value" for a
// token that is not printable ASCII, and "refusing to send credentials
// without TLS to {host}" when `plaintext_host` is set.
std::expected<void, ::grpc::Status> inject_authorization(Metadata& metadata, const std::string& token,
                                                         const std::optional<std::string>& plaintext_host);

// The repository token and, for a non-zero partition, "vorn-partition-bin"
// and "wyv-repository-id-bin".
struct AuthzInterceptor {
  std::shared_ptr<GRPCAuth> auth;
  vorn_base::types::Partition partition;
  std::expected<void, ::grpc::Status> intercept(Metadata& metadata) const;
};

// The identity's authentication token, no partition.
struct AuthnInterceptor {
  std::shared_ptr<GRPCAuth> auth;
  std::expected<void, ::grpc::Status> intercept(Metadata& metadata) const;
};

// The exchange behind every authorization; tests put their own in its place.
using Exchange = std::function<boost::asio::awaitable<auth::exchange::AuthTokens>(
    auth::AuthEndpoint auth, std::string host, std::string identity, std::string identity_token,
    std::string access_token, vorn_base::types::Partition partition)>;

namespace test_hooks {
// Null restores `auth_exchange`.
void set_exchange(std::shared_ptr<const Exchange> exchange);
}  // namespace test_hooks

}  // namespace vorn_transport::grpc
