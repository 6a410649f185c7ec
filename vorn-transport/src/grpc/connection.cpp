#include "vorn-transport/src/grpc/connection.h"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/async/time.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-error-set/src/location.h"
#include "vorn-transport/src/connection/registry.h"
#include "vorn-transport/src/grpc_call.h"
#include "vorn-transport/src/status.h"
#include "vorn-transport/src/tls.h"
#include "vorn-transport/src/user_agent.h"

namespace vorn_transport::grpc {

namespace {

namespace leaf = vorn_base::error;
using connection::Url;
using vorn_base::log::Level;
using vorn_error_set::internal::StringError;
using vorn_error_set::location::Location;

std::optional<uint64_t> seconds_from(const char* name) {
  auto text = vorn_base::env::process_var(name);
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

int64_t elapsed_ms(platform::async::TimePoint since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - since).count();
}

ProtocolError invalid_remote(std::string_view remote, std::string reason) {
  return ProtocolError::internal_with_context(StringError{std::move(reason)},
                                              fmt::format("remote {} is invalid", remote));
}

// One slot per endpoint text: a lock held while a shared connect runs, and
// the connection last recorded.
struct Slot {
  platform::async::RwLock lock;
  std::weak_ptr<GRPCConnection> connection;  // guarded by lock
};

struct EndpointTable {
  platform::async::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;  // guarded by mu
};

EndpointTable& endpoints() {
  static EndpointTable* table = new EndpointTable();
  return *table;
}

// grpc++'s channel target for the endpoint: "host:port".
std::string channel_target(const Url& endpoint) {
  return fmt::format("{}:{}", endpoint.host, vorn_credential::util::known_port(endpoint).value_or(0));
}

// Waits on a blocking thread until the channel is ready, fails, or 5 s pass.
std::expected<void, std::string> wait_connected(const std::shared_ptr<::grpc::Channel>& channel) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  bool tried = false;
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return std::unexpected(std::string("the connection failed"));
    if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(std::string("the channel was shut down"));
    if (state == GRPC_CHANNEL_IDLE && tried) channel->GetState(true);
    tried = true;
    if (!channel->WaitForStateChange(state, deadline))
      return std::unexpected(std::string("no connection within 5000 ms"));
    state = channel->GetState(false);
  }
  return {};
}

}  // namespace

uint64_t keep_alive_interval_seconds() { return seconds_from("VORN_HTTP2_KEEP_ALIVE_INTERVAL").value_or(30); }
uint64_t keep_alive_timeout_seconds() { return seconds_from("VORN_HTTP2_KEEP_ALIVE_TIMEOUT").value_or(20); }

std::expected<Url, ProtocolError> endpoint_url(std::string_view remote) {
  auto url = vorn_credential::util::whatwg_url(remote);
  if (!url) return std::unexpected(invalid_remote(remote, std::move(url.error())));
  if (url->host.empty()) return std::unexpected(ProtocolError::internal(fmt::format("remote {} is invalid", remote)));
  const std::string scheme = connection::authenticates_server(*url) ? "https" : "http";
  std::string port;
  if (auto forced = vorn_base::env::process_var("VORN_GRPC_PORT")) {
    port = *forced;
  } else if (url->port) {
    port = std::to_string(*url->port);
  } else {
    port = scheme == "https" ? "443" : "41337";
  }
  auto endpoint = vorn_credential::util::whatwg_url(fmt::format("{}://{}:{}", scheme, url->host, port));
  if (!endpoint) return std::unexpected(invalid_remote(remote, std::move(endpoint.error())));
  return std::move(*endpoint);
}

GRPCConnection::GRPCConnection(Url url, std::weak_ptr<connection::Connection> owner,
                               std::shared_ptr<::grpc::Channel> channel, bool shared)
    : url_(std::move(url)), owner_(std::move(owner)), shared_(shared), channel_(std::move(channel)) {}

std::shared_ptr<::grpc::Channel> GRPCConnection::channel() const {
  std::shared_lock lock(channel_mu_);
  return channel_;
}

boost::asio::awaitable<ChannelResult> GRPCConnection::reconnect(uint32_t generation) {
  auto permit = co_await reconnect_lock_.acquire();
  const uint32_t current = generation_.load();
  if (current == 0) co_return std::unexpected(ProtocolError(leaf::Disconnected{}));
  if (current > generation) co_return channel();

  vorn_base::retry::Retry retry = vorn_base::retry::Retry::make(1'000, 30'000, RECONNECT_MAX_ATTEMPTS - 1, 0.5f);
  size_t attempt = 1;
  for (;;) {
    VORN_LOG(Level::Info, kTarget, "Reconnecting to {} attempt {} / {}", url_.text, attempt, RECONNECT_MAX_ATTEMPTS);
    const auto started = platform::async::now();
    auto connected = co_await connect_to_endpoint(url_, shared_);
    if (connected) {
      const uint32_t next = generation_.fetch_add(1) + 1;
      VORN_LOG(Level::Detail, kTarget, "gRPC reconnection to {} complete in {}ms ({} -> {})", url_.text,
               elapsed_ms(started), generation, next);
      {
        std::unique_lock lock(channel_mu_);
        channel_ = *connected;
      }
      VORN_LOG(Level::Info, kTarget, "Reconnected to {}", url_.text);
      co_return std::move(*connected);
    }
    VORN_LOG(Level::Detail, kTarget, "Reconnect attempt failed: {}", connected.error().to_string());
    const bool again = co_await backoff(retry);
    if (!again) {
      VORN_LOG(Level::Detail, kTarget, "Reconnect attempts exhausted, giving up");
      generation_.store(0);
      if (auto owner = owner_.lock()) owner->failed.store(true);
      co_return std::unexpected(std::move(connected).error());
    }
    ++attempt;
  }
}

boost::asio::awaitable<std::expected<std::shared_ptr<GRPCConnection>, ProtocolError>> connect(
    std::string remote, std::weak_ptr<connection::Connection> owner, bool shared) {
  auto endpoint = endpoint_url(remote);
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());

  std::shared_ptr<Slot> slot;
  {
    auto guard = co_await endpoints().mu.lock();
    auto& entry = endpoints().slots[endpoint->text];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  std::optional<platform::async::WriteGuard> held;
  if (shared) {
    auto write = co_await slot->lock.write();
    held.emplace(std::move(write));
    if (auto live = slot->connection.lock(); live && live->generation() != 0) co_return live;
  }
  VORN_LOG(Level::Detail, kTarget, "gRPC connecting: {}", endpoint->text);
  const auto started = platform::async::now();
  auto channel = co_await connect_to_endpoint(*endpoint, shared);
  if (!channel) co_return std::unexpected(std::move(channel).error());
  VORN_LOG(Level::Detail, kTarget, "gRPC connected in {}ms: {}", elapsed_ms(started), endpoint->text);
  auto made = std::make_shared<GRPCConnection>(std::move(*endpoint), std::move(owner), std::move(*channel), shared);
  if (shared) slot->connection = made;
  co_return made;
}

boost::asio::awaitable<ChannelResult> connect_to_endpoint(Url endpoint, bool shared) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::min<uint64_t>(keep_alive_interval_seconds(), 2'000'000) * 1000));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              static_cast<int>(std::min<uint64_t>(keep_alive_timeout_seconds(), 2'000'000) * 1000));
  if (!shared) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Lock answers may list many locks: up to 32 MiB for that service, the
  // usual 4 MiB for every other (a method's limit only narrows the channel's).
  args.SetMaxReceiveMessageSize(kLockAnswerLimit);
  args.SetServiceConfigJSON(
      fmt::format(R"({{"methodConfig":[{{"name":[{{}}],"maxResponseMessageBytes":{}}},)"
                  R"({{"name":[{{"service":"wyv.lock.LockService"}}],"maxResponseMessageBytes":{}}}]}})",
                  kAnswerLimit, kLockAnswerLimit));

  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (endpoint.text.starts_with("https://")) {
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls::client_root_store()->pem;
    credentials = ::grpc::SslCredentials(ssl);
    if (!credentials) {
      co_return std::unexpected(ProtocolError::internal_with_context(
          StringError{"the TLS settings were refused"}, fmt::format("configuring TLS for {}", endpoint.text)));
    }
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  const std::string agent(user_agent());
  if (auto valid = grpc_call::check_metadata_value(agent); !valid) {
    co_return std::unexpected(ProtocolError::internal_with_context(
        StringError{"invalid user agent: " + valid.error()}, fmt::format("setting user agent for {}", endpoint.text)));
  }
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, agent);

  auto channel = ::grpc::CreateCustomChannel(channel_target(endpoint), credentials, args);
  auto wait = [channel] { return wait_connected(channel); };
  auto handle = vorn_base::runtime::net_runtime().spawn_blocking(std::move(wait));
  auto joined = co_await handle.join();
  if (!joined) {
    co_return std::unexpected(ProtocolError::internal_with_context(
        StringError{joined.error().is_cancelled() ? std::string("task was cancelled") : joined.error().message},
        fmt::format("gRPC connection task to {}", endpoint.text)));
  }
  if (!*joined) {
    ProtocolError error(leaf::Disconnected{});
    error.push_trace(
        Location::with_context(fmt::format("gRPC connection to {} failed: {}", endpoint.text, joined->error())));
    co_return std::unexpected(std::move(error));
  }
  co_return channel;
}

boost::asio::awaitable<bool> backoff(vorn_base::retry::Retry& retry) {
  const std::optional<uint64_t> delay = retry.next_interval();
  if (!delay) co_return false;
  co_await platform::async::sleep(std::chrono::milliseconds(*delay));
  co_return true;
}

boost::asio::awaitable<std::expected<void, ProtocolError>> handle_error(vorn_base::retry::Retry& retry,
                                                                        ::grpc::Status status) {
  if (status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED && !status::is_local_oversize(status)) {
    const bool again = co_await backoff(retry);
    if (again) co_return std::expected<void, ProtocolError>{};
  }
  co_return std::unexpected(status::protocol_error(status));
}

}  // namespace vorn_transport::grpc
