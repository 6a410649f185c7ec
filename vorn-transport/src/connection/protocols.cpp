#include "vorn-transport/src/connection/protocols.h"

#include "vorn-base/src/error.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/grpc/environment_client.h"

namespace vorn_transport::connection {

namespace {
traits::ProtocolError not_built(std::string_view service) {
  return traits::ProtocolError(
      vorn_base::error::NotSupported{std::string(service) + " client is not available in this build"});
}
}  // namespace

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> ServiceProtocol::storage(
    WeakConnection, std::string, auth::AuthEndpoint, std::string, vorn_base::types::Partition, uint32_t, Credentials) {
  co_return std::unexpected(not_built("the storage"));
}
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> ServiceProtocol::revision(
    WeakConnection, std::string, auth::AuthEndpoint, std::string, vorn_base::types::Partition, Credentials) {
  co_return std::unexpected(not_built("the revision"));
}
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> ServiceProtocol::repository(
    WeakConnection, std::string, auth::AuthEndpoint, std::string, Credentials) {
  co_return std::unexpected(not_built("the repository"));
}
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> ServiceProtocol::admin(
    WeakConnection, std::string, auth::AuthEndpoint, std::string, vorn_base::types::Partition, Credentials) {
  co_return std::unexpected(not_built("the admin"));
}
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> ServiceProtocol::lock(
    WeakConnection, std::string, auth::AuthEndpoint, std::string, vorn_base::types::Partition, Credentials) {
  co_return std::unexpected(not_built("the lock"));
}
traits::ProtocolResult<std::shared_ptr<traits::Environment>> ServiceProtocol::environment(WeakConnection connection,
                                                                                          std::string remote) {
  auto op = grpc::environment(std::move(connection), std::move(remote));
  auto made = co_await std::move(op);
  co_return made;
}

}  // namespace vorn_transport::connection
