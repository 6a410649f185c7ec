/*
 * Turns the operations of the login interface into single gRPC calls, each over a channel of its
 * own. An operation first awaits connect_channel, which maps the endpoint to a service URL, picks
 * the credentials and waits on the net runtime for the connection. It then builds the request,
 * sends it with the limit from call_options, and converts the answer, or the failed call, into the
 * interface's types. Three operations answer NotSupported without connecting. The only state
 * shared between operations is the pair of limits, which the test hook can change.
 */
#include "vorn-transport/src/auth/zaf_auth.h"

#include <atomic>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-proto/src/auth.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/auth/zaf_auth_test_hooks.h"
#include "vorn-transport/src/grpc_call.h"
#include "vorn-transport/src/status.h"
#include "vorn-transport/src/tls.h"
#include "vorn-transport/src/user_agent.h"

namespace vorn_transport::auth::zaf_auth {

namespace {

namespace leaf = vorn_base::error;
namespace rpc = vorn_proto::rpc;
using traits::ProtocolError;
using vorn_error_set::internal::StringError;
using namespace std::chrono_literals;
using ChannelResult = std::expected<std::shared_ptr<grpc::Channel>, ProtocolError>;

// Both limits are in milliseconds and are read when a wait or call is set up, so a change reaches
// the next one and not one already running. They are atomic because a test may write them from
// another thread than the one that reads.
std::atomic<int64_t> connect_limit_ms{5'000};
std::atomic<int64_t> call_limit_ms{10'000};

grpc_call::CallOptions call_options() {
  grpc_call::CallOptions options;
  options.limit = std::chrono::milliseconds(call_limit_ms.load());
  return options;
}

// The error is either the status gRPC ended with or a failure to decode the answer. A third
// alternative in the variant would need its own branch, as std::get throws on a mismatch.
ProtocolError call_error(const rpc::CallError& error) {
  if (const auto* status = std::get_if<grpc::Status>(&error)) return status::protocol_error(*status);
  return rpc::protocol_error(std::get<vorn_proto::strict::DecodeError>(error));
}

// No refresh token is filled in, in line with refresh_authentication answering NotSupported. A
// stored login without one makes refresh_user_token end in TokenNotFound before any grant is sent.
traits::LoginToken login_token(const tolv_wyv::UserToken& token) {
  return traits::LoginToken{
      .token = token.user_token(),
      .identity = token.user_id(),
      .name = token.user_name(),
      .root_domains = {},
      .refresh_token = std::nullopt,
      .scope = std::nullopt,
      .expires_at_ms = vorn_proto::auth::expiry_ms(token.expires_at()),
      .refresh_expires_at_ms = 0,
  };
}

// WaitForConnected blocks its thread, so it runs as a blocking task while this coroutine only
// awaits the end. Two results come back nested: the outer one tells whether the task ran through,
// the inner bool whether the channel connected in time.
boost::asio::awaitable<ChannelResult> connect_on_net(std::shared_ptr<grpc::Channel> channel) {
  const auto limit = std::chrono::milliseconds(connect_limit_ms.load());
  // The deadline is computed when the task starts, so time spent waiting for a free thread does
  // not count against the limit. The lambda holds its own reference to the channel.
  auto wait = [channel, limit] { return channel->WaitForConnected(std::chrono::system_clock::now() + limit); };
  auto handle = vorn_base::runtime::net_runtime().spawn_blocking(std::move(wait));
  auto connected = co_await handle.join();
  if (!connected) {
    co_return std::unexpected(ProtocolError::internal(fmt::format(
        "auth endpoint connect task: {}", connected.error().is_cancelled() ? "cancelled" : connected.error().message)));
  }
  if (!*connected) {
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("failed to connect to auth endpoint: no connection within {} ms", limit.count())));
  }
  co_return channel;
}

}  // namespace

namespace test_hooks {
// The values hold for the whole process until they are set again, so a test that shortens them has
// to put the defaults back.
void set_limits(std::chrono::milliseconds connect, std::chrono::milliseconds call) {
  connect_limit_ms = connect.count();
  call_limit_ms = call.count();
}
}  // namespace test_hooks

std::string service_url(std::string_view endpoint) {
  const size_t split = endpoint.find("://");
  if (split == std::string_view::npos) return "https://" + std::string(endpoint);
  const std::string_view scheme = endpoint.substr(0, split);
  const std::string_view rest = endpoint.substr(split + 3);
  if (scheme == "https") return std::string(endpoint);
  if (scheme == "http" && is_loopback_http_url(endpoint)) return std::string(endpoint);
  return "https://" + std::string(rest);
}

std::string resource_id(const vorn_base::types::Partition& partition) {
  return vorn_proto::auth::repository_resource(partition);
}

// Returns only when the channel is connected or has failed, so the call limit starts to run after
// the connect limit: with the defaults an operation can wait up to 5 s here and then 10 s for its
// answer.
boost::asio::awaitable<ChannelResult> connect_channel(std::string endpoint) {
  const std::string url_text = service_url(endpoint);
  auto url = boost::urls::parse_absolute_uri(url_text);
  if (!url || url->encoded_host().empty())
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("invalid auth endpoint: {}", url ? std::string("the URL names no host") : url.error().message())));
  // service_url leaves http only on URLs that is_loopback_http_url accepted, so the insecure
  // credentials below are chosen for those alone.
  const bool tls = url->scheme() == "https";
  std::string port(url->port());
  if (port.empty()) port = tls ? "443" : "80";
  const std::string target = fmt::format("{}:{}", std::string(url->encoded_host()), port);

  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, std::string(user_agent()));
  // A channel lives for one call: keep it off the process-wide subchannel pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    // Read at each connect: the channel lives for this one call.
    ssl.pem_root_certs = tls::read_root_store()->pem;
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  // Creating a channel opens no connection yet; the wait in connect_on_net sets it off.
  auto channel = grpc::CreateCustomChannel(target, credentials, args);
  auto task = vorn_base::runtime::spawned_task(connect_on_net(std::move(channel)));
  auto handle = vorn_base::runtime::net_runtime().spawn(std::move(task).into_awaitable());
  auto joined = co_await handle.join();
  // This failure means the task itself did not finish; a refused or late connection arrives inside
  // the joined value and is passed on below.
  if (!joined) {
    co_return std::unexpected(ProtocolError::internal(fmt::format(
        "auth endpoint connect task: {}", joined.error().is_cancelled() ? "cancelled" : joined.error().message)));
  }
  co_return std::move(*joined);
}

// The session code comes back as device_code, which the caller hands to poll_auth_session.
// Interval and lifetime are fixed here and not read from the answer: one poll every 5 s over 150 s
// makes about 30 polls.
traits::ProtocolResult<traits::AuthSession> ZafAuthentication::start_auth_session(std::string endpoint,
                                                                                  std::string client_context) {
  auto channel = co_await connect_channel(std::move(endpoint));
  if (!channel) co_return std::unexpected(std::move(channel).error());
  const auto request = vorn_proto::auth::start_auth_session_request(client_context);
  auto op = grpc_call::unary<rpc::auth::StartAuthSession>(std::move(*channel), request, call_options());
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(call_error(answer.error()));
  co_return traits::AuthSession{
      .device_code = answer->session_code(),
      .user_code = {},
      .verification_url = answer->login_url(),
      .interval_seconds = 5,
      .expires_in_seconds = 150,
  };
}

traits::ProtocolResult<traits::AuthSessionStatus> ZafAuthentication::poll_auth_session(std::string endpoint,
                                                                                       std::string client_context,
                                                                                       std::string device_code) {
  auto channel = co_await connect_channel(std::move(endpoint));
  if (!channel) co_return std::unexpected(std::move(channel).error());
  const auto request = vorn_proto::auth::get_auth_session_request(client_context, device_code);
  auto op = grpc_call::unary<rpc::auth::GetAuthSession>(std::move(*channel), request, call_options());
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(call_error(answer.error()));
  // A missing user token is the normal state until the login is finished, so it means Pending
  // here, while the same gap in exchange_external_token is an error.
  if (!answer->has_user_token()) co_return traits::AuthSessionStatus(traits::Pending{});
  co_return traits::AuthSessionStatus(traits::Authenticated{login_token(answer->user_token())});
}

traits::ProtocolResult<traits::LoginToken> ZafAuthentication::exchange_external_token(std::string endpoint,
                                                                                      std::string subject_token,
                                                                                      std::string subject_token_type) {
  auto channel = co_await connect_channel(std::move(endpoint));
  if (!channel) co_return std::unexpected(std::move(channel).error());
  const auto request = vorn_proto::auth::exchange_external_token_request(subject_token, subject_token_type);
  auto op =
      grpc_call::unary<rpc::auth::ExchangeExternalTokenForUserToken>(std::move(*channel), request, call_options());
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(call_error(answer.error()));
  // A good status is not enough: protobuf returns a default message for an unset field, and
  // login_token would turn it into a login with an empty token and identity.
  if (!answer->has_user_token())
    co_return std::unexpected(ProtocolError::internal("empty user token in exchange response"));
  co_return login_token(answer->user_token());
}

// Fails without looking at its arguments, so the answer is the same for an endpoint that cannot be
// reached. The next two operations do likewise.
traits::ProtocolResult<traits::LoginToken> ZafAuthentication::authenticate_client(std::string, std::string,
                                                                                  std::string) {
  co_return std::unexpected(
      ProtocolError(leaf::NotSupported{"client credentials login against the gRPC auth service"}));
}

traits::ProtocolResult<traits::LoginToken> ZafAuthentication::refresh_authentication(std::string, std::string) {
  co_return std::unexpected(ProtocolError(leaf::NotSupported{"refresh_authentication"}));
}

traits::ProtocolResult<void> ZafAuthentication::revoke_refresh_token(std::string, std::string) {
  co_return std::unexpected(ProtocolError(leaf::NotSupported{"token revocation at the gRPC auth service"}));
}

// A repository is exchanged as a list of one custom resource, so the token check, the limits and
// the error texts are those of exchange_for_custom_resources.
traits::ProtocolResult<types::AuthorizationToken> ZafAuthentication::exchange_for_repository(
    std::string endpoint, std::string login_token, vorn_base::types::Partition partition) {
  std::vector<std::string> resources;
  resources.push_back(resource_id(partition));
  auto op = exchange_for_custom_resources(std::move(endpoint), std::move(login_token), std::move(resources));
  auto answer = co_await std::move(op);
  co_return answer;
}

traits::ProtocolResult<types::AuthorizationToken> ZafAuthentication::exchange_for_custom_resources(
    std::string endpoint, std::string login_token, std::vector<std::string> resources) {
  // The resource list is checked before a channel is opened, so a bad list costs no connection.
  auto required = require_custom_resources(resources);
  if (!required) co_return std::unexpected(std::move(required).error());
  auto channel = co_await connect_channel(std::move(endpoint));
  if (!channel) co_return std::unexpected(std::move(channel).error());
  std::string authorization = "Bearer " + login_token;
  // The check covers the whole value with its "Bearer " prefix, so an offset in the error text
  // counts those seven characters too. It has to come before the value is moved into the metadata.
  auto valid = grpc_call::check_metadata_value(authorization);
  if (!valid)
    co_return std::unexpected(ProtocolError::internal(fmt::format("invalid metadata value: {}", valid.error())));
  grpc_call::CallOptions options = call_options();
  options.metadata.emplace_back("authorization", std::move(authorization));
  const auto request = vorn_proto::auth::multiresource_request(resources);
  auto op = grpc_call::unary<rpc::auth::ExchangeUserTokenForMultiresourceToken>(std::move(*channel), request,
                                                                                std::move(options));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(call_error(answer.error()));
  if (!answer->has_token()) co_return std::unexpected(ProtocolError::internal("empty token in exchange response"));
  co_return types::AuthorizationToken{.token = answer->token().user_token(),
                                      .scopes = {},
                                      .expires_at_ms = vorn_proto::auth::expiry_ms(answer->token().expires_at())};
}

}  // namespace vorn_transport::auth::zaf_auth
