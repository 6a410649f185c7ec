/*
 * Creates the state that commands and tasks share, draws its random token, writes settings and
 * provider records as JSON and forwards calls to MCP sessions. AppState::create fills every shared
 * pointer, so later code can lock a field without first testing for null. The provider readers
 * wait for that one field's lock and return copies, while the session wrappers answer for a
 * missing session themselves and otherwise pass on what the session returns.
 */
#include "src/core/state.h"

#include <sodium.h>

#include <stdexcept>

namespace app_lib::core::state {

namespace {

// 26 + 26 + 10 = 62 different characters. The draw takes its bound from this size, so the two
// cannot drift apart.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

// The ordered JSON type keeps the keys as written here, so moving a line changes the resulting
// text.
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
  // Made an array explicitly, because a default JSON value is null and a provider without custom
  // headers would then give null instead of [].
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
  // May be called repeatedly: libsodium returns 1 when it is already initialized, and only a
  // negative result means failure.
  if (sodium_init() < 0) throw std::runtime_error("the random source is not available");
  std::string token(kAppTokenLength, '\0');
  // Gives an index from 0 to 61 with equal chances. A random byte modulo 62 would not: 256 = 4 *
  // 62 + 8, so the first eight letters would come up more often.
  for (char& c : token) c = kTokenAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kTokenAlphabet.size()))];
  return token;
}

// The coroutine reads the session through this object once it is awaited, so the object must
// outlive the call.
boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> RunningServiceEnum::list_all_tools(
    std::optional<std::chrono::milliseconds> limit) const {
  if (!session) co_return std::unexpected(std::string("the MCP session is gone"));
  co_return co_await session->list_all_tools(limit);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> RunningServiceEnum::call_tool(
    std::string name, nlohmann::json arguments, std::optional<std::chrono::milliseconds> limit) const {
  // Reported as an error value, so callers handle it on the same path as a failed call.
  if (!session) co_return std::unexpected(std::string("the MCP session is gone"));
  auto calling = session->call_tool(std::move(name), std::move(arguments), limit);
  auto called = co_await std::move(calling);
  co_return called;
}

boost::asio::awaitable<std::expected<void, std::string>> RunningServiceEnum::cancel() const {
  // Nothing is left to end, so this counts as success, unlike the two calls above.
  if (!session) co_return std::expected<void, std::string>{};
  auto cancelling = session->cancel();
  auto cancelled = co_await std::move(cancelling);
  co_return cancelled;
}

AppState AppState::create() {
  AppState s;
  s.app_token = generate_app_token();
  s.mcp_running_services = make_shared_locked<std::map<std::string, RunningServiceEnum>>();
  s.download_manager = make_shared_locked<DownloadManagerState>();
  s.mcp_active_server_configs = make_shared_locked<std::map<std::string, nlohmann::json>>();
  s.mcp_tool_call_cancels = make_shared_locked<std::map<std::string, platform::async::CancellationToken>>();
  s.mcp_settings = make_shared_locked<McpSettings>();
  s.mcp_shutdown = make_shared_locked<bool>(false);
  s.mcp_monitor_tasks = make_shared_locked<std::map<std::string, platform::async::AbortHandle>>();
  s.mcp_server_pids = make_shared_locked<std::map<std::string, std::uint32_t>>();
  s.mcp_server_logs = make_shared_locked<std::map<std::string, std::shared_ptr<mcp::helpers::ServerLog>>>();
  s.provider_configs = make_shared_locked<std::map<std::string, ProviderConfig>>();
  s.mcp_reconnect = std::make_shared<platform::async::Notify>();
  return s;
}

// The copies come in the order of the map's keys; the keys themselves are not returned.
boost::asio::awaitable<std::vector<ProviderConfig>> AppState::list_provider_configs() const {
  auto configs = co_await provider_configs->lock();
  std::vector<ProviderConfig> out;
  out.reserve(configs->size());
  for (const auto& [name, config] : *configs) out.push_back(config);
  co_return out;
}

// The name is taken by value, so it stays valid while the coroutine waits for the lock.
boost::asio::awaitable<std::optional<ProviderConfig>> AppState::get_provider_config(std::string name) const {
  auto configs = co_await provider_configs->lock();
  auto it = configs->find(name);
  if (it == configs->end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace app_lib::core::state
