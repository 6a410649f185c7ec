// The server's self-description over its environment service: the factory
// shares the endpoint's connection; `get` calls EnvironmentGet (no metadata
// of its own) through the reconnect loop. Unavailable "…maintenance…" is
// Maintenance after one call and one warning.
//
//   auto environment = co_await vorn_transport::grpc::environment({}, "vorns://store.test");
//   auto config = co_await (*environment)->get();
#pragma once

#include <memory>
#include <string>

#include "vorn-transport/src/grpc/call.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::grpc {

inline constexpr std::string_view kEnvironmentTarget = "vorn_transport::grpc::environment_client";

class GRPCEnvironment final : public traits::Environment {
 public:
  explicit GRPCEnvironment(std::shared_ptr<GRPCConnection> connection);
  traits::ProtocolResult<types::EnvironmentConfig> get() override;
  const std::shared_ptr<GRPCConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<GRPCConnection> connection_;
  std::shared_ptr<ClientSlot> client_;
};

traits::ProtocolResult<std::shared_ptr<traits::Environment>> environment(
    std::weak_ptr<connection::Connection> connection, std::string remote);

}  // namespace vorn_transport::grpc
