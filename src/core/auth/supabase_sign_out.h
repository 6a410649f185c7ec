#pragma once
// Ending the account session at the backend when the user signs out: in the
// background, one attempt, within 15 seconds, with a refresh first when the
// session JWT has expired.
//
//   supabase_sign_out::spawn_sign_out({.session_jwt = jwt, .refresh_token = rt});   // returns at once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::auth::supabase_sign_out {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::supabase_sign_out";

// What the task gets; both wiped when released.
struct SignedOutSession {
  std::optional<std::string> session_jwt;
  std::optional<std::string> refresh_token;
};

void spawn_sign_out(SignedOutSession session);

// Test seam: called with each finished sign-out's log line.
void set_sign_out_observer(std::function<void(const std::string&)> observer);

}  // namespace app_lib::core::auth::supabase_sign_out
