#pragma once
// Model-provider configurations that the web interface registers and reads
// back. They live only in AppState::provider_configs (in memory, empty at each
// launch); every command holds that map's lock for its whole short work.
//
//   auto request = parse_register_request(json);      // the framework's argument check
//   auto config = build_provider_config(*request);    // keys merged, trimmed, de-duplicated
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/state.h"

namespace app_lib::core::server::remote_provider_commands {

struct RegisterProviderRequest {
  std::string provider;
  std::optional<std::string> api_key;
  std::vector<std::string> api_keys;
  std::optional<std::string> base_url;
  std::vector<state::ProviderCustomHeader> custom_headers;
  std::vector<std::string> models;
};

// The request from its JSON; the error names the offending member.
std::expected<RegisterProviderRequest, std::string> parse_register_request(const nlohmann::json& value);

// The request from the argument's text: a member given twice is an error.
std::expected<RegisterProviderRequest, std::string> parse_register_request_text(std::string_view text);

// The key list: "api_key" first, then "api_keys" in order, each trimmed;
// (Unicode white space); blank keys and repeats dropped.
std::vector<std::string> merge_register_api_keys(const std::optional<std::string>& api_key,
                                                 const std::vector<std::string>& api_keys);

state::ProviderConfig build_provider_config(const RegisterProviderRequest& request);

boost::asio::awaitable<void> register_provider_config(state::AppState& state, RegisterProviderRequest request);
boost::asio::awaitable<bool> unregister_provider_config(state::AppState& state, std::string provider);

// IPC bodies.
void register_provider_config_command(platform::desktop::Invoke inv);
void get_provider_config_command(platform::desktop::Invoke inv);
void list_provider_configs_command(platform::desktop::Invoke inv);
void unregister_provider_config_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::server::remote_provider_commands
