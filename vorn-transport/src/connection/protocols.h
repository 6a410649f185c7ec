// The two protocols of the scheme table: `GRPCProtocol` ("grpc", "grpcs")
// and `VornProtocol` ("vorn", "vorns", "wyv", "wyvs"). Both serve the
// environment, administration, revision, lock and repository services over
// gRPC whatever the scheme, and `GRPCProtocol` its storage too (client 0 on
// the shared control channel, the others on channels of their own).
#pragma once

#include "vorn-transport/src/traits.h"

namespace vorn_transport::connection {

// Implements every service for both protocols and declares no data members, so what a call needs
// comes in through its arguments. The parameters are unnamed below, but share one order:
// connection, remote URL, auth endpoint, identity, then the partition where there is one, and
// credentials last. URL and identity are both plain strings, so swapping them still compiles.
class ServiceProtocol : public traits::Protocol {
 public:
  // The number before the credentials is the client's index among the connection's storage
  // clients. With a gRPC URL, index 0 shares the control channel and 1 or above does not; a QUIC
  // URL ignores it.
  traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> storage(WeakConnection, std::string,
                                                                                    auth::AuthEndpoint, std::string,
                                                                                    vorn_base::types::Partition,
                                                                                    uint32_t, Credentials) override;
  traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Revision>> revision(WeakConnection, std::string,
                                                                                      auth::AuthEndpoint, std::string,
                                                                                      vorn_base::types::Partition,
                                                                                      Credentials) override;
  // The one credentialed service without a partition argument.
  traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Repository>> repository(WeakConnection, std::string,
                                                                                          auth::AuthEndpoint,
                                                                                          std::string,
                                                                                          Credentials) override;
  traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Admin>> admin(WeakConnection, std::string,
                                                                                auth::AuthEndpoint, std::string,
                                                                                vorn_base::types::Partition,
                                                                                Credentials) override;
  traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Lock>> lock(WeakConnection, std::string,
                                                                              auth::AuthEndpoint, std::string,
                                                                              vorn_base::types::Partition,
                                                                              Credentials) override;
  // Takes just the connection and the URL, so it can be called before an auth endpoint or an
  // identity is known.
  traits::ProtocolResult<std::shared_ptr<traits::Environment>> environment(WeakConnection connection,
                                                                           std::string remote) override;
};

// Overrides storage alone, and that override forwards to the base class. The scheme test there
// still applies, so the class by itself does not force gRPC.
class GRPCProtocol final : public ServiceProtocol {
 public:
  traits::ProtocolResult<std::shared_ptr<vorn_revision::protocol::Storage>> storage(
      WeakConnection connection, std::string remote, auth::AuthEndpoint auth, std::string identity,
      vorn_base::types::Partition, uint32_t index, Credentials credentials) override;
};
// Inherits everything. The QUIC storage client comes from the URL's scheme, not from this type:
// given a "grpc" URL, this class would build gRPC storage too.
class VornProtocol final : public ServiceProtocol {};

}  // namespace vorn_transport::connection
