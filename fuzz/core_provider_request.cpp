// The provider registration request from the web interface: any text gives a
// request or an error (a repeated member among them), and the merged keys are trimmed,
// non-blank and unique.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "src/core/server/remote_provider_commands.h"
#include "src/core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace providers = app_lib::core::server::remote_provider_commands;
  auto request = providers::parse_register_request_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  auto config = providers::build_provider_config(*request);
  std::set<std::string> seen;
  for (const auto& k : config.api_keys) {
    if (k.empty() || !seen.insert(k).second || app_lib::core::utf8::trim(k) != k) std::abort();
  }
  if (config.api_key.has_value() != !config.api_keys.empty()) std::abort();
  return 0;
}
