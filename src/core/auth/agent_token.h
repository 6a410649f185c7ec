#pragma once
// The signed-in session's JWT as the other sign-in code reads it, why a
// scoped agent token could not be had, and the mint of those tokens: the
// product service exchanges the session JWT for a short-lived token scoped to
// agent messages, which the relay's broker sends upstream in place of the
// account's own credential.
//
//   auto jwt = agent_token::read_session_jwt(*store);   // trimmed, or NoSession
//   auto mint = agent_token::upstream_mint_for_store(store);   // handed to the relay
//   auto minted = co_await mint(identity);              // Minted, or the failure code
//
// A commit takes the latest-mint lock, the coding-agent registry's lock and
// the tidy-net lock one after another, never two at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/server/relay_auth.h"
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
// The same, refusing (NoSession, no request made) a JWT of another session.
[[nodiscard]] std::expected<std::string, AgentTokenError> read_session_jwt_of(
    const secret_store::SecretStore& store, const secret_store::SessionIdentity& identity);

// --- Mint ----------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxTokenLifetimeSecs = 900;
// A mint reply holds one token and a few flags; the reading stops past this
// many bytes, and an error text keeps only the reply's head.
inline constexpr std::size_t kMintReplyBytes = 64 * 1024;

// The mint endpoint's reply.
struct ScopedTokenResponse {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::string scope;
  std::optional<nlohmann::json> desktop_features;  // absent and null both mean none
};
// Unknown members are ignored; a missing required or repeated member is an error.
[[nodiscard]] std::expected<ScopedTokenResponse, std::string> parse_scoped_token_response(std::string_view body);

// Rollout flags the service sends with every token.
struct DesktopFeatures {
  bool rarur_keep_alive = false;
  bool tidy_net = false;
  std::optional<std::uint64_t> tidy_net_bytes;  // none for 0, negative, fractional or another type

  static DesktopFeatures from_response(const std::optional<nlohmann::json>& value);
};

struct MintedAgentToken {
  std::string access_token;
  std::uint64_t expires_in = 0;  // 1 to 900 seconds
};
struct MintWithFeatures {
  MintedAgentToken token;
  DesktopFeatures features;
};

// One mint request against the service API base (its trailing "/" removed).
boost::asio::awaitable<std::expected<MintWithFeatures, AgentTokenError>> mint_with_desktop_features(
    std::string session_jwt, std::string api_base);

// The broker's upstream mint: the stored JWT of that session, minted, with
// one session refresh and one retry on Unauthorized. Thread-safe and reusable.
server::relay_auth::MintFn upstream_mint_for_store(std::shared_ptr<secret_store::SecretStore> store);

// Remembers the token as the latest mint and passes the flags to the
// coding-agent registry and the tidy-net switch.
void commit_minted_agent_token(std::string_view access_token, std::uint64_t expires_in, const DesktopFeatures& features,
                               const secret_store::SessionIdentity& identity);

// The broker's failure code of an error (static text).
std::string_view failure_code_view(const AgentTokenError& error);

}  // namespace app_lib::core::auth::agent_token
