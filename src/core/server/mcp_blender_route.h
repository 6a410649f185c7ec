#pragma once
// `/mcp/blender`: per-turn Blender tools for the user's own Claude Code agent.
// The web interface mints a session key with the tools the turn may use
// (read-only ones in plan mode); the agent presents it as a bearer credential;
// each tool call becomes a call of one of the application's local routes
// (the Blender route or a checkpoint route), run in process by the backend.
//
//   auto key = mcp_blender_route::sessions().mint_scoped(manifest, /*read_only=*/false);
//   auto answer = co_await mcp_blender_route::handle(request, mcp_blender_route::sessions(), backend);
//   mcp_blender_route::sessions().revoke(*key);                  // the turn ended
//
// The session list has one lock, held only for list operations, never across
// a tool call. Sessions live in memory: after a restart every key is invalid.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "platform/desktop/invoke.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::mcp_blender_route {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::mcp_blender_route";
inline constexpr std::size_t kMaxLiveSessions = 16;
inline constexpr std::chrono::seconds kSessionLife{86'400};
inline constexpr std::size_t kBodyLimit = 4'194'304;
inline constexpr std::size_t kExecCodeLimit = 50'000;
inline constexpr std::string_view kSessionsFull = "mcp_sessions_full";

struct Session {
  std::string key;  // 64 lower-case hex digits
  std::vector<nlohmann::json> tools;
  platform::async::TimePoint expires_at;
  bool read_only = false;
};

class McpBlenderSessions {
 public:
  std::expected<std::string, std::string> mint_scoped(const std::vector<nlohmann::json>& manifest, bool read_only);
  // The tools of the live session holding `key` (the last such in the list wins).
  std::optional<std::vector<nlohmann::json>> authorize(std::optional<std::string_view> key) const;
  std::optional<std::vector<std::string>> tool_names(std::string_view key) const;
  std::optional<bool> read_only(std::string_view key) const;
  bool revoke(std::string_view key);
  // Sessions in the list, expired ones included (tests).
  std::size_t size() const;
  void clear_for_tests();

 private:
  const Session* live_match(std::string_view key, platform::async::TimePoint now) const;

  mutable std::mutex mu_;
  std::vector<Session> sessions_;
};

// The process-wide session store.
McpBlenderSessions& sessions();

// Allowed entries, first of each name, rebuilt with exactly name, description, inputSchema.
std::vector<nlohmann::json> filter_manifest(const std::vector<nlohmann::json>& manifest);
bool in_allow_list(std::string_view name);
bool in_read_only_subset(std::string_view name);

struct BackendCall {
  std::string path;
  nlohmann::json body;
};
// The route's JSON reply, or a failure text ("unsupported_route", "bridge_http_error", ...).
using BackendResult = std::expected<nlohmann::json, std::string>;
using Backend = std::function<boost::asio::awaitable<BackendResult>(BackendCall)>;

// The HTTP exchange of `/mcp/blender`.
boost::asio::awaitable<http::Response> handle(http::Request& request, McpBlenderSessions& store, Backend backend,
                                              std::string_view version = "");

// One tool call's MCP result; refusals are results with isError true.
boost::asio::awaitable<nlohmann::json> call_tool(const nlohmann::json& params, const std::vector<nlohmann::json>& tools,
                                                 Backend backend);

// The local call for a tool and its arguments, or the refusal reason.
std::expected<BackendCall, std::string> build_tool_call(std::string_view tool, const nlohmann::json& arguments);
// The tool result for a backend reply of `route`.
nlohmann::json shape_result(std::string_view tool, std::string_view route, const nlohmann::json& reply);
nlohmann::json refused_result(std::string_view reason);

// Logs and reports a refusal reason the first time it occurs.
void capture_refusal(std::string_view reason);
void reset_reported_refusals_for_tests();

// --- Commands ------------------------------------------------------------------------
platform::desktop::CommandResult byo_claude_mcp_mint_key_command(platform::desktop::Invoke& inv);
platform::desktop::CommandResult byo_claude_mcp_revoke_key_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::mcp_blender_route
