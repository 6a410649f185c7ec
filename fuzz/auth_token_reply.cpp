// The account backend's token reply and the bodies read beside it (refresh
// refusals, the reset mail's rate limit): any bytes end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/auth/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = app_lib::core::auth::oauth;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto tokens = oauth::parse_token_response(body);
  if (!tokens && tokens.error().empty()) std::abort();
  (void)oauth::is_refresh_refusal(400, body);
  if (auto secs = oauth::rate_limit_seconds(body); secs && (*secs < 1 || *secs > 300)) std::abort();
  (void)oauth::check_auth_config_response(401, body);
  return 0;
}
