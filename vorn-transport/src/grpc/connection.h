// One shared gRPC connection per revision-server endpoint: `connect` turns a
// remote or module URL into an endpoint ("vorns://store.test" becomes
// "https://store.test/", "vorn://…" port 41337 in plaintext, VORN_GRPC_PORT
// over either) and opens or reuses its `GRPCConnection`. A call that fails
// Disconnected reconnects with the generation it read before the call, so
// that many calls failing on one broken channel cause one reconnect (10
// attempts, waits of 1 s doubling to 30 s); `handle_error` backs off on a
// server's ResourceExhausted and maps every other status.
//
//   auto conn = co_await vorn_transport::grpc::connect("vorn://127.0.0.1:4000", {}, true);
//   uint32_t seen = (*conn)->generation();
//   ... the call fails Disconnected ...
//   auto channel = co_await (*conn)->reconnect(seen);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "platform/async/sync.h"
#include "vorn-base/src/retry.h"
#include "vorn-base/src/types.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/connection/url.h"

namespace vorn_transport::grpc {

using traits::ProtocolError;
using ChannelResult = std::expected<std::shared_ptr<::grpc::Channel>, ProtocolError>;

inline constexpr std::string_view kTarget = "vorn_transport::grpc";
inline constexpr size_t RECONNECT_MAX_ATTEMPTS = 10;
// The largest answer a call decodes: the lock service's, and every other's.
inline constexpr int kLockAnswerLimit = 32 << 20;
inline constexpr int kAnswerLimit = 4 << 20;

class GRPCAuth;

// The endpoint a remote or module URL names: https when its scheme ends in
// "s", else http; the port from VORN_GRPC_PORT, else the URL's, else 443 or
// 41337. Internal "remote {} is invalid" for a text that is no URL, names no
// host, or gives an endpoint that does not parse.
[[nodiscard]] std::expected<connection::Url, ProtocolError> endpoint_url(std::string_view remote);

class GRPCConnection : public std::enable_shared_from_this<GRPCConnection> {
 public:
  GRPCConnection(connection::Url url, std::weak_ptr<connection::Connection> owner,
                 std::shared_ptr<::grpc::Channel> channel, bool shared);

  const connection::Url& url() const { return url_; }
  std::shared_ptr<::grpc::Channel> channel() const;
  // Read before each call and handed to `reconnect` when it failed.
  uint32_t generation() const { return generation_.load(); }

  // The channel to use from now on: the current one when another task
  // reconnected since `generation`; else a new one after at most 10
  // attempts. Giving up makes the connection dead (generation 0) and marks
  // the owning connection failed; a dead connection fails at once.
  boost::asio::awaitable<ChannelResult> reconnect(uint32_t generation);

  // The authorization of one repository, partition and identity on this
  // connection, shared by every client that asks for the same; never fails
  // (the tokens are empty when none can be had).
  boost::asio::awaitable<std::shared_ptr<GRPCAuth>> repository_authz(
      vorn_base::types::Partition partition, std::string identity, auth::AuthEndpoint auth,
      std::shared_ptr<connection::SuppliedCredentials> credentials);

 private:
  // (auth endpoint text, identity, partition hex, credentials supplied, credential store)
  using AuthzKey = std::tuple<std::string, std::string, std::string, bool, std::string>;

  connection::Url url_;
  std::weak_ptr<connection::Connection> owner_;
  bool shared_;
  mutable std::shared_mutex channel_mu_;
  std::shared_ptr<::grpc::Channel> channel_;  // guarded by channel_mu_
  platform::async::Semaphore reconnect_lock_{1};
  std::atomic<uint32_t> generation_{1};
  std::mutex authz_mu_;  // held for a lookup or an insertion, never across an exchange
  std::map<AuthzKey, std::shared_ptr<GRPCAuth>> authz_cache_;  // guarded by authz_mu_
};

// Opens the connection of `remote`'s endpoint; with `shared`, a live one is
// reused (concurrent callers wait for one connect) and a new one recorded.
boost::asio::awaitable<std::expected<std::shared_ptr<GRPCConnection>, ProtocolError>> connect(
    std::string remote, std::weak_ptr<connection::Connection> owner, bool shared);

// One HTTP/2 channel to the endpoint text, connected within 5 s.
boost::asio::awaitable<ChannelResult> connect_to_endpoint(connection::Url endpoint, bool shared);

// Sleeps the back-off's next delay on the task clock; false once it is used up.
boost::asio::awaitable<bool> backoff(vorn_base::retry::Retry& retry);

// Success: the back-off waited and the call is to be sent again (a server's
// ResourceExhausted while the back-off allows); else the status mapped.
boost::asio::awaitable<std::expected<void, ProtocolError>> handle_error(vorn_base::retry::Retry& retry,
                                                                        ::grpc::Status status);

// Whole seconds from VORN_HTTP2_KEEP_ALIVE_INTERVAL / _TIMEOUT, else 30 / 20.
uint64_t keep_alive_interval_seconds();
uint64_t keep_alive_timeout_seconds();

}  // namespace vorn_transport::grpc
