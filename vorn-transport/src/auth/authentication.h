// Which authentication a revision server wants: the scheme registry of gRPC
// auth URLs (one shared gRPC auth provider under "zaf-auth", "https" and
// "http") and the selection of the path from the command's mode and the
// server's environment answer.
//
//   auto chosen = select(AuthMode::Auto, environment);
//   AuthEndpoint endpoint = chosen && *chosen ? (*chosen)->first : AuthEndpoint::none();
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-transport/src/auth.h"
#include "vorn-transport/src/auth/mode.h"
#include "vorn-transport/src/types.h"

namespace vorn_transport::auth::authentication {

using Selected = std::pair<AuthEndpoint, mode::AuthPath>;

// Fills the registry once per process; later calls do nothing.
void register_builtin();

// The provider for a gRPC auth URL's scheme (byte for byte, case-sensitive).
std::expected<std::shared_ptr<traits::Authentication>, ProtocolError> find(std::string_view url);

std::expected<Selected, ProtocolError> grpc_path(std::string auth_url);
Selected oidc_path(const types::Oidc& oidc);

// None when the server authenticates no one.
std::expected<std::optional<Selected>, ProtocolError> select(mode::AuthMode mode,
                                                             const types::EnvironmentConfig& environment);

}  // namespace vorn_transport::auth::authentication
