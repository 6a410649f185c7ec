#pragma once
// Opening the system's privacy settings for a permission the application
// needs, and the context that failure reports carry.
//
//   auto tags = permission_tags("local_network");  // feature, kind
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::desktop {
struct Invoke;
}

namespace app_lib::core::permissions::commands {

inline constexpr std::string_view kLogTarget = "app_lib::core::permissions::commands";

// The ordered report context: "feature" = "permissions-tab", then "kind".
nlohmann::ordered_json permission_tags(std::string_view kind);

// The settings address of a permission kind; nothing for an unknown kind.
std::optional<std::string_view> settings_address(std::string_view kind);

// "unsupported permission kind '<kind>' on <system>", the system being the
// one we run on.
std::string unsupported_kind_text(std::string_view kind);

std::expected<nlohmann::json, nlohmann::json> open_permission_settings_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::permissions::commands
