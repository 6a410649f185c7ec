// The revision service client of one partition: creates, deletes, finds,
// pushes and lists the partition's branches, reads pages of history and reads
// and sets a branch's metadata hash through "vorn.revision.v1.RevisionService",
// on the endpoint's shared channel, authorized for the partition, inside the
// reconnect loop.
//
//   auto revisions = co_await vorn_transport::grpc::revision(remote, connection, auth, identity, partition, creds);
//   auto head = co_await (*revisions)->branch_query(branch_id, std::nullopt);
//   auto page = co_await (*revisions)->revision_list(vorn_revision::protocol::RevisionNumberStart{branch_id, 0});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-transport/src/grpc/authz.h"
#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::grpc {

inline constexpr std::string_view kRevisionTarget = "vorn_transport::grpc::revision_client";
// The answer header naming how the server walked the history.
inline constexpr std::string_view kRevisionListStrategy = "x-vorn-revision-list-strategy";

class GRPCRevision final : public vorn_revision::protocol::Revision {
 public:
  GRPCRevision(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<GRPCAuth> authz,
               vorn_base::types::Partition partition);

  vorn_revision::protocol::ProtocolResult<vorn_base::types::Hash> branch_create(
      vorn_base::types::Context id, std::string name, std::string category, std::string creator,
      std::vector<vorn_base::types::BranchPoint> stack) override;
  vorn_revision::protocol::ProtocolResult<void> branch_delete(vorn_base::types::Context branch) override;
  vorn_revision::protocol::ProtocolResult<vorn_revision::protocol::BranchQueryResponse> branch_query(
      std::optional<vorn_base::types::Context> id, std::optional<std::string> name) override;
  vorn_revision::protocol::ProtocolResult<vorn_revision::protocol::BranchPushResponse> branch_push(
      vorn_base::types::Context branch, vorn_base::types::Hash revision, bool flag_a, bool flag_b) override;
  vorn_revision::protocol::ProtocolResult<std::vector<vorn_revision::protocol::RemoteBranch>> branch_list() override;
  vorn_revision::protocol::ProtocolResult<std::optional<std::vector<vorn_revision::protocol::RemoteBranch>>>
  branch_list_bounded(size_t limit) override;
  vorn_revision::protocol::ProtocolResult<vorn_revision::protocol::RevisionListResponse> revision_list(
      vorn_revision::protocol::RevisionListStart start) override;
  vorn_revision::protocol::ProtocolResult<vorn_base::types::Hash> branch_metadata_get(
      vorn_base::types::Context branch) override;
  vorn_revision::protocol::ProtocolResult<vorn_revision::protocol::MetadataSetResult> branch_metadata_set(
      vorn_base::types::Context branch, vorn_base::types::Hash previous, vorn_base::types::Hash metadata) override;

 private:
  UnaryOptions options() const;
  vorn_revision::protocol::ProtocolResult<std::optional<std::vector<vorn_revision::protocol::RemoteBranch>>>
  branch_list_with_limit(std::optional<size_t> limit);

  const std::shared_ptr<GRPCConnection> connection_;
  const std::shared_ptr<GRPCAuth> authz_;
  const vorn_base::types::Partition partition_;
  const std::shared_ptr<ClientSlot> client_;
};

traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> revision(
    std::string remote, std::weak_ptr<connection::Connection> connection, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, std::shared_ptr<connection::SuppliedCredentials> credentials);

}  // namespace vorn_transport::grpc
