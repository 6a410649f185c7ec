// The authentication mode a command asks for and the path a connection took.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn_transport::auth::mode {

enum class AuthMode : uint32_t { Auto = 0, Grpc = 1, Oidc = 2 };
enum class AuthPath { Grpc, Oidc };

constexpr std::string_view to_text(AuthMode mode) {
  switch (mode) {
    case AuthMode::Grpc: return "grpc";
    case AuthMode::Oidc: return "oidc";
    case AuthMode::Auto: break;
  }
  return "auto";
}

constexpr std::string_view debug_text(AuthPath path) { return path == AuthPath::Grpc ? "Grpc" : "Oidc"; }

}  // namespace vorn_transport::auth::mode
