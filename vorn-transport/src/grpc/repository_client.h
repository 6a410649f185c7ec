// The repository service client: registers, deletes, finds and lists the
// server's repositories and reads and sets a repository's metadata hash
// through "vorn.repository.v1.RepositoryService", on the endpoint's shared
// channel with the identity's authentication token, inside the reconnect
// loop. Behind an OpenID Connect endpoint ("oidc+…") the calls that name one
// repository go out authorized for that repository alone.
//
//   auto repos = co_await vorn_transport::grpc::repository(remote, connection, auth, identity, credentials);
//   auto found = co_await (*repos)->query_by(id, std::nullopt);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::grpc {

using vorn_revision::protocol::MetadataSetResult;
using vorn_revision::protocol::RepositoryData;

class GRPCRepository final : public vorn_revision::protocol::Repository {
 public:
  GRPCRepository(auth::AuthEndpoint auth, std::string identity, std::shared_ptr<GRPCConnection> connection,
                 std::shared_ptr<connection::SuppliedCredentials> credentials, std::shared_ptr<GRPCAuth> authn);

  // The revision layer's two.
  vorn_revision::protocol::ProtocolResult<RepositoryData> query(vorn_base::types::Partition repository_id) override;
  vorn_revision::protocol::ProtocolResult<void> create(vorn_revision::protocol::RepositoryCreate request) override;

  vorn_revision::protocol::ProtocolResult<RepositoryData> create_repository(
      vorn_revision::protocol::RepositoryCreate request);
  vorn_revision::protocol::ProtocolResult<void> remove(vorn_base::types::Partition id);
  // Internal "query: No query parameters specified" when neither is given; by id when both are.
  vorn_revision::protocol::ProtocolResult<RepositoryData> query_by(std::optional<vorn_base::types::Partition> id,
                                                                   std::optional<std::string> name);
  vorn_revision::protocol::ProtocolResult<std::vector<RepositoryData>> list();
  vorn_revision::protocol::ProtocolResult<vorn_base::types::Hash> metadata_get(vorn_base::types::Partition id);
  vorn_revision::protocol::ProtocolResult<MetadataSetResult> metadata_set(vorn_base::types::Partition id,
                                                                          vorn_base::types::Hash previous,
                                                                          vorn_base::types::Hash metadata);

 private:
  UnaryOptions shared_options() const;
  // Behind an OpenID Connect endpoint: the options of a call authorized for
  // `id` alone; else none, and the shared client is used.
  boost::asio::awaitable<std::optional<UnaryOptions>> partition_options(vorn_base::types::Partition id);
  template <class T, class MakeCall>
  boost::asio::awaitable<std::expected<T, ProtocolError>> for_repository(vorn_base::types::Partition id,
                                                                         MakeCall make_call);

  const auth::AuthEndpoint auth_;
  const std::string identity_;
  const std::shared_ptr<GRPCConnection> connection_;
  const std::shared_ptr<connection::SuppliedCredentials> credentials_;
  const std::shared_ptr<GRPCAuth> authn_;
  const std::shared_ptr<ClientSlot> client_;
};

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> repository(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    std::shared_ptr<connection::SuppliedCredentials> credentials);

}  // namespace vorn_transport::grpc
