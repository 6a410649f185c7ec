// The library's handle on one remote and the process-wide registry that
// shares it: one `Connection` per remote URL, identity, credential store,
// token presence and authentication mode. `connect` parses the remote, hands
// out a registered live connection, else runs the establishment and returns
// what it made. `SuppliedCredentials` holds the tokens callers hand in (with
// a change signal for the authorization refreshers); `ServiceReady` latches
// the first outcome of a module's background connection.
//
//   auto conn = co_await vorn_transport::connection::connect("vorns://store.test", "", "", "", partition, 1,
//                                                            AuthMode::Auto);
//   auto ready = co_await (*conn)->storage_ready->wait();
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/auth/mode.h"
#include "vorn-transport/src/connection/url.h"
#include "vorn-transport/src/types.h"

namespace vorn_transport::connection {

inline constexpr std::string_view kTarget = "vorn_transport::connection";

// The identity token and access token callers supplied; either may be empty.
class SuppliedCredentials {
 public:
  SuppliedCredentials(std::string identity_token, std::string access_token);

  std::pair<std::string, std::string> tokens() const;
  // The tokens and a subscription that reports only later adoptions.
  std::pair<std::pair<std::string, std::string>, platform::async::WatchReceiver<uint64_t>> tokens_and_signal() const;
  // Whether either token is non-empty.
  bool from_supplied_credentials() const;
  // Adopts a new pair; both empty, or both equal to the held ones, changes nothing.
  void update(std::string identity_token, std::string access_token);

 private:
  mutable std::shared_mutex mu_;
  std::pair<std::string, std::string> tokens_;  // guarded by mu_
  platform::async::WatchSender<uint64_t> changes_;
};

// The first outcome of one module's background connection.
class ServiceReady {
 public:
  using Outcome = std::expected<void, ProtocolError>;

  void complete(Outcome outcome);
  // The outcome (a clone of a failure), waiting while it is pending.
  boost::asio::awaitable<Outcome> wait();

 private:
  std::mutex mu_;
  std::optional<Outcome> outcome_;  // guarded by mu_
  platform::async::Notify notify_;
};

class Connection {
 public:
  Connection(Url url, auth::AuthEndpoint auth_endpoint, std::string identity,
             std::shared_ptr<SuppliedCredentials> supplied_credentials, types::EnvironmentConfig environment,
             std::shared_ptr<traits::Protocol> protocol, auth::mode::AuthMode auth_mode);

  const Url url;
  const auth::AuthEndpoint auth_endpoint;
  const std::string identity;
  const std::shared_ptr<SuppliedCredentials> supplied_credentials;
  const types::EnvironmentConfig environment;
  const std::shared_ptr<traits::Protocol> protocol;
  const std::shared_ptr<ServiceReady> storage_ready = std::make_shared<ServiceReady>();
  const std::shared_ptr<ServiceReady> revision_ready = std::make_shared<ServiceReady>();
  const std::shared_ptr<ServiceReady> lock_ready = std::make_shared<ServiceReady>();
  const std::shared_ptr<ServiceReady> repository_ready = std::make_shared<ServiceReady>();
  const auth::mode::AuthMode auth_mode;
  // Only goes from false to true; a failed connection is no longer handed out.
  std::atomic<bool> failed{false};
};

using SharedConnection = std::shared_ptr<Connection>;
using ConnectResult = std::expected<SharedConnection, ProtocolError>;

// What the establishment is given after a registry miss.
struct Establish {
  ParsedRemote remote;
  std::string identity;
  std::string identity_token;
  std::string access_token;
  vorn_base::types::Partition partition;
  uint32_t storage_clients = 0;
  auth::mode::AuthMode auth_mode = auth::mode::AuthMode::Auto;
};
using Establishment = std::function<boost::asio::awaitable<ConnectResult>(Establish request)>;

// Installs the establishment run on a registry miss; null restores the
// default, which fails NotSupported until the establishment is built.
void set_establishment(std::shared_ptr<const Establishment> establishment);

boost::asio::awaitable<ConnectResult> connect(std::string remote, std::string identity, std::string identity_token,
                                              std::string access_token, vorn_base::types::Partition partition,
                                              uint32_t storage_clients, auth::mode::AuthMode auth_mode);

// A live registered connection: the exact key, else (only for an empty
// identity without tokens) any identity's. A failed one met by its exact key
// is removed.
SharedConnection find_connection(const std::string& url, const std::string& identity, bool tokens_supplied,
                                 auth::mode::AuthMode auth_mode);

// Registers under the connection's URL, resolved identity, the credential
// store now, `tokens_supplied` and its mode, replacing any entry of that key.
void register_connection(const SharedConnection& connection, bool tokens_supplied);

}  // namespace vorn_transport::connection
