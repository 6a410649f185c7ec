#pragma once
// The permission table compiled into the application context: which plugin
// commands ("plugin:<plugin>|<command>") each window may call, from which kind
// of page, and with which scope values. Application commands are not in it;
// the dispatcher guards those itself.
//
// Remote pages get entries only in a development build, and only for the
// development server's origin, where the main window shows the web interface
// during development. A release build grants remote pages nothing.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/acl.h"

namespace app_lib::permissions {

// The windows that get plugin commands. The secondary three are opened by the
// web interface under exactly these labels.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLogsAppWindow = "logs-app-window";
inline constexpr std::string_view kLogsServerWindow = "logs-window-local-api-server";
inline constexpr std::string_view kSystemMonitorWindow = "system-monitor-window";

// Origin of the development server ("http://127.0.0.1:1420") as a URL pattern
// that admits every page it serves.
std::string development_origin_pattern();

// The remote URL patterns that the main window's remote entries carry: the
// development server's origin in a development build, none otherwise.
std::vector<std::string> remote_patterns(bool development);

// The table's data for the given remote patterns (see remote_patterns).
platform::desktop::PermissionTableData permission_table_data(const std::vector<std::string>& remote);

// The compiled table of this build; fails when a pattern does not parse.
[[nodiscard]] std::expected<std::shared_ptr<const platform::desktop::AccessControl>, std::string> permission_table();

}  // namespace app_lib::permissions
