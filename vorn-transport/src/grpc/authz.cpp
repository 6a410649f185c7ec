/*
 * Obtains a repository's tokens through an exchange, keeps them current in the background, and
 * writes them into call metadata. repository_authz answers from the connection's cache or runs the
 * exchange, wraps the result in a GRPCAuth and spawns a refresher that holds it weakly. The
 * refresher swaps both tokens under the GRPCAuth's lock, while the interceptors copy the current
 * one out for each call, so clients need no rebuild after a refresh. Separate mutexes guard the
 * token pair, the cache and the replaceable exchange, and none of them is held across a co_await.
 */
#include "vorn-transport/src/grpc/authz.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/async/time.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc_call.h"

namespace vorn_transport::grpc {

namespace {

using vorn_base::log::Level;
using namespace std::chrono_literals;

std::mutex exchange_mu;
// guarded by exchange_mu
std::shared_ptr<const Exchange>& exchange_override_slot() {
  static auto& value = *platform::lifetime::keep_until_exit<std::shared_ptr<const Exchange>>();
  return value;
}

boost::asio::awaitable<auth::exchange::AuthTokens> run_exchange(auth::AuthEndpoint auth, std::string host,
                                                                std::string identity, std::string identity_token,
                                                                std::string access_token,
                                                                vorn_base::types::Partition partition) {
  std::shared_ptr<const Exchange> override;
  {
    // Copying the shared_ptr keeps the callable alive through the co_await even if set_exchange
    // swaps the slot meanwhile, and the inner scope drops the lock before the coroutine suspends.
    std::lock_guard lock(exchange_mu);
    override = exchange_override_slot();
  }
  if (override) {
    auto op = (*override)(std::move(auth), std::move(host), std::move(identity), std::move(identity_token),
                          std::move(access_token), partition);
    auto tokens = co_await std::move(op);
    co_return tokens;
  }
  auto op = auth::exchange::auth_exchange(std::move(auth), std::move(host), std::move(identity),
                                          std::move(identity_token), std::move(access_token), partition);
  auto tokens = co_await std::move(op);
  co_return tokens;
}

// Waits 60 s, or less when the supplied credentials change.
boost::asio::awaitable<void> await_refresh(platform::async::WatchReceiver<uint64_t>& signal) {
  auto changed = signal.changed();
  // Index 0 is the change signal, index 1 the timer. Without the second sleep at the end, a signal
  // that has ended would send the refresher straight into another exchange.
  auto outcome = co_await platform::async::race(std::move(changed), platform::async::sleep(60s));
  if (outcome.index() == 1) co_return;
  if (std::get<0>(outcome)) {
    VORN_LOG(Level::Detail, kTarget, "Credentials replaced, refreshing the authorization now");
    co_return;
  }
  // The credentials went away: refresh on the timer alone.
  co_await platform::async::sleep(60s);
}

boost::asio::awaitable<void> grpc_auth_refresher(auth::AuthEndpoint auth, std::string host, std::string identity,
                                                 std::weak_ptr<GRPCAuth> weak,
                                                 std::shared_ptr<connection::SuppliedCredentials> credentials,
                                                 platform::async::WatchReceiver<uint64_t> signal,
                                                 vorn_base::types::Partition partition) {
  for (;;) {
    co_await await_refresh(signal);
    // This lock is what ends the task: once nothing else owns the GRPCAuth, the next wake-up
    // returns before another exchange. While an exchange runs, held keeps the object alive so that
    // replace() has a valid target.
    auto held = weak.lock();
    if (!held) co_return;
    auto [identity_token, access_token] = credentials->tokens();
    auto op = run_exchange(auth, host, identity, std::move(identity_token), std::move(access_token), partition);
    auto tokens = co_await std::move(op);
    held->replace(std::move(tokens.login_token), std::move(tokens.authorization));
  }
}

}  // namespace

namespace test_hooks {
void set_exchange(std::shared_ptr<const Exchange> exchange) {
  std::lock_guard lock(exchange_mu);
  exchange_override_slot() = std::move(exchange);
}
}  // namespace test_hooks

GRPCAuth::GRPCAuth(std::string host, std::string authentication_token, std::string authorization_token,
                   std::optional<std::string> plaintext_host)
    : host_(std::move(host)),
      plaintext_host_(std::move(plaintext_host)),
      authentication_token_(std::move(authentication_token)),
      authorization_token_(std::move(authorization_token)) {}

// Returned by value, since a reference would be read after the lock is gone, while replace() may
// be writing.
std::string GRPCAuth::authentication_token() const {
  std::shared_lock lock(mu_);
  return authentication_token_;
}

std::string GRPCAuth::authorization_token() const {
  std::shared_lock lock(mu_);
  return authorization_token_;
}

void GRPCAuth::replace(std::string authentication_token, std::string authorization_token) {
  std::unique_lock lock(mu_);
  authentication_token_ = std::move(authentication_token);
  authorization_token_ = std::move(authorization_token);
}

std::expected<void, ::grpc::Status> inject_authorization(Metadata& metadata, const std::string& token,
                                                         const std::optional<std::string>& plaintext_host) {
  // An empty token passes before the TLS check, so a call without credentials still goes out on a
  // plaintext connection.
  if (token.empty()) return {};
  const std::string value = "Bearer " + token;
  if (!grpc_call::check_metadata_value(value))
    return std::unexpected(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "failed to parse metadata value"));
  if (plaintext_host) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION,
                       fmt::format("refusing to send credentials without TLS to {}", *plaintext_host)));
  }
  // Erasing comes after both refusals, so refused metadata stays as it was, and before the append,
  // so exactly one authorization entry remains.
  std::erase_if(metadata, [](const auto& entry) { return entry.first == "authorization"; });
  metadata.emplace_back("authorization", value);
  return {};
}

std::expected<void, ::grpc::Status> AuthzInterceptor::intercept(Metadata& metadata) const {
  auto injected = inject_authorization(metadata, auth->authorization_token(), auth->plaintext_host());
  if (!injected) return injected;
  if (!partition.is_zero()) {
    // The explicit length keeps zero bytes inside the partition; a C-string conversion would stop
    // at the first one.
    const std::string bytes(reinterpret_cast<const char*>(partition.bytes.data()), partition.bytes.size());
    metadata.emplace_back("vorn-partition-bin", bytes);
    metadata.emplace_back("wyv-repository-id-bin", bytes);
  }
  return {};
}

std::expected<void, ::grpc::Status> AuthnInterceptor::intercept(Metadata& metadata) const {
  return inject_authorization(metadata, auth->authentication_token(), auth->plaintext_host());
}

boost::asio::awaitable<std::shared_ptr<GRPCAuth>> GRPCConnection::repository_authz(
    vorn_base::types::Partition partition, std::string identity, auth::AuthEndpoint auth,
    std::shared_ptr<connection::SuppliedCredentials> credentials) {
  // The partition and the identity are part of the key, so tokens exchanged for one partition are
  // not handed to a client of another.
  AuthzKey key(auth.to_string(), identity, partition.to_string(), credentials->from_supplied_credentials(),
               connection::credential_store());
  {
    std::lock_guard lock(authz_mu_);
    auto found = authz_cache_.find(key);
    if (found != authz_cache_.end()) co_return found->second;
  }
  std::string host = url_.host;
  auto [tokens, signal] = credentials->tokens_and_signal();
  auto op = run_exchange(auth, host, identity, tokens.first, tokens.second, partition);
  auto exchanged = co_await std::move(op);
  // Tokens of an authentication server go only over TLS or to this machine;
  // a server without authentication gets unsigned identity tokens anywhere.
  std::optional<std::string> plaintext_host;
  // For http to another host with an authentication endpoint set, plaintext_host is filled and
  // inject_authorization later refuses every non-empty token. With https, a loopback URL or an
  // empty endpoint it stays unset.
  if (!auth.to_string().empty() && url_.scheme == "http" && !auth::is_loopback_http_url(url_.text))
    plaintext_host = host;
  auto made = std::make_shared<GRPCAuth>(host, std::move(exchanged.login_token), std::move(exchanged.authorization),
                                         std::move(plaintext_host));
  // The refresher takes made as a weak_ptr, so the endless task does not keep the tokens alive by
  // itself. Its later exchanges use the user_id this exchange returned, not the identity passed
  // in.
  auto refresher = vorn_base::runtime::spawned_task(
      grpc_auth_refresher(auth, host, std::move(exchanged.user_id), made, credentials, std::move(signal), partition));
  vorn_base::runtime::net_runtime().spawn(std::move(refresher).into_awaitable());
  {
    std::lock_guard lock(authz_mu_);
    authz_cache_[std::move(key)] = made;
  }
  co_return made;
}

}  // namespace vorn_transport::grpc
