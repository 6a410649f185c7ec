// The provider registration request from the web interface: any JSON gives a
// request or an error naming the member, and the merged keys are trimmed,
// non-blank and unique.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/server/remote_provider_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace providers = app_lib::core::server::remote_provider_commands;
  auto value = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = providers::parse_register_request(value);
  if (!request) return 0;
  auto config = providers::build_provider_config(*request);
  std::set<std::string> seen;
  for (const auto& k : config.api_keys) {
    if (k.empty() || !seen.insert(k).second || k.front() == ' ' || k.back() == ' ') std::abort();
  }
  if (config.api_key.has_value() != !config.api_keys.empty()) std::abort();
  return 0;
}
