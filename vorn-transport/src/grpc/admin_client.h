// The administration service client: obliterates one stored object by its
// address through "/wyv.rpc.AdminService/Obliterate", on the endpoint's
// shared channel, authorized for one partition, inside the reconnect loop.
//
//   auto admin = co_await vorn_transport::grpc::admin(remote, connection, auth, identity, partition, credentials);
//   auto gone = co_await (*admin)->obliterate(address);
#pragma once

#include <memory>
#include <string>

#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::grpc {

inline constexpr std::string_view kAdminTarget = "vorn_transport::grpc::admin_client";

class GRPCAdmin final : public vorn_revision::protocol::Admin {
 public:
  GRPCAdmin(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> authz,
            vorn_base::types::Partition partition);
  vorn_revision::protocol::ProtocolResult<void> obliterate(vorn_base::types::Address address) override;

 private:
  const std::shared_ptr<GRPCConnection> connection_;
  const std::shared_ptr<GRPCAuth> authz_;
  const vorn_base::types::Partition partition_;
  const std::shared_ptr<ClientSlot> client_;
};

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> admin(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, std::shared_ptr<connection::SuppliedCredentials> credentials);

}  // namespace vorn_transport::grpc
