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
//
// The server commands (commands_servers.cpp) start, stop and deactivate
// servers and list and call their tools:
//
//   auto r = co_await mcp::commands::call_tool(state, {.tool_name = "echo", .arguments = {{"message", "hi"}}});
//
// A tool call holds the running services from its search until its outcome,
// so calls run one at a time; cancel_tool_call takes only the cancellation
// map, so it reaches a call that holds the services.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/state.h"

namespace app_lib::core::mcp::commands {

// The settings record from the `mcpSettings` member (null: none). A member of
// the wrong type, a negative or fractional integer, or a value that is not an
// object gives the record with every default; it never fails.
state::McpSettings parse_mcp_settings(const nlohmann::json* value);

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

// --- Running servers and their tools ---------------------------------------------

// The text of a broken connection (lower-cased substring tests).
bool is_transport_error(std::string_view text);
// The browser-extension server's "no browser at the other end" texts.
bool is_extension_not_connected_error(std::string_view text);
// The first content item's text, when that item is a text item.
std::optional<std::string> get_result_text(const nlohmann::json& result);
// toolCallTimeoutSeconds, a stored 0 counting as 1.
std::chrono::seconds tool_call_timeout(const state::McpSettings& settings);
// A tools/call result with the protocol's members only: "content" always,
// "structuredContent", "isError" and "_meta" when the server sent them.
nlohmann::ordered_json call_tool_result(const nlohmann::json& raw);

struct CallToolRequest {
  std::string tool_name;
  std::optional<std::string> server_name;
  nlohmann::json arguments;  // an object, or null for none
  std::optional<std::string> cancellation_token;
};
// The CallToolResult, its members in the order the page reads them.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> call_tool(
    std::shared_ptr<state::AppState> state, CallToolRequest request);
boost::asio::awaitable<std::expected<void, std::string>> cancel_tool_call(std::shared_ptr<state::AppState> state,
                                                                          std::string token);
// Every tool of the running servers (names: only those servers), as
// ToolWithServer objects; a server whose listing fails is removed.
boost::asio::awaitable<nlohmann::ordered_json> collect_mcp_tools(platform::desktop::AppHandle app,
                                                                 std::shared_ptr<state::AppState> state,
                                                                 std::optional<std::vector<std::string>> names);
boost::asio::awaitable<nlohmann::json> get_connected_servers(std::shared_ptr<state::AppState> state);
// ServerSummary objects, in the order of the running servers.
boost::asio::awaitable<nlohmann::ordered_json> get_server_summaries(std::shared_ptr<state::AppState> state);
boost::asio::awaitable<bool> check_vesk_browser_extension_connected(std::shared_ptr<state::AppState> state);
boost::asio::awaitable<std::expected<void, std::string>> deactivate_mcp_server(platform::desktop::AppHandle app,
                                                                               std::shared_ptr<state::AppState> state,
                                                                               std::string name);
boost::asio::awaitable<std::expected<void, std::string>> restart_mcp_servers(platform::desktop::AppHandle app,
                                                                             std::shared_ptr<state::AppState> state);

void activate_mcp_server_command(platform::desktop::Invoke inv);
void restart_mcp_servers_command(platform::desktop::Invoke inv);
void deactivate_mcp_server_command(platform::desktop::Invoke inv);
void call_tool_command(platform::desktop::Invoke inv);
void cancel_tool_call_command(platform::desktop::Invoke inv);
void get_tools_command(platform::desktop::Invoke inv);
void get_tools_for_servers_command(platform::desktop::Invoke inv);
void get_server_summaries_command(platform::desktop::Invoke inv);
void get_connected_servers_command(platform::desktop::Invoke inv);
void check_vesk_browser_extension_connected_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::mcp::commands
