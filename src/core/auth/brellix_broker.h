#pragma once
// The broker rules of the scoped-token socket: which executable may ask for a
// credential, what a credential text may look like, and the credential a
// listener serves (the launch's relay key while it is live).
//
//   auto policy = BrellixBrokerPolicy::create("/opt/app/brellix");   // or invalid_helper_command
//   auto credential = serve_relay_key(lease);   // called once per accepted helper
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/auth/agent_token.h"
#include "src/core/server/relay_auth.h"

namespace app_lib::core::auth::brellix_broker {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::brellix_broker";

// Absolute, no ".." component, not blank, no control character, and a last
// component that reads "brellix" once lower-cased and stripped of every
// trailing ".exe".
bool validate_helper_path(std::string_view path);
// Not empty, no white space anywhere, no control character.
bool validate_token(std::string_view text);

struct BrellixBrokerPolicy {
  std::string helper_path;
  // None when the path fails validate_helper_path.
  static std::optional<BrellixBrokerPolicy> create(std::string path);
};

// Yields the credential (wiped when dropped), nothing, or why there is none.
using CredentialOutcome =
    std::expected<std::optional<std::shared_ptr<const server::relay_auth::WipedText>>, agent_token::AgentTokenError>;
using CredentialFn = std::function<CredentialOutcome()>;

// The lease's key while the broker holds it live for the current session;
// NoSession in every other case.
CredentialFn serve_relay_key(std::shared_ptr<server::relay_auth::RelayKeyLease> lease);

// Logs "[brellix] no credential: <code>" and reports it.
void report_credential_failure(const agent_token::AgentTokenError& error);

}  // namespace app_lib::core::auth::brellix_broker
