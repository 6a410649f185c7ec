#pragma once
// The MCP configuration commands: the web interface reads and writes the whole
// of mcp_config.json through them, and the start-up step creates the file.
//
//   auto read = mcp::commands::get_mcp_configs_at(data_folder);  // text + settings
//   if (read) publish(read->settings);
//
// Every operation resolves the data folder anew, holds the config writer lock
// for its whole read-change-write, and never loses what the user wrote: a file
// that cannot be read as an object is set aside under a new name, not replaced.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/state.h"

namespace app_lib::core::mcp::commands {

// The settings record from the `mcpSettings` member (null: none). A member of
// the wrong type, a negative or fractional integer, or a value that is not an
// object gives the record with every default; it never fails.
state::McpSettings parse_mcp_settings(const nlohmann::json* value);

// Creates the file from the default text when it is missing. True when it was
// written; the error is "Failed to create default MCP config: {}".
std::expected<bool, std::string> write_default_config_if_missing(const std::filesystem::path& data_folder);

struct ConfigAnswer {
  std::string text;  // the whole file after completion, pretty-printed
  state::McpSettings settings;
};
// The body of get_mcp_configs without the shared settings update.
std::expected<ConfigAnswer, std::string> get_mcp_configs_at(const std::filesystem::path& data_folder);
// The body of save_mcp_configs without the shared settings update; the answer
// is the settings to publish.
std::expected<state::McpSettings, std::string> save_mcp_configs_at(const std::filesystem::path& data_folder,
                                                                  std::string_view configs);

// IPC bodies.
void get_mcp_configs_command(platform::desktop::Invoke inv);
void save_mcp_configs_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::mcp::commands
