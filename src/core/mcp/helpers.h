#pragma once
// Connecting MCP servers: one server entry of mcp_config.json becomes a
// running MCP client session in `running_mcp_services` (the AppState field
// mcp_running_services), over stdio, streamable HTTP or SSE; the bridge port
// of the browser-extension server is freed from a leftover of ours first, and
// guarded by a lock file once the server runs.
//
//   auto ctx = helpers::StartContext::from_app(app, state);
//   auto started = co_await helpers::schedule_mcp_start_task(ctx, "filesystem", entry);
//
// Lock order of the MCP host: running services before the server configs,
// never the reverse; the pid map is held for one insert only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "platform/mcp/client.h"
#include "src/core/state.h"

namespace app_lib::core::mcp::helpers {

struct StartContext {
  platform::desktop::AppHandle app;   // for "mcp-update"; empty: no events
  std::filesystem::path data_folder;  // the user data folder (caches ".npx", ".uvx")
  std::filesystem::path app_dir;      // the application's own data folder (lock files)
  std::filesystem::path runtime_dir;  // where the shipped "bun" and "uv" are looked for
  state::Shared<std::map<std::string, state::RunningServiceEnum>> services;
  state::Shared<std::map<std::string, std::uint32_t>> pids;
  std::chrono::milliseconds initialize_limit{120'000};

  // Everything from the running application and its settings.
  static StartContext from_app(const platform::desktop::AppHandle& app, const state::AppState& state);
};

// The bound of the initialize handshake: QUORREL_MCP_INITIALIZE_TIMEOUT_SECS,
// default 120 seconds (room for a first npx download).
std::chrono::milliseconds initialize_limit_setting();
// QUORREL_MCP_RUNTIME_DIR, else the folder of the running executable.
std::filesystem::path runtime_dir_setting();

// A running session as AppState holds it; releasing it ends the connection
// (a stdio server's whole process group with it).
class ToolkitSession : public state::McpClientSession {
 public:
  explicit ToolkitSession(std::shared_ptr<platform::mcp::ClientSession> client) : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> list_all_tools() override;
  const std::shared_ptr<platform::mcp::ClientSession>& client() const { return client_; }

 private:
  std::shared_ptr<platform::mcp::ClientSession> client_;
};

// Connects one server and registers it under its name; the error is one of
// the start texts ("Failed to extract command args from config for {}", ...).
boost::asio::awaitable<std::expected<void, std::string>> schedule_mcp_start_task(StartContext ctx, std::string name,
                                                                               nlohmann::json config);

// Puts one entry under `mcpServers`, replacing one of that name; the file must exist.
std::expected<void, std::string> add_server_config(const std::filesystem::path& data_folder, std::string_view name,
                                                   const nlohmann::json& entry);

// Frees the bridge port from a leftover server of ours. True when one was
// ended and the port is free now; false when no process holding the port was
// found; an error when the holder may not be touched or would not go.
boost::asio::awaitable<std::expected<bool, std::string>> kill_orphaned_mcp_process_with_app(
    std::filesystem::path app_dir, std::uint16_t port);

// SIGTERM, then up to 30 probes 100 ms apart, then SIGKILL; the process is
// held by a pidfd from before the first signal.
boost::asio::awaitable<std::expected<void, std::string>> kill_process_by_pid(std::uint32_t pid);

// The start-up sweep without supervision: reads the file, publishes its
// settings and connects every entry not marked inactive, concurrently. The
// error is "Failed to read config file: {}", "Failed to parse config: {}" or
// "No mcpServers found in config".
boost::asio::awaitable<std::expected<void, std::string>> run_mcp_commands(StartContext ctx,
                                                                         std::shared_ptr<state::AppState> state);

// The start-up MCP step: writes the default file when missing, sweeps stale
// lock files, then starts the configured servers on a task of their own.
void start_mcp_at_startup(const platform::desktop::AppHandle& app, const std::filesystem::path& data_folder);
// The exit step: drops every session (ending stdio servers' process groups)
// and removes this process's lock files.
void stop_mcp_at_exit(const platform::desktop::AppHandle& app);

// Lines of one standard-error chunk that are logged ("[mcp-stderr:{}] {}"):
// none for a chunk that is not UTF-8; blank lines dropped.
std::vector<std::string> stderr_lines(std::string_view chunk);

}  // namespace app_lib::core::mcp::helpers
