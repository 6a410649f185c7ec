#pragma once
// Claims read out of JWTs without a signature check, the newest scoped token
// (LATEST_MINT), and the revocation of a replaced or signed-out session's
// scoped tokens at the service's revoke-session endpoint.
//
//   jwt_claim(token, "sub");                        // trimmed, none when blank
//   revoke_previous_session_on_account_switch(previous, fresh);  // returns at once
//
// Lock order: the LATEST_MINT mutex is held only for a swap, never across a
// wait and never with another lock of the sign-in code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/secret_store.h"

namespace app_lib::core::auth::scoped_token_session_revocation {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::scoped_token_session_revocation";

// The decoded payload of a JWT; none when it is not a readable token.
std::optional<nlohmann::json> jwt_claims(std::string_view token);
// A string claim, trimmed; none when absent, not a string or blank.
std::optional<std::string> jwt_claim(std::string_view token, std::string_view name);
std::optional<std::string> jwt_sub(std::string_view token);
// "exp" is an unsigned integer strictly greater than now + 5 seconds.
bool jwt_is_live(std::string_view token, std::uint64_t now_secs);
// The wall clock in whole seconds since the epoch; 0 before it.
std::uint64_t wall_clock_secs();

enum class RevocationTrigger : std::uint8_t { sign_out = 0, account_switch = 1, session_switch = 2 };
std::string_view to_string(RevocationTrigger trigger);

// The newest committed scoped token and the session it was minted for.
struct LatestMint {
  std::string access_token;  // wiped when released
  secret_store::SessionIdentity identity;
  platform::async::TimePoint expires_at;

  LatestMint() = default;
  LatestMint(std::string token, secret_store::SessionIdentity id, platform::async::TimePoint expiry)
      : access_token(std::move(token)), identity(std::move(id)), expires_at(expiry) {}
  LatestMint(LatestMint&&) noexcept = default;
  LatestMint& operator=(LatestMint&& other) noexcept;
  ~LatestMint();
};

struct LatestMintGuard {
  std::unique_lock<std::mutex> lock;
  std::optional<LatestMint>& slot;
};
LatestMintGuard lock_latest_mint();

// Revokes the previous session when the new JWT belongs to another account
// or another session of the same account.
void revoke_previous_session_on_account_switch(const std::optional<std::string>& previous_jwt,
                                               std::string_view new_jwt);
// Starts the revocation in the background and returns at once.
void revoke_previous_session(RevocationTrigger trigger, const std::optional<std::string>& previous_jwt);

// Test seam: called with each finished revocation's log line.
void set_revocation_observer(std::function<void(const std::string&)> observer);

}  // namespace app_lib::core::auth::scoped_token_session_revocation
