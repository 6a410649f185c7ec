#pragma once
// The main managed state: created once by the builder before the application
// starts, handed to every command and task that asks for it by type, and kept
// until the process ends. Every field except the token and the reconnect
// signal is shared and guarded by its own asynchronous lock, so a task can keep
// one field across awaits while others are in use:
//
//   auto pids = co_await state.mcp_server_pids->lock();
//   (*pids)["blender"] = pid;
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"

namespace app_lib::core::mcp::helpers {
class ServerLog;
}

namespace app_lib::core::state {

// A value behind its own asynchronous lock; the guard reaches the value and
// may be moved into another task.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncLocked;
    Guard(platform::async::MutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    platform::async::MutexGuard guard_;
    T* value_;
  };

  explicit AsyncLocked(T value = T{}) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mu_.lock(), &value_); }
  // For callers outside a task; fails while another holder has it.
  std::optional<Guard> try_lock() {
    auto g = mu_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  platform::async::Mutex mu_;
  T value_;
};

template <class T>
using Shared = std::shared_ptr<AsyncLocked<T>>;

template <class T>
Shared<T> make_shared_locked(T value = T{}) {
  return std::make_shared<AsyncLocked<T>>(std::move(value));
}

struct McpSettings {
  std::uint64_t tool_call_timeout_seconds = 30;
  std::uint64_t base_restart_delay_ms = 1000;
  std::uint64_t max_restart_delay_ms = 30000;
  double backoff_multiplier = 2.0;
  bool enable_smart_tool_routing = true;
  bool use_lightweight_router_model = false;
  std::string router_model_provider;
  std::string router_model_id;
  bool operator==(const McpSettings&) const = default;
};
nlohmann::ordered_json to_json(const McpSettings& settings);

struct ProviderCustomHeader {
  std::string header;
  std::string value;
  bool operator==(const ProviderCustomHeader&) const = default;
};

struct ProviderConfig {
  std::string provider;
  std::optional<std::string> api_key;
  std::vector<std::string> api_keys;
  std::optional<std::string> base_url;
  std::vector<ProviderCustomHeader> custom_headers;
  std::vector<std::string> models;
  bool operator==(const ProviderConfig&) const = default;
};
// The six keys in declaration order; absent optionals are null.
nlohmann::ordered_json to_json(const ProviderConfig& config);

// A running MCP client session as the MCP toolkit's client handle offers it.
// Errors are the toolkit's texts; a broken connection reads "Transport closed".
class McpClientSession {
 public:
  virtual ~McpClientSession() = default;
  // The server's complete tool list, or the toolkit's service error; the
  // limit, when given, covers every page.
  virtual boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> list_all_tools(
      std::optional<std::chrono::milliseconds> limit) = 0;
  // The tools/call result object as the server sent it; arguments null: none.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(
      std::string name, nlohmann::json arguments, std::optional<std::chrono::milliseconds> limit) = 0;
  // Ends the connection and waits for it (a stdio server's child with it);
  // fails only when the service's own task failed.
  virtual boost::asio::awaitable<std::expected<void, std::string>> cancel() = 0;
  // Ends a local server's child at once through the session's own handle on
  // it (never a bare process id); nothing for a remote server.
  virtual void force_kill() noexcept {}
};

// One running MCP client session: started with or without the client
// information (name and version) the client announces; both behave the same.
struct RunningServiceEnum {
  enum class Kind { plain, with_client_info };
  Kind kind = Kind::plain;
  std::shared_ptr<McpClientSession> session;

  // Callers bound these with a deadline of their own.
  // The limit is handed to the session too, so that it also bounds
  // handing the request to the server.
  boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> list_all_tools(
      std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call_tool(
      std::string name, nlohmann::json arguments, std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  boost::asio::awaitable<std::expected<void, std::string>> cancel() const;
};

struct DownloadManagerState {
  std::map<std::string, platform::async::CancellationToken> tasks;
};

inline constexpr std::size_t kAppTokenLength = 32;

// kAppTokenLength characters from A-Z, a-z and 0-9, drawn uniformly from a
// cryptographic random source.
std::string generate_app_token();

struct AppState {
  std::optional<std::string> app_token;
  Shared<std::map<std::string, RunningServiceEnum>> mcp_running_services;
  Shared<DownloadManagerState> download_manager;
  // Cleared at exit.
  Shared<std::map<std::string, nlohmann::json>> mcp_active_server_configs;
  // One-shot signals without payload, by tool-call id.
  Shared<std::map<std::string, platform::async::CancellationToken>> mcp_tool_call_cancels;
  Shared<McpSettings> mcp_settings;
  Shared<bool> mcp_shutdown;
  Shared<std::map<std::string, platform::async::AbortHandle>> mcp_monitor_tasks;
  Shared<std::map<std::string, std::uint32_t>> mcp_server_pids;
  // Each MCP server's lines in the log, by name, for all of its runs; an
  // entry stays when its server stops, so a restart keeps its minute.
  Shared<std::map<std::string, std::shared_ptr<mcp::helpers::ServerLog>>> mcp_server_logs;
  Shared<std::map<std::string, ProviderConfig>> provider_configs;
  std::shared_ptr<platform::async::Notify> mcp_reconnect;

  // The initial values: a fresh token, empty maps, default MCP settings.
  static AppState create();

  // Independent copies of every provider configuration; the lock is held
  // only while copying.
  boost::asio::awaitable<std::vector<ProviderConfig>> list_provider_configs() const;
  boost::asio::awaitable<std::optional<ProviderConfig>> get_provider_config(std::string name) const;
};

}  // namespace app_lib::core::state
