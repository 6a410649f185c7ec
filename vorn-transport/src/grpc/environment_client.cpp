/*
 * Fetches the environment configuration a server reports about itself. The factory opens or reuses
 * the endpoint's connection and wraps it; `get` then sends a default request on the channel it is
 * handed and converts the answer. Nothing is cached here, so each `get` asks the server again, and
 * a failed connect or call reaches the caller as the error it was.
 */
#include "vorn-transport/src/grpc/environment_client.h"

namespace vorn_transport::grpc {

namespace {
namespace rpc = vorn_proto::rpc;
using EnvironmentGet = rpc::environment::EnvironmentGet;
}  // namespace

// `client_` reads the member `connection_`, which is declared first, because the parameter is
// already moved from.
GRPCEnvironment::GRPCEnvironment(std::shared_ptr<GRPCConnection> connection)
    : connection_(std::move(connection)), client_(std::make_shared<ClientSlot>(connection_->channel())) {}

traits::ProtocolResult<types::EnvironmentConfig> GRPCEnvironment::get() {
  UnaryOptions options;
  options.maintenance_target = kEnvironmentTarget;
  auto make_call = [options](std::shared_ptr<::grpc::Channel> channel) {
    return unary_call<EnvironmentGet>(std::move(channel), EnvironmentGet::Request(), options);
  };
  auto op = with_reconnect<EnvironmentGet::Response>(connection_, client_, std::move(make_call));
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return types::environment_config(*answer);
}

traits::ProtocolResult<std::shared_ptr<traits::Environment>> environment(
    std::weak_ptr<connection::Connection> connection, std::string remote) {
  auto op = connect(std::move(remote), std::move(connection), /*shared=*/true);
  auto connected = co_await std::move(op);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  co_return std::make_shared<GRPCEnvironment>(std::move(*connected));
}

}  // namespace vorn_transport::grpc
