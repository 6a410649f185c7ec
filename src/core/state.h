#pragma once
// The main managed state: created once by the builder before the application
// starts, handed to every command and task that asks for it by type, and kept
// until the process ends. Every field except the token and the reconnect
// signal is shared and guarded by its own lock, so a task can keep one field
// while others are in use.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::state {

// A value behind its own lock, shared by reference count.
template <class T>
class Locked {
 public:
  explicit Locked(T value = T{}) : value_(std::move(value)) {}
  // Runs `fn` with the value while holding the lock and returns its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

 private:
  std::mutex mu_;
  T value_;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T>
Shared<T> make_shared_locked(T value = T{}) {
  return std::make_shared<Locked<T>>(std::move(value));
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

// One running MCP client session; the MCP host owns what it holds.
class McpClientSession {
 public:
  virtual ~McpClientSession() = default;
};
struct RunningServiceEnum {
  enum class Kind { plain, with_client_info };
  Kind kind = Kind::plain;
  std::shared_ptr<McpClientSession> session;
};

// Cancels one running download.
class CancellationToken {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};
struct DownloadManagerState {
  std::map<std::string, std::shared_ptr<CancellationToken>> tasks;
};

// A one-shot signal without payload (a pending tool call's cancellation).
class OneShotSignal {
 public:
  virtual ~OneShotSignal() = default;
  virtual void fire() = 0;
};

// A server monitor task that the stop operation cancels.
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  virtual void abort() = 0;
};

// Wakes every waiting server monitor.
class Notifier {
 public:
  void notify_all() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

inline constexpr std::size_t kAppTokenLength = 32;

// kAppTokenLength characters from A-Z, a-z and 0-9, drawn uniformly from a
// cryptographic random source.
std::string generate_app_token();

struct AppState {
  std::optional<std::string> app_token;
  Shared<std::map<std::string, RunningServiceEnum>> mcp_running_services;
  Shared<DownloadManagerState> download_manager;
  Shared<std::map<std::string, nlohmann::json>> mcp_active_server_configs;
  Shared<std::map<std::string, std::shared_ptr<OneShotSignal>>> mcp_tool_call_cancels;
  Shared<McpSettings> mcp_settings;
  Shared<bool> mcp_shutdown;
  Shared<std::map<std::string, std::shared_ptr<TaskHandle>>> mcp_monitor_tasks;
  Shared<std::map<std::string, std::uint32_t>> mcp_server_pids;
  Shared<std::map<std::string, ProviderConfig>> provider_configs;
  std::shared_ptr<Notifier> mcp_reconnect;

  // The initial values: a fresh token, empty maps, default MCP settings.
  static AppState create();

  // Independent copies of every provider configuration.
  std::vector<ProviderConfig> list_provider_configs() const;
  std::optional<ProviderConfig> get_provider_config(const std::string& name) const;
};

}  // namespace app_lib::core::state
