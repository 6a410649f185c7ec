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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/auth/mode.h"
#include "vorn-transport/src/connection/url.h"
#include "vorn-transport/src/types.h"

namespace vorn_transport::session {
class SessionStorage;
class SessionPool;
class StorageConnector;
}  // namespace vorn_transport::session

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
  // Completed with NotAuthorized or NotAuthenticated.
  bool refused();

 private:
  std::mutex mu_;
  std::optional<Outcome> outcome_;  // guarded by mu_
  platform::async::Notify notify_;
};

// The background tasks of one establishment: cancelled when the connection
// is dropped before they end.
struct Connector {
  std::optional<platform::async::AbortHandle> establishment;
  std::shared_ptr<std::mutex> tasks_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<platform::async::AbortHandle>> tasks =
      std::make_shared<std::vector<platform::async::AbortHandle>>();  // guarded by *tasks_mu
};

class Connection final : public vorn_revision::protocol::Connection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Url url, auth::AuthEndpoint auth_endpoint, std::string identity,
             std::shared_ptr<SuppliedCredentials> supplied_credentials, types::EnvironmentConfig environment,
             std::shared_ptr<traits::Protocol> protocol, auth::mode::AuthMode auth_mode);
  // Cancels the unfinished module tasks and completes their latches with
  // "connection cancelled".
  ~Connection() override;
  // The remote's address without a password written into it: the text goes
  // out in events.
  std::string remote_text() const override;

  const Url url;
  const auth::AuthEndpoint auth_endpoint;
  const std::string identity;
  const std::shared_ptr<SuppliedCredentials> supplied_credentials;
  const types::EnvironmentConfig environment_config;
  const std::shared_ptr<traits::Protocol> protocol;
  const std::shared_ptr<ServiceReady> storage_ready = std::make_shared<ServiceReady>();
  const std::shared_ptr<ServiceReady> revision_ready = std::make_shared<ServiceReady>();
  const std::shared_ptr<ServiceReady> lock_ready = std::make_shared<ServiceReady>();
  const std::shared_ptr<ServiceReady> repository_ready = std::make_shared<ServiceReady>();
  const auth::mode::AuthMode auth_mode;
  // Only goes from false to true; a failed connection is no longer handed out.
  std::atomic<bool> failed{false};

  // --- modules ---------------------------------------------------------------------------------
  boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Revision>, ProtocolError>> revision_for(
      vorn_base::types::Partition partition);
  // The lock client made at establishment; NotSupported for an all-zero partition.
  boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Lock>, ProtocolError>> lock_for(
      vorn_base::types::Partition partition);
  boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Repository>, ProtocolError>>
  repository_client();
  boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Admin>, ProtocolError>> admin_for(
      vorn_base::types::Partition partition);
  std::expected<std::shared_ptr<session::StorageConnector>, ProtocolError> storage_connector_typed();
  boost::asio::awaitable<std::expected<std::shared_ptr<session::SessionPool>, ProtocolError>> pool(
      vorn_base::types::Partition partition, std::string session_name);
  // Only the first call acts: leaves the registry, warns once.
  void mark_failed();

  // Establishment's side.
  void set_partition(vorn_base::types::Partition partition) { partition_ = partition; }
  void set_connector(Connector connector);
  void add_storage_client(std::shared_ptr<session::SessionStorage> storage);
  // Builds the storage connector over the clients that connected; false when none did.
  bool finish_storage();
  void put_revision_client(vorn_base::types::Partition partition,
                           std::shared_ptr<vorn_revision::protocol::Revision> client);
  void put_lock_client(vorn_base::types::Partition partition, std::shared_ptr<vorn_revision::protocol::Lock> client);
  void put_repository_client(std::shared_ptr<vorn_revision::protocol::Repository> client);
  std::shared_ptr<vorn_revision::protocol::Lock> lock_client(vorn_base::types::Partition partition) const;

  // --- the revision layer's view ---------------------------------------------------------------
  bool is_broken() const override { return failed.load(); }
  std::optional<vorn_revision::protocol::EnvironmentAnswer> environment() const override;
  std::string user_name() const override { return identity; }
  bool storage_refused() const override;
  void invalidate_all_sessions() override;
  vorn_revision::protocol::ProtocolResult<void> ensure_storage_connected() override;
  std::shared_ptr<vorn_revision::protocol::StorageConnector> storage_connector() override;
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::SessionPool>> session_pool(
      std::string session_name, vorn_base::types::Partition partition) override;
  std::shared_ptr<platform::async::Semaphore> cache_get_permits(size_t permits) override;
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Connection>> connect_module(
      vorn_base::types::Partition repository_id) override;
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>> session(
      vorn_base::types::Partition partition, std::string session_name) override;
  // Waits for the repository module.
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> repository() override;
  // The admin, revision and lock clients of the connection's own partition.
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> admin() override;
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> revision() override;
  vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> lock() override;

 private:
  vorn_base::types::Partition partition_{};
  mutable std::mutex mu_;
  std::optional<Connector> connector_;                                                    // guarded by mu_
  std::optional<std::vector<std::shared_ptr<session::SessionStorage>>> storage_clients_;  // guarded by mu_
  std::map<vorn_base::types::Partition, std::shared_ptr<vorn_revision::protocol::Revision>> revision_clients_;  // mu_
  std::map<vorn_base::types::Partition, std::shared_ptr<vorn_revision::protocol::Admin>> admin_clients_;        // mu_
  std::map<vorn_base::types::Partition, std::shared_ptr<vorn_revision::protocol::Lock>> lock_clients_;          // mu_
  std::shared_ptr<vorn_revision::protocol::Repository> repository_client_;                      // guarded by mu_
  std::map<vorn_base::types::Partition, std::shared_ptr<session::SessionPool>> session_pools_;  // guarded by mu_
  mutable std::shared_mutex connector_mu_;
  std::shared_ptr<session::StorageConnector> storage_connector_;  // guarded by connector_mu_
  std::once_flag permits_once_;
  std::shared_ptr<platform::async::Semaphore> get_permits_;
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
