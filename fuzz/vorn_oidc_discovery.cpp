// An identity provider's discovery document, read by the strict reader and,
// when it reads, checked the way discovery checks its endpoints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-transport/src/auth/oidc.h"
#include "vorn-transport/src/auth/oidc/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace oidc = vorn_transport::auth::oidc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = oidc::discovery::parse_document(text);
  if (document) {
    (void)oidc::is_permitted_url(document->token_endpoint, true);
    (void)oidc::is_permitted_url(document->jwks_uri, false);
    (void)oidc::origin_of(document->issuer);
    (void)oidc::body_excerpt(document->issuer);
  }
  return 0;
}
