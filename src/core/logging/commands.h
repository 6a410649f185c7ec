#pragma once
// The diagnostics rows of the web interface: log uploads on request, the
// install identifier, the crash-report address, release and user, the coding
// agent's network environment and the two debug commands this build keeps
// switched off. The handled-error report is `handled_capture`, the gate probe
// `connectivity_probe`.
//
//   {"request_log_upload", CommandKind::sync, &logging::commands::request_log_upload_command},
//   {"get_rarur_network_env", CommandKind::async, nullptr, &logging::commands::get_rarur_network_env_deferred},
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::logging::commands {

inline constexpr std::size_t kNoProxyMaxBytes = 8192;
inline constexpr std::string_view kDebugDisabled = "debug tools disabled in this build";

// The process environment lookup: nothing for an unset variable.
using VariableReader = std::function<std::optional<std::string>(std::string_view name)>;
VariableReader process_environment();

// "NO_PROXY" then "no_proxy": each value that is valid UTF-8 and not blank,
// untrimmed, joined with ","; none when nothing is kept or the join is over
// 8,192 bytes.
std::optional<std::string> host_no_proxy(const VariableReader& read);
// {"systemProxy": ..., "hostNoProxy": ...} in that order.
nlohmann::ordered_json rarur_network_env(std::string_view system_proxy, std::optional<std::string> host_no_proxy);

platform::desktop::CommandResult request_log_upload_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult get_install_id_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult get_sentry_dsn_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult get_sentry_release_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult set_sentry_user_email_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult debug_trigger_panic_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult debug_trigger_sidecar_error_command(platform::desktop::Invoke& inv);

void get_rarur_network_env_deferred(platform::desktop::Invoke inv);

}  // namespace app_lib::core::logging::commands
