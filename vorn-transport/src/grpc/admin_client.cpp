/*
 * Creates an administration client and sends obliterate requests through it. The factory connects
 * first, then obtains the partition's tokens on that connection, and then builds the client, so a
 * failed connect ends the path before any token exchange. Each obliterate builds one request and a
 * callable that can be run again, which with_reconnect invokes on whatever channel the shared slot
 * holds at that moment.
 */
#include "vorn-transport/src/grpc/admin_client.h"

#include "vorn-base/src/log.h"
#include "vorn-proto/src/lock.h"
#include "vorn-proto/src/rpc.h"
#include "vorn-transport/src/grpc/connection.h"

namespace vorn_transport::grpc {

GRPCAdmin::GRPCAdmin(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> authz,
                     vorn_base::types::Partition partition)
    : connection_(std::move(connection)),
      authz_(std::move(authz)),
      partition_(partition),
      client_(std::make_shared<ClientSlot>(connection_->channel())) {}

vorn_revision::protocol::ProtocolResult<void> GRPCAdmin::obliterate(vorn_base::types::Address address) {
  UnaryOptions options;
  // The lambda owns a copy of the authz_ pointer, not of a token, so a repeated call reads the
  // token again and picks up one the refresher has replaced meanwhile.
  options.interceptor = [interceptor = AuthzInterceptor{authz_, partition_}](Metadata& metadata) {
    return interceptor.intercept(metadata);
  };
  auto request = vorn_proto::lock::obliterate_request(address);
  auto make_call = [options, request, address](std::shared_ptr<::grpc::Channel> channel) {
    VORN_LOG(vorn_base::log::Level::Detail, kAdminTarget, "Initiating remote obliterate for address {}",
             address.to_string());
    return unary_call<vorn_proto::rpc::admin::Obliterate>(std::move(channel), request, options);
  };
  auto answer = co_await with_reconnect<wyv::model::ObliterateResponse>(connection_, client_, make_call);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, ProtocolError>{};
}

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> admin(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, std::shared_ptr<connection::SuppliedCredentials> credentials) {
  auto connecting = connect(std::move(remote), std::move(connection), /*shared=*/true);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  // Awaited before *connected is moved below, because this coroutine is a member of that
  // connection and uses its state.
  auto authorizing = (*connected)->repository_authz(partition, std::move(identity), std::move(auth), credentials);
  auto authz = co_await std::move(authorizing);
  co_return std::make_shared<GRPCAdmin>(std::move(*connected), std::move(authz), partition);
}

}  // namespace vorn_transport::grpc
