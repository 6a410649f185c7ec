#pragma once
// The loopback HTTP server: agents, Blender-side tools, outside agent apps and
// the web interface reach the application through it. It listens on
// 127.0.0.1 only (port 1337, else a port the system picks), speaks HTTP/1.1
// (with upgrades) and HTTP/2 with prior knowledge on the same port, and hands
// every request to one dispatcher with a fixed route table.
//
// Start-up (the setup hook):
//   auto ctx = LocalServerContext{...};              // shared handles
//   start_local_server(app, std::move(ctx), executor);
//   // LocalServerPort / LocalServerBoundAt are now managed state.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/types.h"
#include "src/core/server/http_types.h"
#include "src/core/server/mcp_blender_route.h"

namespace platform::desktop {
class AppHandle;
struct Invoke;
}  // namespace platform::desktop

// Shared objects of other subsystems that the context only carries.
namespace app_lib::secret_store {
class SecretStore;
}
namespace app_lib::core::checkpoints {
class RestoreCoordinator;
class BisectCoordinator;
}  // namespace app_lib::core::checkpoints
namespace app_lib::core::server::prompt_coordinator {
class PromptCoordinator;
}
namespace app_lib::core::server::connections {
class ConnectionRegistry;
struct AppConnection;
}  // namespace app_lib::core::server::connections
namespace app_lib::core::server::agent_messages_route {
struct RelayUpstream;
}

namespace app_lib::core::server::http_server {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::http_server";
inline constexpr std::string_view kPreferredAddress = "127.0.0.1:1337";

// --- Managed state ---------------------------------------------------------------

// The bound port; stored once per process, absent when both binds failed.
struct LocalServerPort {
  std::optional<std::uint16_t> port;
};
// Wall-clock time right after the bind outcome was known.
struct LocalServerBoundAt {
  std::chrono::system_clock::time_point at;
};

// Set by the Blender routes when a command reaches Blender; the turn-trace
// commands swap it back when a turn ends.
using SceneTouchedFlag = std::shared_ptr<std::atomic<bool>>;

// The newest execute_code commands, kept for checkpoint variation recipes.
struct RecipeBufferState {
  static constexpr std::size_t kCapacity = 256;
  std::mutex mu;
  std::deque<nlohmann::json> commands;
  // An older command was dropped to stay within the capacity since the
  // buffer was last emptied: the commands no longer rebuild the scene.
  bool truncated = false;
};
using RecipeBuffer = std::shared_ptr<RecipeBufferState>;

// Reads one secret of the secret store, keeping only the fact that reading failed.
using PluginSecretReader =
    std::function<std::expected<std::optional<std::string>, std::monostate>(std::string_view key)>;
using ConnectionCallback = std::function<void(const connections::AppConnection&)>;

// The shared handles every request receives (as its own copy).
struct LocalServerContext {
  std::filesystem::path checkpoints_root;
  std::optional<std::filesystem::path> plugins_root;
  std::optional<std::filesystem::path> connection_token_path;
  std::filesystem::path threads_folder;
  // "sdk-workspaces" of the data folder, where the media routes read and write.
  std::optional<std::filesystem::path> workspaces_root;
  blender::types::SharedBlenderConnection blender;
  SceneTouchedFlag scene_touched;
  RecipeBuffer recipe_buffer;
  std::shared_ptr<checkpoints::RestoreCoordinator> restore_coordinator;
  std::shared_ptr<checkpoints::BisectCoordinator> bisect_coordinator;
  // Tells the web interface "checkpoints:updated" (after a route's snapshot).
  std::shared_ptr<const std::function<void()>> checkpoints_changed;
  std::shared_ptr<const PluginSecretReader> plugin_secret_reader;
  std::shared_ptr<secret_store::SecretStore> secret_store;
  std::shared_ptr<const agent_messages_route::RelayUpstream> relay_upstream;
  std::shared_ptr<prompt_coordinator::PromptCoordinator> prompt_coordinator;
  std::shared_ptr<connections::ConnectionRegistry> connection_registry;
  std::shared_ptr<const ConnectionCallback> connection_callback;
  // The running version, as `/mcp` names the server.
  std::string app_version;
};

// Runs one `/mcp/blender` tool call's local route in process: the route's JSON
// reply, or "unsupported_route", "bridge_http_error", "bridge_invalid_json",
// "bridge_unavailable", "bridge_request_invalid".
boost::asio::awaitable<mcp_blender_route::BackendResult> mcp_blender_backend(const LocalServerContext& ctx,
                                                                             mcp_blender_route::BackendCall call);

// A context whose Blender connection, flag and buffer are fresh; the rest empty.
LocalServerContext minimal_context();

// The plugins root as asked of the plugin store, or none (logged and
// reported) when the application data folder is unavailable.
std::optional<std::filesystem::path> plugins_root_or_warn(std::optional<std::filesystem::path> plugins_root);

// --- Binding and serving -----------------------------------------------------------

struct Bound {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};
// Binds a TCP listener to "host:port" (resolved as an address), non-blocking.
[[nodiscard]] std::expected<Bound, std::error_code> bind_addr(boost::asio::any_io_executor executor,
                                                              std::string_view address);

struct ServerLimits {
  std::size_t header_limit = 64 * 1024;
  // Wait for the first byte of the next request on an open connection.
  std::chrono::seconds idle_timeout{120};
  std::chrono::seconds write_timeout{120};
  std::uint32_t max_concurrent_streams = 128;
  // From a request's first byte: the longest wait for each further byte of
  // its head and body, and for the whole of it. Past either, the request is
  // answered 408 and its connection closed (HTTP/2: the stream ended), so a
  // client that sends a byte now and then holds no connection for ever.
  std::chrono::seconds byte_timeout{10};
  std::chrono::seconds request_timeout{60};
  // What all connections together may hold of their peers' bytes (see
  // connection::Registry::held); past it a new request is answered 503.
  std::size_t held_limit = 64 * 1024 * 1024;
};

// One serving loopback server; tests and the start-up sequence hold it.
class LocalServer {
 public:
  using Dispatch = std::function<boost::asio::awaitable<http::Response>(http::Request&, const LocalServerContext&)>;

  // Starts accepting on the listener at once.
  static std::shared_ptr<LocalServer> serve(Bound listener, LocalServerContext context, ServerLimits limits = {},
                                            Dispatch dispatch = {});
  ~LocalServer();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" as the listener reports it.
  const std::string& bound_address() const { return bound_address_; }

  // Stops accepting, lets every request under way finish and closes idle
  // connections; waits at most `grace` for them.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  struct Impl;

 private:
  LocalServer() = default;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string bound_address_;
};

// --- Start-up sequence ---------------------------------------------------------------

using PortOwnerLookup = std::function<boost::asio::awaitable<std::optional<std::string>>(std::uint16_t port)>;

struct StartOptions {
  std::string preferred_address = std::string(kPreferredAddress);
  ServerLimits limits;
  // Names the process listening on a port (for the bind alert); none: not known.
  PortOwnerLookup port_owner;
};

struct StartOutcome {
  std::optional<std::uint16_t> port;
  std::shared_ptr<LocalServer> server;  // null when nothing could be bound
};

// Binds (preferred address, else a system-chosen port), records the outcome
// as managed state, raises the bind alert when needed and starts serving.
StartOutcome start_local_server(const platform::desktop::AppHandle& app, LocalServerContext context,
                                boost::asio::any_io_executor executor, StartOptions options = {});
// The same without an application (tests): the outcome only.
StartOutcome start_local_server(LocalServerContext context, boost::asio::any_io_executor executor,
                                StartOptions options = {});

// Reports the bind outcome from a task, naming the port's owner when it can.
void spawn_local_server_bind_alert(boost::asio::any_io_executor executor, std::string code, std::string detail,
                                   std::uint16_t preferred_port, PortOwnerLookup port_owner);

// --- Dispatch ------------------------------------------------------------------------

// Every request's one answer; never fails.
boost::asio::awaitable<http::Response> dispatch_with_connection(http::Request& request, const LocalServerContext& ctx);

// The route table's test of row 18's upgrade request.
bool is_websocket_upgrade(const http::Request& request);

// The unmatched routes already reported: the newest ones, at most this many.
inline constexpr std::size_t kReportedRouteCapacity = 256;

// Test support: forgets the reported unmatched routes; how many it holds.
void reset_reported_routes_for_tests();
std::size_t reported_route_count_for_tests();
// Test support: forgets when a refused connection was last logged and
// reported; refuses as for a peer of that owner (none: unreadable).
// The exit's line for each account whose refusals since its last line were
// only counted: the count would otherwise never be written.
void log_held_refusals_at_exit();

void reset_refusal_notes_for_tests();
void refuse_for_tests(std::optional<uid_t> owner);

// IPC command `local_server_port`: the bound port, or null.
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> local_server_port_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::http_server
