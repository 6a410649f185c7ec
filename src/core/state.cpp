#include "src/core/state.h"

#include <sodium.h>

#include <stdexcept>

namespace app_lib::core::state {

namespace {

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

nlohmann::ordered_json to_json(const McpSettings& s) {
  return {
      {"toolCallTimeoutSeconds", s.tool_call_timeout_seconds},
      {"baseRestartDelayMs", s.base_restart_delay_ms},
      {"maxRestartDelayMs", s.max_restart_delay_ms},
      {"backoffMultiplier", s.backoff_multiplier},
      {"enableSmartToolRouting", s.enable_smart_tool_routing},
      {"useLightweightRouterModel", s.use_lightweight_router_model},
      {"routerModelProvider", s.router_model_provider},
      {"routerModelId", s.router_model_id},
  };
}

nlohmann::ordered_json to_json(const ProviderConfig& c) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& h : c.custom_headers) headers.push_back({{"header", h.header}, {"value", h.value}});
  return {
      {"provider", c.provider},
      {"api_key", c.api_key ? nlohmann::ordered_json(*c.api_key) : nlohmann::ordered_json(nullptr)},
      {"api_keys", c.api_keys},
      {"base_url", c.base_url ? nlohmann::ordered_json(*c.base_url) : nlohmann::ordered_json(nullptr)},
      {"custom_headers", headers},
      {"models", c.models},
  };
}

std::string generate_app_token() {
  if (sodium_init() < 0) throw std::runtime_error("the random source is not available");
  std::string token(kAppTokenLength, '\0');
  for (char& c : token) c = kTokenAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kTokenAlphabet.size()))];
  return token;
}

AppState AppState::create() {
  AppState s;
  s.app_token = generate_app_token();
  s.mcp_running_services = make_shared_locked<std::map<std::string, RunningServiceEnum>>();
  s.download_manager = make_shared_locked<DownloadManagerState>();
  s.mcp_active_server_configs = make_shared_locked<std::map<std::string, nlohmann::json>>();
  s.mcp_tool_call_cancels = make_shared_locked<std::map<std::string, std::shared_ptr<OneShotSignal>>>();
  s.mcp_settings = make_shared_locked<McpSettings>();
  s.mcp_shutdown = make_shared_locked<bool>(false);
  s.mcp_monitor_tasks = make_shared_locked<std::map<std::string, std::shared_ptr<TaskHandle>>>();
  s.mcp_server_pids = make_shared_locked<std::map<std::string, std::uint32_t>>();
  s.provider_configs = make_shared_locked<std::map<std::string, ProviderConfig>>();
  s.mcp_reconnect = std::make_shared<Notifier>();
  return s;
}

std::vector<ProviderConfig> AppState::list_provider_configs() const {
  return provider_configs->with([](const std::map<std::string, ProviderConfig>& m) {
    std::vector<ProviderConfig> out;
    out.reserve(m.size());
    for (const auto& [name, config] : m) out.push_back(config);
    return out;
  });
}

std::optional<ProviderConfig> AppState::get_provider_config(const std::string& name) const {
  return provider_configs->with([&](const std::map<std::string, ProviderConfig>& m) -> std::optional<ProviderConfig> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace app_lib::core::state
