/*
 * Fills the authentication requests from plain strings, names a repository as a resource and
 * converts a token's expiry to milliseconds. Each function works from its arguments alone, and the
 * request builders pass text on unchecked.
 */
#include "vorn-proto/src/auth.h"

namespace vorn_proto::auth {

uint64_t expiry_ms(int64_t expires_at) {
  // Tested before the cast, since -5 as unsigned would be a huge count and end up as UINT64_MAX.
  if (expires_at <= 0) return 0;
  const uint64_t seconds = uint64_t(expires_at);
  // The last count that fits is 18'446'744'073'709'551; one second more would wrap round to 384
  // ms, a time long past.
  if (seconds > UINT64_MAX / 1000) return UINT64_MAX;
  return seconds * 1000;
}

tolv_wyv::StartAuthSessionRequest start_auth_session_request(const std::string& client_context) {
  tolv_wyv::StartAuthSessionRequest out;
  out.set_client_context(client_context);
  return out;
}

tolv_wyv::GetAuthSessionRequest get_auth_session_request(const std::string& client_context,
                                                         const std::string& session_code) {
  tolv_wyv::GetAuthSessionRequest out;
  out.set_session_code(session_code);
  out.set_client_context(client_context);
  return out;
}

tolv_wyv::ExchangeExternalTokenForUserTokenRequest exchange_external_token_request(const std::string& token,
                                                                                   const std::string& token_type) {
  tolv_wyv::ExchangeExternalTokenForUserTokenRequest out;
  out.set_external_token(token);
  out.set_token_type(token_type);
  return out;
}

tolv_wyv::ExchangeUserTokenForMultiresourceTokenRequest multiresource_request(
    const std::vector<std::string>& resources) {
  tolv_wyv::ExchangeUserTokenForMultiresourceTokenRequest out;
  for (const auto& resource : resources) out.add_resources(resource);
  return out;
}

std::string repository_resource(const vorn_base::types::Partition& repository_id) {
  return "wyv-" + repository_id.to_string();
}

}  // namespace vorn_proto::auth
