#pragma once
// `/mcp`: the application's own MCP server for outside agent apps. JSON-RPC 2.0
// over streamable HTTP in two generations side by side: the legacy shape
// (`initialize`, a negotiated version) and the modern one (the version under
// `params._meta`, repeated in headers, `server/discover`). One tool, `quorrel`,
// hands a task to the chat and answers with the agent's reply; a GET opens a
// stream of keep-alive comments.
//
//   auto answer = co_await mcp_route::handle(request, mcp_route::RouteContext{.token = read_token(), ...});
//   if (!answer) close_the_connection();   // a tool call failed at the transport level
//
// Every request is checked against the connection token first, for every
// method. The endpoint keeps no state between requests; the registry records
// the calling app and each tool call runs as its own task.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/server/http_types.h"

namespace app_lib::core::server::prompt_coordinator {
class PromptCoordinator;
}
namespace app_lib::core::server::connections {
class ConnectionRegistry;
struct AppConnection;
}  // namespace app_lib::core::server::connections

namespace app_lib::core::server::mcp_route {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::mcp_route";
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kLegacyDefaultVersion = "2025-06-18";
inline constexpr std::string_view kToolName = "quorrel";
// The most a POST body may hold, as on /mcp/blender: a larger one is refused
// with 413 before it is parsed.
inline constexpr std::size_t kBodyLimit = 4'194'304;

using ConnectionCallback = std::function<void(const connections::AppConnection&)>;

struct RouteContext {
  // Read afresh from the token file for this request; none: external agents off.
  std::optional<std::string> token;
  std::optional<std::filesystem::path> threads_folder;
  std::shared_ptr<prompt_coordinator::PromptCoordinator> coordinator;
  std::shared_ptr<connections::ConnectionRegistry> registry;
  std::shared_ptr<const ConnectionCallback> on_connection;
  // serverInfo.version: the application's configured version.
  std::string version;
};

// The request could not be served at the transport level; the server closes
// the connection instead of answering.
struct TransportFailure {
  std::string description;
};

boost::asio::awaitable<std::expected<http::Response, TransportFailure>> handle(http::Request& request,
                                                                               RouteContext context);

// --- Pieces the route is built from ------------------------------------------------------

nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string_view message);
// With the modern shape an object result gains "resultType": "complete".
nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result, bool legacy);
http::Response response(unsigned status, const nlohmann::json& value);
http::Response empty_response(unsigned status);

nlohmann::json server_info(std::string_view version);
nlohmann::json tool_definition();
std::optional<std::string> client_name(const nlohmann::json& body);
// The registry key of a client name ("other" when none of the known names fits).
std::string app_for_client(std::string_view client_name);
std::string negotiated_legacy_protocol_version(const nlohmann::json& body);
bool has_forbidden_origin(const http::Headers& headers);
// True when the protocol headers disagree with the body.
bool header_mismatch(const http::Headers& headers, const nlohmann::json& body);
// One server-sent event: "event: message", the data line, an empty line.
std::string sse_message(const nlohmann::json& value);

// --- The tool call ---------------------------------------------------------------------

struct ToolCallParams {
  std::string name;
  std::string task;  // trimmed
  std::optional<std::string> thread_id;
  // A string or an integer; any other value counts as no token.
  std::optional<nlohmann::json> progress_token;
};
// The reader's description of the problem on failure.
std::expected<ToolCallParams, std::string> parse_tool_call_params(const nlohmann::json& params);

struct CallContext {
  nlohmann::json id;
  ToolCallParams params;
  std::string token;
  std::optional<std::filesystem::path> threads_folder;
  std::shared_ptr<prompt_coordinator::PromptCoordinator> coordinator;
  std::shared_ptr<connections::ConnectionRegistry> registry;
  std::shared_ptr<const ConnectionCallback> on_connection;
  std::optional<std::string> app;
  bool legacy = true;
};

inline constexpr std::chrono::seconds kTurnWaitLimit{900};
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr std::chrono::seconds kProgressInterval{5};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// The whole JSON-RPC reply of a tool call (success or error envelope).
boost::asio::awaitable<std::expected<nlohmann::json, TransportFailure>> call_tool(CallContext context);

// The text of a refusal of the prompt route for the calling agent.
std::string refusal_text(unsigned status, std::string_view body);
// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace app_lib::core::server::mcp_route
