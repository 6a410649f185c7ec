/*
 * Creates the service clients that a connection hands out. Each method moves its arguments into a
 * client factory, awaits the result and returns the client or the error unchanged. Storage is the
 * one service with a choice to make: the URL scheme leads either to the QUIC client or to a gRPC
 * channel wrapped in `GRPCStorage`. The connection travels through as a weak reference. Nothing is
 * cached here, so a second call builds a second client, and reuse is up to the caller.
 */
#include "vorn-transport/src/connection/protocols.h"

#include "vorn-base/src/error.h"
#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/grpc/admin_client.h"
#include "vorn-transport/src/grpc/environment_client.h"
#include "vorn-transport/src/grpc/lock_client.h"
#include "vorn-transport/src/grpc/repository_client.h"
#include "vorn-transport/src/grpc/revision_client.h"
#include "vorn-transport/src/grpc/storage_client.h"
#include "vorn-transport/src/quic/storage_client.h"

namespace vorn_transport::connection {

namespace {
// Takes its arguments by value because the coroutine frame must own them: `auth`, `identity` and
// `credentials` are used only after the connect has been awaited, when the caller's temporaries
// may be gone.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> grpc_storage(
    std::weak_ptr<Connection> connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    uint32_t index, std::shared_ptr<SuppliedCredentials> credentials) {
  // Only the first storage client shares the control channel: the others
  // carry bulk streams that must not queue behind lock and revision calls.
  auto op = grpc::connect(std::move(remote), std::move(connection), /*shared=*/index == 0);
  auto connected = co_await std::move(op);
  // Without a channel there is nothing to wrap, so the connect error goes back as it is and no
  // storage object is made.
  if (!connected) co_return std::unexpected(std::move(connected).error());
  co_return std::make_shared<grpc::GRPCStorage>(std::move(*connected), std::move(auth), std::move(identity),
                                                std::move(credentials));
}
}  // namespace

// The storage URL's scheme picks the client: the QUIC storage protocol for
// "vorn", "vorns", "wyv" and "wyvs", gRPC for the others.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> ServiceProtocol::storage(
    WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, uint32_t index, Credentials credentials) {
  auto scheme = remote.substr(0, remote.find(':'));
  // The comparison is exact and case-sensitive, so "VORN" would take the gRPC branch. `index`
  // matters only in that branch, and `partition` only in this one.
  if (scheme == "vorn" || scheme == "vorns" || scheme == "wyv" || scheme == "wyvs") {
    quic::StorageClientOptions options;
    options.url = std::move(remote);
    options.partition = partition;
    options.auth = std::move(auth);
    options.identity = std::move(identity);
    options.credentials = std::move(credentials);
    // The owner is handed over as the weak reference it came in as, so these options add no strong
    // reference to the connection.
    options.owner = std::move(connection);
    auto op = quic::StorageClient::create(std::move(options));
    auto made = co_await std::move(op);
    if (!made) co_return std::unexpected(std::move(made).error());
    // Converts the concrete QUIC client pointer to the storage interface that both branches
    // return.
    co_return std::shared_ptr<vorn_revision::protocol::Storage>(std::move(*made));
  }
  auto op = grpc_storage(std::move(connection), std::move(remote), std::move(auth), std::move(identity), index,
                         std::move(credentials));
  auto made = co_await std::move(op);
  co_return made;
}
// `Connection::revision_for` calls this when it holds no revision client for the partition, then
// stores the result itself.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> ServiceProtocol::revision(
    WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, Credentials credentials) {
  auto op = grpc::revision(std::move(remote), std::move(connection), std::move(auth), std::move(identity), partition,
                           std::move(credentials));
  auto made = co_await std::move(op);
  co_return made;
}
// Takes no partition: a connection keeps a single repository client, where revision, lock and
// admin clients are kept per partition.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> ServiceProtocol::repository(
    WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    Credentials credentials) {
  auto op = grpc::repository(std::move(remote), std::move(connection), std::move(auth), std::move(identity),
                             std::move(credentials));
  auto made = co_await std::move(op);
  co_return made;
}
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> ServiceProtocol::admin(
    WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, Credentials credentials) {
  auto op = grpc::admin(std::move(remote), std::move(connection), std::move(auth), std::move(identity), partition,
                        std::move(credentials));
  auto made = co_await std::move(op);
  co_return made;
}
// `Connection::lock_for` does not fall back on this. It finds only clients stored earlier with
// `put_lock_client`, so a lock client made here must be stored there to be seen.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> ServiceProtocol::lock(
    WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, Credentials credentials) {
  auto op = grpc::lock(std::move(remote), std::move(connection), std::move(auth), std::move(identity), partition,
                       std::move(credentials));
  auto made = co_await std::move(op);
  co_return made;
}
// Needs no endpoint, identity or credentials, unlike the other services. The factory also takes
// the connection first and the URL second, the reverse of its siblings.
traits::ProtocolResult<std::shared_ptr<traits::Environment>> ServiceProtocol::environment(WeakConnection connection,
                                                                                          std::string remote) {
  auto op = grpc::environment(std::move(connection), std::move(remote));
  auto made = co_await std::move(op);
  co_return made;
}

// The qualified call is essential: it runs the base version directly. An unqualified
// `storage(...)` would dispatch to this override again and recurse without end.
traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> GRPCProtocol::storage(
    WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
    vorn_base::types::Partition partition, uint32_t index, Credentials credentials) {
  auto op = ServiceProtocol::storage(std::move(connection), std::move(remote), std::move(auth), std::move(identity),
                                     partition, index, std::move(credentials));
  auto made = co_await std::move(op);
  co_return made;
}

}  // namespace vorn_transport::connection
