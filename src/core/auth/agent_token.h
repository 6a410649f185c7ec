#pragma once
// The signed-in session's JWT as the other sign-in code reads it, and why a
// scoped agent token could not be had.
//
//   auto jwt = agent_token::read_session_jwt(*store);   // trimmed, or NoSession
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/secret_store.h"

namespace app_lib::core::auth::agent_token {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::agent_token";

struct AgentTokenError {
  enum class Kind { NoSession, SecretStoreRead, Unauthorized, NetworkBlocked, ServiceUnavailable, Network, Parse };
  Kind kind;
  std::string detail;

  // The stable failure code ("mint_no_session", "mint_vault", ...).
  std::string failure_code() const;
  // The sentence for the user.
  std::string to_string() const;
};

// The text of why stored bytes are not UTF-8; none when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

[[nodiscard]] std::expected<std::string, AgentTokenError> read_session_jwt(const secret_store::SecretStore& store);

}  // namespace app_lib::core::auth::agent_token
