#pragma once
// The switches that shape a coding agent's start, read by the web interface
// before it launches one: three environment flags passed through as text, and
// the tidy-net switch that decides whether large attachments travel compactly.
//
//   get_rarur_app_server_runtime_flag()      -> "v2" | null
//   get_tidy_net_switch({attachmentPaths})   -> {"enabled":true,"thresholdBytes":..,"attachmentFileBytes":..}
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"

namespace app_lib::core::server::agent_switch_commands {

// The largest threshold the service may send for the switch to be on.
inline constexpr std::uint64_t kMaxTidyNetThreshold = 134'217'727;

// The variable's value trimmed of white space; nothing when it is unset, not
// UTF-8, or blank.
std::optional<std::string> non_empty_env(const char* name);

struct TidyNetInputs {
  bool service_flag = false;
  std::optional<std::uint64_t> threshold;
  std::optional<bool> override_flag;  // QUORREL_TIDY_NET read as on/off; the variable can only switch off
};
bool tidy_net_enabled(const TidyNetInputs& in);

// The TidyNetSwitch answer; sizes of the attachment references that resolve
// inside the data folder are summed, saturating.
nlohmann::ordered_json tidy_net_switch(const std::filesystem::path& data_folder, const TidyNetInputs& in,
                                       const std::optional<std::vector<std::string>>& attachment_paths);

platform::desktop::CommandResult get_rarur_app_server_runtime_flag_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult get_rarur_responses_websockets_flag_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult get_rarur_reasoning_summary_flag_command(platform::desktop::Invoke& inv);
platform::desktop::TextResult get_tidy_net_switch_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::agent_switch_commands
