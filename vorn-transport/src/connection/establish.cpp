/*
 * Turns a connect request into a registered Connection, then connects its modules on the network
 * runtime. The foreground coroutine fetches the server's environment, checks the advertised
 * addresses and settles who the caller is before it looks in the registry; a hit returns the
 * connection already there. On a miss it spawns the background coroutine and returns without
 * waiting for any module. From then on failures travel through the connection's four readiness
 * latches, so code that needs a module has to wait on its latch. The tasks share the connection,
 * its supplied credentials and the connector's list of abort handles.
 */
#include "vorn-transport/src/connection/establish.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/util.h"
#include "vorn-error-set/src/location.h"
#include "vorn-transport/src/auth/authentication.h"
#include "vorn-transport/src/auth/exchange.h"
#include "vorn-transport/src/session/storage_session.h"

namespace vorn_transport::connection {

namespace {

namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_base::types::Partition;
using vorn_error_set::location::Location;

ProtocolError with_context(ProtocolError error, std::string context) {
  error.push_trace(Location::with_context(std::move(context)));
  return error;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// The default partition stands for no particular repository: a connection with it skips the token
// exchange and gets no revision or lock client.
bool is_zero(const Partition& partition) { return partition == Partition{}; }

// A TLS remote whose advertised endpoints drop TLS would leak the session.
std::expected<void, ProtocolError> check_endpoint_security(const Url& remote,
                                                           const types::EnvironmentConfig& environment) {
  if (!authenticates_server(remote)) return {};
  // The array's order decides which module a refusal names: with both storage and revision
  // downgraded, storage is the one reported.
  const std::pair<std::string_view, std::string> modules[] = {
      {"storage", environment.storage_url(remote.text)},
      {"revision", environment.revision_url(remote.text)},
      {"lock", environment.lock_url(remote.text)},
      {"repository", environment.repository_url(remote.text)},
      {"notification", environment.notification_url(remote.text)},
  };
  for (const auto& [module, text] : modules) {
    if (text == remote.text) continue;
    auto parsed = vorn_credential::util::whatwg_url(text);
    // An address that does not parse counts as not authenticating the server, so it is refused
    // rather than passed on to a module.
    if (parsed && authenticates_server(*parsed)) continue;
    return std::unexpected(ProtocolError(leaf::NotSupported{
        fmt::format("connecting to the {} endpoint {} advertised by {}, which does not authenticate the server", module,
                    text, remote.text)}));
  }
  return {};
}

// Credentials never travel in the clear to a host off this machine, whether
// the remote or an endpoint it advertises is the plaintext one.
std::expected<void, ProtocolError> check_credentials_stay_encrypted(const Url& remote,
                                                                    const types::EnvironmentConfig& environment) {
  const std::string texts[] = {remote.text,
                               environment.storage_url(remote.text),
                               environment.revision_url(remote.text),
                               environment.lock_url(remote.text),
                               environment.repository_url(remote.text),
                               environment.notification_url(remote.text)};
  for (const auto& text : texts) {
    auto parsed = vorn_credential::util::whatwg_url(text);
    if (parsed && (authenticates_server(*parsed) || is_loopback_host(parsed->host))) continue;
    return std::unexpected(ProtocolError(leaf::NotSupported{fmt::format(
        "connecting to {} would send credentials without TLS; use a scheme ending in \"s\" or a loopback host",
        text)}));
  }
  return {};
}

// The exchange has an error type of its own, so the kinds that callers tell apart are rebuilt here
// as protocol errors. Any other kind is wrapped whole as an internal error, and a new one stays
// internal until it gets a line here.
ProtocolError from_exchange(auth::exchange::ExchangeError error) {
  if (error.is<leaf::NotAuthenticated>()) return ProtocolError(leaf::NotAuthenticated{});
  if (error.is<leaf::NotAuthorized>()) return ProtocolError(leaf::NotAuthorized{});
  if (error.is<leaf::Disconnected>()) return ProtocolError(leaf::Disconnected{});
  if (error.is<leaf::SlowDown>()) return ProtocolError(leaf::SlowDown{});
  if (error.is<leaf::Maintenance>()) return ProtocolError(leaf::Maintenance{});
  if (error.is<leaf::NotFound>()) return ProtocolError(leaf::NotFound{});
  if (error.is<leaf::NoRemote>()) return ProtocolError(leaf::NoRemote{});
  return ProtocolError::internal_with_context(std::move(error), "authorization failure");
}

// What the background coroutine needs, held by value because connect_impl returns while it may
// still be running. Holding the connection also keeps environment_config alive, which background
// reads by reference.
struct Background {
  std::string url;
  auth::AuthEndpoint endpoint;
  std::string identity;
  std::string domain;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<traits::Environment> environment;  // kept alive for the task's life
  Connector connector;
  Partition partition;
  uint32_t storage_clients = 1;
};

// Shared tally of one connection's storage tasks. It must start at the full number of tasks before
// the first is spawned: a higher count would leave storage_ready open, a lower one would complete
// it while clients are still connecting.
struct StorageRun {
  std::atomic<uint32_t> running;
  std::mutex mu;
  std::optional<ProtocolError> first_failure;  // guarded by mu
  explicit StorageRun(uint32_t n) : running(n) {}
};

boost::asio::awaitable<void> storage_task(std::shared_ptr<Connection> connection, std::string remote,
                                          auth::AuthEndpoint endpoint, std::string identity, Partition partition,
                                          uint32_t index, std::shared_ptr<StorageRun> run) {
  auto op = connection->protocol->storage(connection, remote, endpoint, identity, partition, index,
                                          connection->supplied_credentials);
  auto made = co_await std::move(op);
  if (made) {
    // The protocol returns the general storage interface, but the connection takes clients that
    // can open sessions. A client of another type becomes a failure here instead of a null entry
    // among the storage clients.
    auto typed = std::dynamic_pointer_cast<session::SessionStorage>(*made);
    if (typed) {
      connection->add_storage_client(std::move(typed));
    } else {
      made = std::unexpected(ProtocolError::internal("the storage client opens no sessions"));
    }
  }
  if (!made) {
    // The failure must be stored before the count goes down; otherwise the last task could read
    // first_failure before this one had written it.
    std::lock_guard lock(run->mu);
    if (!run->first_failure) run->first_failure = std::move(made).error();
  }
  // fetch_sub returns the count before the subtraction. With two clients, the first to finish sees
  // 2 and leaves; the second sees 1 and reports for both.
  if (run->running.fetch_sub(1) != 1) co_return;
  std::optional<ProtocolError> failure;
  {
    std::lock_guard lock(run->mu);
    failure = std::move(run->first_failure);
  }
  if (failure) {
    connection->storage_ready->complete(std::unexpected(std::move(*failure)));
    co_return;
  }
  (void)connection->finish_storage();
  connection->storage_ready->complete({});
}

boost::asio::awaitable<void> revision_task(std::shared_ptr<Connection> connection, std::string remote,
                                           auth::AuthEndpoint endpoint, std::string identity, Partition partition) {
  auto op = connection->protocol->revision(connection, remote, endpoint, identity, partition,
                                           connection->supplied_credentials);
  auto made = co_await std::move(op);
  if (!made) {
    connection->revision_ready->complete(std::unexpected(std::move(made).error()));
    co_return;
  }
  // The client goes in before the latch opens, so that a waiter woken by the latch finds it. The
  // lock and repository tasks keep the same order.
  connection->put_revision_client(partition, std::move(*made));
  connection->revision_ready->complete({});
}

boost::asio::awaitable<void> lock_task(std::shared_ptr<Connection> connection, std::string remote,
                                       auth::AuthEndpoint endpoint, std::string identity, Partition partition) {
  auto op =
      connection->protocol->lock(connection, remote, endpoint, identity, partition, connection->supplied_credentials);
  auto made = co_await std::move(op);
  if (!made) {
    connection->lock_ready->complete(std::unexpected(std::move(made).error()));
    co_return;
  }
  connection->put_lock_client(partition, std::move(*made));
  connection->lock_ready->complete({});
}

boost::asio::awaitable<void> repository_task(std::shared_ptr<Connection> connection, std::string remote,
                                             auth::AuthEndpoint endpoint, std::string identity) {
  auto op = connection->protocol->repository(connection, remote, endpoint, identity, connection->supplied_credentials);
  auto made = co_await std::move(op);
  if (!made) {
    connection->repository_ready->complete(std::unexpected(std::move(made).error()));
    co_return;
  }
  connection->put_repository_client(std::move(*made));
  connection->repository_ready->complete({});
}

void start(const Connector& connector, boost::asio::awaitable<void> body) {
  auto task = vorn_base::runtime::spawned_task(std::move(body));
  auto handle = vorn_base::runtime::net_runtime().spawn(std::move(task).into_awaitable());
  std::lock_guard lock(*connector.tasks_mu);
  connector.tasks->push_back(handle.abort_handle());
}

// Runs the token exchange if one is due, then starts the module tasks without waiting for them.
// All four latches get an outcome: from here when the exchange fails, otherwise from the module's
// task, or from here for a module that is not needed.
boost::asio::awaitable<void> background(Background run) {
  auto& connection = run.connection;
  if (!is_zero(run.partition)) {
    if (run.endpoint.to_string().empty()) {
      VORN_LOG(Level::Detail, kTarget, "Unauthenticated server, no token exchange");
    } else {
      // Tokens are read when the exchange is about to run, not taken from the request, so an
      // update by a later connect that found this connection is used if it came first.
      auto [identity_token, access_token] = connection->supplied_credentials->tokens();
      auto op = auth::exchange::exchange(run.domain, run.endpoint, run.identity, std::move(identity_token),
                                         std::move(access_token), run.partition);
      auto exchanged = co_await std::move(op);
      if (!exchanged) {
        VORN_LOG(Level::Detail, kTarget, "Auth exchange failed: {}", exchanged.error().to_string());
        auto error = with_context(from_exchange(std::move(exchanged).error()), "authorization failure");
        // No module task will be started, so nothing else would complete these latches and their
        // waiters would hang. Each latch takes an error of its own, hence three clones and a move
        // for the last.
        connection->storage_ready->complete(std::unexpected(vorn_storage::store_access::clone(error)));
        connection->revision_ready->complete(std::unexpected(vorn_storage::store_access::clone(error)));
        connection->lock_ready->complete(std::unexpected(vorn_storage::store_access::clone(error)));
        connection->repository_ready->complete(std::unexpected(std::move(error)));
        co_return;
      }
    }
  }
  const auto& environment = connection->environment_config;
  const std::string storage_url = environment.storage_url(run.url);
  auto storage_run = std::make_shared<StorageRun>(run.storage_clients);
  for (uint32_t index = 0; index < run.storage_clients; ++index)
    start(run.connector,
          storage_task(connection, storage_url, run.endpoint, run.identity, run.partition, index, storage_run));
  if (!is_zero(run.partition)) {
    start(run.connector,
          revision_task(connection, environment.revision_url(run.url), run.endpoint, run.identity, run.partition));
    start(run.connector,
          lock_task(connection, environment.lock_url(run.url), run.endpoint, run.identity, run.partition));
  } else {
    // Success here means there is nothing to wait for, not that a client exists.
    connection->revision_ready->complete({});
    connection->lock_ready->complete({});
  }
  start(run.connector, repository_task(connection, environment.repository_url(run.url), run.endpoint, run.identity));
}

// The identity the connection runs as; the caller's when it names one.
boost::asio::awaitable<std::expected<std::string, ProtocolError>> settle_identity(const Establish& request,
                                                                                  const auth::AuthEndpoint& endpoint,
                                                                                  const std::string& domain) {
  std::string identity = request.identity;
  // Without an authentication service the name is taken as given, even an empty one. With a
  // service, a name that comes with an access token is also accepted here without a lookup.
  if (endpoint.to_string().empty()) co_return identity;
  if (!identity.empty() && !request.access_token.empty()) co_return identity;
  if (!identity.empty()) {
    auto op = vorn_credential::token_store::load_user_token(domain, endpoint.to_string(), identity,
                                                            request.identity_token, request.access_token);
    auto token = co_await std::move(op);
    if (token) co_return identity;
    // A missing token means the user has to sign in; other failures of the store are reported as
    // internal, so that they are not mistaken for that.
    if (token.error().is<leaf::TokenNotFound>()) {
      VORN_LOG(Level::Detail, kTarget, "No token stored for identity {} at {}", identity, endpoint.to_string());
      co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
    }
    co_return std::unexpected(ProtocolError::internal_with_context(std::move(token).error(), "loading user token"));
  }
  auto op = auth::exchange::auth_exchange(endpoint, domain, "", request.identity_token, request.access_token,
                                          request.partition);
  auto tokens = co_await std::move(op);
  identity = tokens.user_id;
  if (!identity.empty()) co_return identity;
  // The stored identities only pick the error: with one on file but no user resolved the result is
  // NotAuthorized, with none it is NotAuthenticated.
  auto stored_op = vorn_credential::token_store::load_identities(endpoint.to_string());
  auto stored = co_await std::move(stored_op);
  if (!stored.empty()) co_return std::unexpected(ProtocolError(leaf::NotAuthorized{}));
  co_return std::unexpected(ProtocolError(leaf::NotAuthenticated{}));
}

}  // namespace

// The lower bound keeps storage from hanging: with 0 clients background would start no storage
// task, and nothing would complete storage_ready.
uint32_t storage_pool_size(uint32_t requested) { return std::clamp<uint32_t>(requested, 1, 10); }

boost::asio::awaitable<ConnectResult> connect_impl(Establish request) {
  const Url& url = request.remote.url;
  std::string domain = url.host.empty() ? url.text : url.host;
  if (auto parsed = vorn_credential::util::parse_url(url.text))
    domain = vorn_credential::util::domain_from_url_or_url(*parsed);

  auto environment_op = request.remote.protocol->environment({}, url.text);
  auto environment = co_await std::move(environment_op);
  if (!environment)
    co_return std::unexpected(with_context(std::move(environment).error(), fmt::format("connect: {}", url.text)));
  auto get_op = (*environment)->get();
  auto config = co_await std::move(get_op);
  if (!config) co_return std::unexpected(with_context(std::move(config).error(), "failed to get environment config"));
  VORN_LOG(Level::Detail, kTarget, "Server environment config from {}: {}", url.text, config->debug());

  // Runs with or without authentication and before the registry lookup, so a remote that connected
  // earlier is refused too once it advertises a downgrade.
  if (auto secure = check_endpoint_security(url, *config); !secure)
    co_return std::unexpected(std::move(secure).error());

  auto selected = auth::authentication::select(request.auth_mode, *config);
  if (!selected)
    co_return std::unexpected(with_context(std::move(selected).error(), "selecting the authentication path"));
  // If no path is selected the endpoint stays none, and the encryption check, the identity lookup
  // and the token exchange are all skipped.
  auth::AuthEndpoint endpoint = auth::AuthEndpoint::none();
  if (*selected) {
    endpoint = (*selected)->first;
    VORN_LOG(Level::Detail, kTarget, "Authenticating over the {} path at {}",
             auth::mode::debug_text((*selected)->second), endpoint.to_string());
    if (auto encrypted = check_credentials_stay_encrypted(url, *config); !encrypted)
      co_return std::unexpected(std::move(encrypted).error());
  }

  // The identity is part of what the registry matches on, so it has to be settled before the
  // lookup.
  auto identity = co_await settle_identity(request, endpoint, domain);
  if (!identity) co_return std::unexpected(std::move(identity).error());

  const bool tokens_supplied = !request.identity_token.empty() || !request.access_token.empty();
  if (auto found = find_connection(url.text, *identity, tokens_supplied, request.auth_mode)) {
    // The modules were handed this same credentials object, so new tokens reach it without a
    // reconnect. A caller with no identity leaves the tokens as they are.
    if (!identity->empty()) found->supplied_credentials->update(request.identity_token, request.access_token);
    co_return found;
  }

  auto connection = std::make_shared<Connection>(
      url, endpoint, *identity, std::make_shared<SuppliedCredentials>(request.identity_token, request.access_token),
      *config, request.remote.protocol, request.auth_mode);
  connection->set_partition(request.partition);
  Connector connector;
  Background run{.url = url.text,
                 .endpoint = endpoint,
                 .identity = *identity,
                 .domain = domain,
                 .connection = connection,
                 .environment = *environment,
                 .connector = connector,
                 .partition = request.partition,
                 .storage_clients = storage_pool_size(request.storage_clients)};
  auto task = vorn_base::runtime::spawned_task(background(std::move(run)));
  auto handle = vorn_base::runtime::net_runtime().spawn(std::move(task).into_awaitable());
  connector.establishment = handle.abort_handle();
  connection->set_connector(std::move(connector));
  register_connection(connection, tokens_supplied);
  co_return connection;
}

// Goes through the registry's connect rather than connect_impl, so a matching connection can be
// reused without asking the server again. The request's connection_setting is passed on as the
// number of storage clients.
boost::asio::awaitable<vorn_revision::protocol::ConnectResult> seam_connect(
    vorn_revision::protocol::ConnectRequest request) {
  // Oidc is taken as the highest mode value: a number above it falls back to Auto instead of being
  // cast to a mode that does not exist. A mode added after Oidc needs this bound moved.
  const auto mode = request.connection_kind <= static_cast<uint32_t>(auth::mode::AuthMode::Oidc)
                        ? static_cast<auth::mode::AuthMode>(request.connection_kind)
                        : auth::mode::AuthMode::Auto;
  auto op = connect(std::move(request.remote_url), std::move(request.identity), std::move(request.identity_token),
                    std::move(request.access_token), request.partition, request.connection_setting, mode);
  auto made = co_await std::move(op);
  if (!made) co_return std::unexpected(std::move(made).error());
  co_return vorn_revision::protocol::SharedConnection(*made);
}

void install() {
  set_establishment(std::make_shared<const Establishment>(&connect_impl));
  vorn_revision::protocol::set_connector(std::make_shared<const vorn_revision::protocol::Connector>(&seam_connect));
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The slot is looked at during the first call and not again: if a connector was present then,
    // or is cleared later, further calls install nothing.
    if (!vorn_revision::protocol::connector()) install();
  });
}

}  // namespace vorn_transport::connection
