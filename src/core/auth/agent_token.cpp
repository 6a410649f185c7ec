#include "src/core/auth/agent_token.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "src/core/auth/oauth_error.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::agent_token {

std::string AgentTokenError::failure_code() const {
  switch (kind) {
    case Kind::NoSession: return "mint_no_session";
    case Kind::SecretStoreRead: return "mint_" + platform::text::to_ascii_lower(oauth::kVaultName);
    case Kind::Unauthorized: return "mint_unauthorized";
    case Kind::NetworkBlocked: return "mint_network_blocked";
    case Kind::ServiceUnavailable: return "mint_service_unavailable";
    case Kind::Network: return "mint_network";
    case Kind::Parse: return "mint_parse";
  }
  return "mint_no_session";
}

std::string AgentTokenError::to_string() const {
  switch (kind) {
    case Kind::NoSession: return "Sign in to Quorrel before sending a prompt.";
    case Kind::SecretStoreRead: return fmt::format("{} read failed: {}", oauth::kVaultName, detail);
    case Kind::Unauthorized: return "Your session is no longer valid. Sign in again.";
    case Kind::NetworkBlocked: return "Something on this network is blocking Quorrel (HTTP 403 from a network device).";
    case Kind::ServiceUnavailable: return "Scoped-token service is not configured. Try again shortly.";
    case Kind::Network: return "Mint request failed: " + detail;
    case Kind::Parse: return "Unexpected response from services/api: " + detail;
  }
  return detail;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  if (utf8::valid(bytes)) return std::nullopt;
  return std::string("invalid utf-8 sequence");
}

std::expected<std::string, AgentTokenError> read_session_jwt(const secret_store::SecretStore& store) {
  auto value = store.get(secret_store::kSessionTokenKey);
  if (!value) return std::unexpected(AgentTokenError{AgentTokenError::Kind::SecretStoreRead, value.error().to_string()});
  if (!*value) return std::unexpected(AgentTokenError{AgentTokenError::Kind::NoSession, {}});
  std::string text((*value)->begin(), (*value)->end());
  if (auto bad = utf8_error(text)) {
    return std::unexpected(AgentTokenError{AgentTokenError::Kind::SecretStoreRead, "non-utf8 session token: " + *bad});
  }
  std::string trimmed(utf8::trim(text));
  if (trimmed.empty()) return std::unexpected(AgentTokenError{AgentTokenError::Kind::NoSession, {}});
  return trimmed;
}

}  // namespace app_lib::core::auth::agent_token
