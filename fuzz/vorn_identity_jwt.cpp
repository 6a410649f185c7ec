// Identity JWTs from auth services and callers, read without verification.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-credential/src/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // No signature is checked, so the claims hold whatever the input says and the calls below must
  // cope with any value.
  auto decoded = vorn_credential::jwt::insecure_decode_token(text);
  // Only the claim checks depend on decoding; the user info call after this block also gets text
  // that failed to decode.
  if (decoded) {
    (void)decoded->claims.identity_source();
    auto domains = decoded->claims.acceptable_root_domains();
    (void)vorn_credential::jwt::verify_jwt_usage_for_remote(decoded->claims, "repo.example.org");
    (void)vorn_credential::jwt::domain_in_root_domains("a.example.org", domains);
  }
  (void)vorn_credential::jwt::user_info_from_token(text);
  return 0;
}
