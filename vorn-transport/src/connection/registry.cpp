#include "vorn-transport/src/connection/registry.h"

#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_transport::connection {

namespace {

using vorn_base::log::Level;

// (URL text, identity, credential store, tokens supplied, mode)
using Key = std::tuple<std::string, std::string, std::string, bool, auth::mode::AuthMode>;

struct Registry {
  std::mutex mu;
  std::map<Key, SharedConnection> connections;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::mutex establishment_mu;
std::shared_ptr<const Establishment> installed_establishment;  // guarded by establishment_mu

std::shared_ptr<const Establishment> establishment() {
  std::lock_guard lock(establishment_mu);
  return installed_establishment;
}

}  // namespace

SuppliedCredentials::SuppliedCredentials(std::string identity_token, std::string access_token)
    : tokens_(std::move(identity_token), std::move(access_token)),
      changes_(platform::async::watch<uint64_t>(0).first) {}

std::pair<std::string, std::string> SuppliedCredentials::tokens() const {
  std::shared_lock lock(mu_);
  return tokens_;
}

std::pair<std::pair<std::string, std::string>, platform::async::WatchReceiver<uint64_t>>
SuppliedCredentials::tokens_and_signal() const {
  std::shared_lock lock(mu_);
  return {tokens_, changes_.subscribe()};
}

bool SuppliedCredentials::from_supplied_credentials() const {
  std::shared_lock lock(mu_);
  return !tokens_.first.empty() || !tokens_.second.empty();
}

void SuppliedCredentials::update(std::string identity_token, std::string access_token) {
  if (identity_token.empty() && access_token.empty()) return;
  {
    std::unique_lock lock(mu_);
    if (tokens_.first == identity_token && tokens_.second == access_token) return;
    VORN_LOG(Level::Debug, kTarget, "Adopting the credentials supplied for this call");
    tokens_ = {std::move(identity_token), std::move(access_token)};
  }
  (void)changes_.send(changes_.borrow() + 1);
}

void ServiceReady::complete(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  notify_.notify_waiters();
}

boost::asio::awaitable<ServiceReady::Outcome> ServiceReady::wait() {
  for (;;) {
    auto notified = notify_.notified();
    {
      std::lock_guard lock(mu_);
      if (outcome_) {
        if (*outcome_) co_return Outcome{};
        co_return std::unexpected(vorn_storage::store_access::clone(outcome_->error()));
      }
    }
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
      environment(std::move(environment_)),
      protocol(std::move(protocol_)),
      auth_mode(auth_mode_) {}

void set_establishment(std::shared_ptr<const Establishment> establishment) {
  std::lock_guard lock(establishment_mu);
  installed_establishment = std::move(establishment);
}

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
  for (const auto& [key, connection] : connections) {
    const auto& [key_url, key_identity, key_store, key_tokens, key_mode] = key;
    if (key_url != url || key_tokens || key_store != store || key_mode != auth_mode) continue;
    if (connection->failed.load()) continue;
    if (only) return nullptr;
    only = connection;
  }
  return only;
}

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
  const bool tokens_supplied = !identity_token.empty() || !access_token.empty();
  if (auto found = find_connection(parsed->url.text, identity, tokens_supplied, auth_mode)) {
    if (!identity.empty()) found->supplied_credentials->update(identity_token, access_token);
    co_return found;
  }
  auto establish = establishment();
  if (!establish) {
    co_return std::unexpected(
        ProtocolError(vorn_base::error::NotSupported{"connection establishment is not available in this build"}));
  }
  Establish request{.remote = std::move(*parsed),
                    .identity = std::move(identity),
                    .identity_token = std::move(identity_token),
                    .access_token = std::move(access_token),
                    .partition = partition,
                    .storage_clients = storage_clients,
                    .auth_mode = auth_mode};
  auto op = (*establish)(std::move(request));
  auto made = co_await std::move(op);
  co_return made;
}

}  // namespace vorn_transport::connection
