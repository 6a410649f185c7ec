#pragma once
// The account commands of the web interface: sign-in by password or browser,
// registration, the reset mail, cancel, the configuration status, and reading,
// setting, refreshing and clearing the stored session. Every sign-in failure
// is answered as a result object; only a missing argument is refused.
//
//   {"signin_with_password", CommandKind::async, nullptr, &signin_with_password_deferred},
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/auth/oauth.h"

namespace app_lib {

// Logs and reports a failed sign-in of the kinds worth counting.
void capture_auth_failure(std::string_view flow, const core::auth::oauth::OauthError& error);

// {"ok": false, "error": ..., "errorCode"?, "netErrorKind"?}
nlohmann::ordered_json password_flow_failed(const core::auth::oauth::OauthError& error);

// The stored "session_token"; none for a read error, no value, non-UTF-8 or empty.
std::optional<std::string> session_token(const secret_store::SecretStore& store);

// Opens sign-in URLs in the browser; managed by tests, else the opener plugin.
struct OauthBrowser {
  core::auth::oauth::BrowserOpener open;
};

platform::desktop::CommandResult get_supabase_config_status_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult cancel_oauth_flow_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult get_session_token_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult set_session_token_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult clear_session_token_command(platform::desktop::Invoke& inv);

void start_oauth_flow_deferred(platform::desktop::Invoke inv);
void signin_with_password_deferred(platform::desktop::Invoke inv);
void register_with_password_deferred(platform::desktop::Invoke inv);
void request_password_reset_deferred(platform::desktop::Invoke inv);
void refresh_session_token_deferred(platform::desktop::Invoke inv);

}  // namespace app_lib
