// Claims read from tokens without a signature check (session tokens from the
// store, the build's anonymous key): any text gives claims or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/auth/oauth.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/secret_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rev = app_lib::core::auth::scoped_token_session_revocation;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)rev::jwt_claims(token);
  if (auto sub = rev::jwt_sub(token); sub && sub->empty()) std::abort();
  (void)rev::jwt_is_live(token, 1'700'000'000);
  (void)app_lib::secret_store::SessionIdentity::from_session_jwt(token);
  (void)app_lib::core::auth::oauth::config_status_of(token, "https://ref.example.co", ".example.co");
  return 0;
}
