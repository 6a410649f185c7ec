// The token endpoint's answers: the four documents, and a success turned into
// a login token (JWT reading included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-transport/src/auth/oidc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace oidc = vorn_transport::auth::oidc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto token = oidc::parse_token_response(text)) (void)oidc::authentication_token(*token);
  if (auto refused = oidc::parse_error_response(text)) (void)refused->describe();
  (void)oidc::parse_authorization_response(text);
  (void)oidc::parse_exchange_response(text);
  (void)oidc::body_excerpt(text);
  return 0;
}
