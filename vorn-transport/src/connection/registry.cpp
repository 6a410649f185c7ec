/*
 * Shares connections across the process and implements what a `Connection` does once it exists.
 * `connect` parses the URL, looks for a live registered connection and otherwise runs the
 * installed establishment callback; `register_connection` is what puts a connection into the map.
 * Users of a connection wait on a readiness flag for most services, then get a client cached under
 * `mu_`. When such a wait fails, `mark_failed` takes the connection out of the map, so the next
 * `connect` no longer finds it. Replaced objects are mostly released after the lock, since their
 * destructors may do work of their own.
 */
#include "vorn-transport/src/connection/registry.h"

#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-transport/src/session/storage_session.h"

namespace vorn_transport::connection {

namespace {

using vorn_base::log::Level;

// (URL text, identity, credential store, tokens supplied, mode)
using Key = std::tuple<std::string, std::string, std::string, bool, auth::mode::AuthMode>;

// The map holds strong references, so a registered connection lives at least until it fails or
// another one takes its key.
struct Registry {
  std::mutex mu;
  std::map<Key, SharedConnection> connections;  // guarded by mu
};

// Allocated once and never deleted, so the map stays usable by code that runs during static
// destruction, and connections still registered at exit are not destroyed by it.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::mutex establishment_mu;
// guarded by establishment_mu
std::shared_ptr<const Establishment>& installed_establishment_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::shared_ptr<const Establishment>>();
  return value;
}

// Returns a copy of the pointer, so the callback can run without the lock and stays alive even if
// another one is installed meanwhile.
std::shared_ptr<const Establishment> establishment() {
  std::lock_guard lock(establishment_mu);
  return installed_establishment_slot();
}

}  // namespace

// Keeps just the sending half of the watch; receivers come from `subscribe()` later. The counter
// starts at 0.
SuppliedCredentials::SuppliedCredentials(std::string identity_token, std::string access_token)
    : tokens_(std::move(identity_token), std::move(access_token)),
      changes_(platform::async::watch<uint64_t>(0).first) {}

// Copies both tokens under one lock, so a caller cannot get the identity token of one update with
// the access token of another.
std::pair<std::string, std::string> SuppliedCredentials::tokens() const {
  std::shared_lock lock(mu_);
  return tokens_;
}

// Reads the tokens and subscribes under the same lock. `update` stores first and signals
// afterwards, so a caller that got the old pair is already subscribed when the signal is sent.
// Taken separately, an update could slip in between and go unnoticed.
std::pair<std::pair<std::string, std::string>, platform::async::WatchReceiver<uint64_t>>
SuppliedCredentials::tokens_and_signal() const {
  std::shared_lock lock(mu_);
  return {tokens_, changes_.subscribe()};
}

bool SuppliedCredentials::from_supplied_credentials() const {
  std::shared_lock lock(mu_);
  return !tokens_.first.empty() || !tokens_.second.empty();
}

// Replaces the pair as a whole: with ("a", "x") stored, `update("", "y")` leaves ("", "y"). Two
// empty tokens mean that the call supplied none, and the stored pair is kept.
void SuppliedCredentials::update(std::string identity_token, std::string access_token) {
  if (identity_token.empty() && access_token.empty()) return;
  {
    // The lock covers the comparison and the store, and ends before the signal is sent, so a woken
    // receiver can read the tokens at once. An unchanged pair returns early and wakes nobody.
    std::unique_lock lock(mu_);
    if (tokens_.first == identity_token && tokens_.second == access_token) return;
    VORN_LOG(Level::Detail, kTarget, "Adopting the credentials supplied for this call");
    tokens_ = {std::move(identity_token), std::move(access_token)};
  }
  (void)changes_.send(changes_.borrow() + 1);
}

// The first outcome wins and later ones are dropped. That lets the destructor of `Connection`
// report "cancelled" on every flag without overwriting a service that had already succeeded or
// failed.
void ServiceReady::complete(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  notify_.notify_waiters();
}

// Does not wait: it is false while the outcome is open, after success, and after errors other than
// the two authorization ones.
bool ServiceReady::refused() {
  std::lock_guard lock(mu_);
  return outcome_ && !*outcome_ &&
         (outcome_->error().is<vorn_base::error::NotAuthorized>() ||
          outcome_->error().is<vorn_base::error::NotAuthenticated>());
}

boost::asio::awaitable<ServiceReady::Outcome> ServiceReady::wait() {
  for (;;) {
    // The waiter is created before the outcome is checked. The other way round, a `complete`
    // running between the check and the creation could notify before this waiter exists, and the
    // wait might never end.
    auto notified = notify_.notified();
    {
      std::lock_guard lock(mu_);
      if (outcome_) {
        if (*outcome_) co_return Outcome{};
        // The stored error stays in place for other waiters and for `refused`, so each waiter gets
        // a clone.
        co_return std::unexpected(vorn_storage::store_access::clone(outcome_->error()));
      }
    }
    // The mutex is released by now, so `complete` can take it while this coroutine is suspended.
    // After waking, the loop checks the outcome again.
    co_await notified.wait();
  }
}

Connection::Connection(Url url_, auth::AuthEndpoint auth_endpoint_, std::string identity_,
                       std::shared_ptr<SuppliedCredentials> supplied_credentials_,
                       types::EnvironmentConfig environment_, std::shared_ptr<traits::Protocol> protocol_,
                       auth::mode::AuthMode auth_mode_)
    : url(std::move(url_)),
      auth_endpoint(std::move(auth_endpoint_)),
      identity(std::move(identity_)),
      supplied_credentials(std::move(supplied_credentials_)),
      environment_config(std::move(environment_)),
      protocol(std::move(protocol_)),
      auth_mode(auth_mode_) {}

namespace {
ProtocolError not_connected() { return ProtocolError::internal("not connected"); }
}  // namespace

// Without a connector there is no background work to stop, and the flags are left alone. Otherwise
// the establishment and its tasks are aborted first, and the readiness flags are completed last so
// that anyone still waiting on them wakes with an error.
Connection::~Connection() {
  std::optional<Connector> connector;
  {
    std::lock_guard lock(mu_);
    connector = std::move(connector_);
  }
  if (!connector) return;
  failed.store(true);
  if (connector->establishment) connector->establishment->abort();
  std::vector<platform::async::AbortHandle> tasks;
  {
    // Swaps the list out under its lock and aborts after releasing it, so an abort cannot block on
    // this mutex.
    std::lock_guard lock(*connector->tasks_mu);
    tasks.swap(*connector->tasks);
  }
  for (const auto& task : tasks) task.abort();
  auto cancelled = [] { return ProtocolError::internal("connection cancelled"); };
  storage_ready->complete(std::unexpected(cancelled()));
  revision_ready->complete(std::unexpected(cancelled()));
  lock_ready->complete(std::unexpected(cancelled()));
  repository_ready->complete(std::unexpected(cancelled()));
}

// Until this is called, destroying the connection aborts nothing.
void Connection::set_connector(Connector connector) {
  std::lock_guard lock(mu_);
  connector_ = std::move(connector);
}

void Connection::add_storage_client(std::shared_ptr<session::SessionStorage> storage) {
  std::lock_guard lock(mu_);
  if (!storage_clients_) storage_clients_.emplace();
  storage_clients_->push_back(std::move(storage));
}

// Turns the clients gathered by `add_storage_client` into one connector and empties the
// collection. With none gathered it returns false and leaves an earlier connector in place, so a
// second call in a row returns false.
bool Connection::finish_storage() {
  std::vector<std::shared_ptr<session::SessionStorage>> clients;
  {
    std::lock_guard lock(mu_);
    if (storage_clients_) clients = std::move(*storage_clients_);
    // Moving from an optional's content leaves it engaged, so it is reset explicitly.
    storage_clients_.reset();
  }
  if (clients.empty()) return false;
  auto connector = std::make_shared<session::StorageConnector>(std::move(clients));
  std::unique_lock lock(connector_mu_);
  storage_connector_ = std::move(connector);
  return true;
}

// `released` is declared before the lock guard and so destroyed after it: the replaced client's
// destructor runs with `mu_` free and may call back into this connection. The lock and repository
// setters depend on the same declaration order.
void Connection::put_revision_client(vorn_base::types::Partition partition,
                                     std::shared_ptr<vorn_revision::protocol::Revision> client) {
  std::shared_ptr<vorn_revision::protocol::Revision> released;
  std::lock_guard lock(mu_);
  released = std::exchange(revision_clients_[partition], std::move(client));
}

void Connection::put_lock_client(vorn_base::types::Partition partition,
                                 std::shared_ptr<vorn_revision::protocol::Lock> client) {
  std::shared_ptr<vorn_revision::protocol::Lock> released;
  std::lock_guard lock(mu_);
  released = std::exchange(lock_clients_[partition], std::move(client));
}

void Connection::put_repository_client(std::shared_ptr<vorn_revision::protocol::Repository> client) {
  std::shared_ptr<vorn_revision::protocol::Repository> released;
  std::lock_guard lock(mu_);
  released = std::exchange(repository_client_, std::move(client));
}

// Returns null when the partition has no client.
std::shared_ptr<vorn_revision::protocol::Lock> Connection::lock_client(vorn_base::types::Partition partition) const {
  std::lock_guard lock(mu_);
  auto found = lock_clients_.find(partition);
  return found == lock_clients_.end() ? nullptr : found->second;
}

// Waits for the service, then reuses the partition's client or makes one. A failed wait marks the
// whole connection failed, while a failure to make one client is just returned. `mu_` is not held
// across the await, so two callers that both miss each make a client, and the one stored last
// stays cached.
boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Revision>, ProtocolError>>
Connection::revision_for(vorn_base::types::Partition partition) {
  auto ready = co_await revision_ready->wait();
  if (!ready) {
    mark_failed();
    co_return std::unexpected(std::move(ready).error());
  }
  {
    std::lock_guard lock(mu_);
    if (auto found = revision_clients_.find(partition); found != revision_clients_.end()) co_return found->second;
  }
  // Passes a weak reference because the connection will own the client; a strong one would form a
  // cycle.
  auto op = protocol->revision(weak_from_this(), url.text, auth_endpoint, identity, partition, supplied_credentials);
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  put_revision_client(partition, *made);
  co_return *made;
}

boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Lock>, ProtocolError>>
Connection::lock_for(vorn_base::types::Partition partition) {
  auto ready = co_await lock_ready->wait();
  if (!ready) {
    mark_failed();
    co_return std::unexpected(std::move(ready).error());
  }
  if (auto found = lock_client(partition)) co_return found;
  // Lock clients are not made on demand, so a partition without one is reported as unsupported.
  co_return std::unexpected(ProtocolError(vorn_base::error::NotSupported{"no lock service for this partition"}));
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> Connection::revision() {
  auto op = revision_for(partition_);
  auto made = co_await std::move(op);
  co_return made;
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> Connection::lock() {
  auto op = lock_for(partition_);
  auto made = co_await std::move(op);
  co_return made;
}

// Unlike revision, lock and repository, there is no readiness flag to wait for: the client is made
// on the first request for its partition.
boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Admin>, ProtocolError>>
Connection::admin_for(vorn_base::types::Partition partition) {
  {
    std::lock_guard lock(mu_);
    if (auto found = admin_clients_.find(partition); found != admin_clients_.end()) co_return found->second;
  }
  auto op = protocol->admin(weak_from_this(), url.text, auth_endpoint, identity, partition, supplied_credentials);
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  std::shared_ptr<vorn_revision::protocol::Admin> released;
  {
    std::lock_guard lock(mu_);
    released = std::exchange(admin_clients_[partition], *made);
  }
  co_return *made;
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> Connection::admin() {
  auto op = admin_for(partition_);
  auto made = co_await std::move(op);
  co_return made;
}

boost::asio::awaitable<std::expected<std::shared_ptr<vorn_revision::protocol::Repository>, ProtocolError>>
Connection::repository_client() {
  auto ready = co_await repository_ready->wait();
  if (!ready) {
    mark_failed();
    co_return std::unexpected(std::move(ready).error());
  }
  std::lock_guard lock(mu_);
  // Readiness alone does not prove that a client was stored, so a null one becomes an error here
  // instead of reaching the caller.
  if (!repository_client_) co_return std::unexpected(not_connected());
  co_return repository_client_;
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> Connection::repository() {
  auto op = repository_client();
  auto made = co_await std::move(op);
  co_return made;
}

vorn_revision::protocol::ProtocolResult<void> Connection::ensure_storage_connected() {
  auto ready = co_await storage_ready->wait();
  if (!ready) {
    mark_failed();
    co_return std::unexpected(std::move(ready).error());
  }
  co_return std::expected<void, ProtocolError>{};
}

// Does not wait. Before `finish_storage` has stored a connector it answers "not connected", which
// is why `pool` awaits `ensure_storage_connected` first.
std::expected<std::shared_ptr<session::StorageConnector>, ProtocolError> Connection::storage_connector_typed() {
  std::shared_lock lock(connector_mu_);
  if (!storage_connector_) return std::unexpected(not_connected());
  return storage_connector_;
}

std::shared_ptr<vorn_revision::protocol::StorageConnector> Connection::storage_connector() {
  auto connector = storage_connector_typed();
  if (!connector) return nullptr;
  return *connector;
}

// Keeps one pool per partition and reuses it if it serves the session name and has not been
// invalidated. Otherwise the new pool takes its place in the map, while callers holding the old
// one keep it alive.
boost::asio::awaitable<std::expected<std::shared_ptr<session::SessionPool>, ProtocolError>> Connection::pool(
    vorn_base::types::Partition partition, std::string session_name) {
  auto ready = co_await ensure_storage_connected();
  if (!ready) co_return std::unexpected(std::move(ready).error());
  {
    std::lock_guard lock(mu_);
    auto found = session_pools_.find(partition);
    if (found != session_pools_.end() && found->second->serves(session_name) && !found->second->invalidated())
      co_return found->second;
  }
  auto connector = storage_connector_typed();
  if (!connector) co_return std::unexpected(std::move(connector).error());
  auto op = (*connector)->pool(partition, std::move(session_name));
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  std::shared_ptr<session::SessionPool> released;
  {
    std::lock_guard lock(mu_);
    released = std::exchange(session_pools_[partition], *made);
  }
  co_return *made;
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::SessionPool>> Connection::session_pool(
    std::string session_name, vorn_base::types::Partition partition) {
  auto op = pool(partition, std::move(session_name));
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return std::shared_ptr<vorn_revision::protocol::SessionPool>(*made);
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_storage::store_access::StorageSession>>
Connection::session(vorn_base::types::Partition partition, std::string session_name) {
  auto op = pool(partition, std::move(session_name));
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return (*made)->session();
}

bool Connection::storage_refused() const { return storage_ready->refused(); }

// Empties the map first, so later `pool` calls build new pools, then marks the old ones outside
// the lock for callers that still hold them.
void Connection::invalidate_all_sessions() {
  std::map<vorn_base::types::Partition, std::shared_ptr<session::SessionPool>> pools;
  {
    std::lock_guard lock(mu_);
    pools.swap(session_pools_);
  }
  for (const auto& [partition, pool] : pools) pool->mark_invalidated();
}

// The first call decides for the life of the connection. With 8 first and 32 later, both get the
// 8-permit semaphore; with 0 first, every later call gets null as well.
std::shared_ptr<platform::async::Semaphore> Connection::cache_get_permits(size_t permits) {
  std::call_once(permits_once_, [&] {
    if (permits == 0) return;
    get_permits_ =
        std::make_shared<platform::async::Semaphore>(std::min(permits, platform::async::Semaphore::kMaxPermits));
  });
  return get_permits_;
}

// The compression mode is filled in only when the environment supplied one; the auth URL is set
// regardless.
std::optional<vorn_revision::protocol::EnvironmentAnswer> Connection::environment() const {
  vorn_revision::protocol::EnvironmentAnswer answer;
  if (environment_config.config && environment_config.config->compression_mode)
    answer.compression_mode = environment_config.config->compression_mode->value;
  answer.auth_url = auth_endpoint.url;
  return answer;
}

void Connection::mark_failed() {
  // The exchange lets one caller through, so removal and the warning happen once however many
  // waits fail together.
  if (failed.exchange(true)) return;
  std::vector<SharedConnection> released;  // may hold the last references: let them go after the lock
  {
    std::lock_guard lock(registry().mu);
    auto& connections = registry().connections;
    for (auto it = connections.begin(); it != connections.end();) {
      // Matches by pointer, not by key: the same connection may be registered under more than one
      // key, and its old key may by now hold a newer connection that must stay.
      if (it->second.get() == this) {
        released.push_back(std::move(it->second));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `released` is still in scope here, so `url` remains valid even if the registry held the last
  // references.
  VORN_LOG(Level::Warn, kTarget, "Connection to {} failed", url.text);
}

vorn_revision::protocol::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Connection>>
Connection::connect_module(vorn_base::types::Partition repository_id) {
  auto [identity_token, access_token] = supplied_credentials->tokens();
  // Goes through the registry like any other call, so it may return an already registered
  // connection, even this one: the partition is not part of the key. The 10 is the number of
  // storage clients and counts only if a new connection is established.
  auto op =
      connect(url.text, identity, std::move(identity_token), std::move(access_token), repository_id, 10, auth_mode);
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return std::shared_ptr<vorn_revision::protocol::Connection>(*made);
}

void set_establishment(std::shared_ptr<const Establishment> establishment) {
  std::lock_guard lock(establishment_mu);
  installed_establishment_slot() = std::move(establishment);
}

// Tries the exact key first and erases the entry if it has failed. A caller that names an identity
// or supplies tokens gets nothing beyond that match.
SharedConnection find_connection(const std::string& url, const std::string& identity, bool tokens_supplied,
                                 auth::mode::AuthMode auth_mode) {
  const std::string store = credential_store();
  SharedConnection released;  // a removed entry may be the last reference: let it go after the lock
  std::lock_guard lock(registry().mu);
  auto& connections = registry().connections;
  auto exact = connections.find(Key(url, identity, store, tokens_supplied, auth_mode));
  if (exact != connections.end()) {
    if (!exact->second->failed.load()) return exact->second;
    released = std::move(exact->second);
    connections.erase(exact);
  }
  if (!identity.empty() || tokens_supplied) return nullptr;
  // Any identity's connection serves a caller that names none, but only when
  // it is the only one: with two identities the choice would be arbitrary.
  SharedConnection only;
  // Connections made with supplied tokens are skipped, as are failed ones. With live entries for
  // identities "a" and "b" the result is null; if "b" has failed, "a" is returned.
  for (const auto& [key, connection] : connections) {
    const auto& [key_url, key_identity, key_store, key_tokens, key_mode] = key;
    if (key_url != url || key_tokens || key_store != store || key_mode != auth_mode) continue;
    if (connection->failed.load()) continue;
    if (only) return nullptr;
    only = connection;
  }
  return only;
}

// `tokens_supplied` must have the value that `connect` computes for the same caller, or the lookup
// will miss this entry. A connection already under the key is replaced and released after the
// lock.
void register_connection(const SharedConnection& connection, bool tokens_supplied) {
  Key key(connection->url.text, connection->identity, credential_store(), tokens_supplied, connection->auth_mode);
  SharedConnection replaced;
  std::lock_guard lock(registry().mu);
  auto& slot = registry().connections[std::move(key)];
  replaced = std::move(slot);
  slot = connection;
}

boost::asio::awaitable<ConnectResult> connect(std::string remote, std::string identity, std::string identity_token,
                                              std::string access_token, vorn_base::types::Partition partition,
                                              uint32_t storage_clients, auth::mode::AuthMode auth_mode) {
  auto parsed = parse(remote);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  // One non-empty token is enough to count as supplied.
  const bool tokens_supplied = !identity_token.empty() || !access_token.empty();
  if (auto found = find_connection(parsed->url.text, identity, tokens_supplied, auth_mode)) {
    if (!identity.empty()) found->supplied_credentials->update(identity_token, access_token);
    co_return found;
  }
  auto establish = establishment();
  // No callback installed is an ordinary error for the caller, reached only when no registered
  // connection could be reused.
  if (!establish) {
    co_return std::unexpected(
        ProtocolError(vorn_base::error::NotSupported{"connection establishment is not available in this build"}));
  }
  // The strings are moved only now, because the lookup and the token update above still needed
  // them.
  Establish request{.remote = std::move(*parsed),
                    .identity = std::move(identity),
                    .identity_token = std::move(identity_token),
                    .access_token = std::move(access_token),
                    .partition = partition,
                    .storage_clients = storage_clients,
                    .auth_mode = auth_mode};
  // The local `establish` pointer lives in the coroutine frame and keeps the callback alive until
  // the await has finished.
  auto op = (*establish)(std::move(request));
  auto made = co_await std::move(op);
  co_return made;
}

}  // namespace vorn_transport::connection
