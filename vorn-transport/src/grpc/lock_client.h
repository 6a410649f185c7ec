// The lock service client: takes (plainly, or administratively when an
// owner text is given), searches, reports and releases locks on resources
// through "wyv.lock.LockService", on the endpoint's shared channel,
// authorized for one partition, inside the reconnect loop. Its answers may
// be up to 32 MiB (the channel's limit for this service).
//
//   auto locks = co_await vorn_transport::grpc::lock(remote, connection, auth, identity, partition, credentials);
//   auto held = co_await (*locks)->lock(resources, std::nullopt);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::grpc {

inline constexpr std::string_view kLockTarget = "vorn_transport::grpc::lock_client";

class GRPCLock final : public vorn_revision::protocol::Lock {
 public:
  using LockData = vorn_revision::protocol::LockData;
  using LockResource = vorn_revision::protocol::LockResource;

  GRPCLock(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> authz,
           vorn_base::types::Partition partition);

  vorn_revision::protocol::ProtocolResult<std::vector<LockData>> lock(std::vector<LockResource> resources,
                                                                      std::optional<std::string> owner) override;
  vorn_revision::protocol::ProtocolResult<std::vector<LockData>> query(std::optional<vorn_base::types::Context> branch,
                                                                       std::optional<std::string> filter_a,
                                                                       std::optional<std::string> filter_b) override;
  vorn_revision::protocol::ProtocolResult<std::vector<LockData>> status(std::vector<LockResource> resources) override;
  vorn_revision::protocol::ProtocolResult<std::vector<LockResource>> unlock(
      std::vector<LockResource> resources) override;

 private:
  UnaryOptions options() const;

  const std::shared_ptr<GRPCConnection> connection_;
  const std::shared_ptr<GRPCAuth> authz_;
  const vorn_base::types::Partition partition_;
  const std::shared_ptr<ClientSlot> client_;
};

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> lock(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, std::shared_ptr<connection::SuppliedCredentials> credentials);

}  // namespace vorn_transport::grpc
