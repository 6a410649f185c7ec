// The product service's scoped-token reply: any bytes end in a reply or an
// error text, and the rollout flags never hold a zero byte threshold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/auth/agent_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent_token = app_lib::core::auth::agent_token;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = agent_token::parse_scoped_token_response(body);
  if (!reply) {
    if (reply.error().empty()) std::abort();
    return 0;
  }
  auto features = agent_token::DesktopFeatures::from_response(reply->desktop_features);
  if (features.tidy_net_bytes && *features.tidy_net_bytes == 0) std::abort();
  return 0;
}
