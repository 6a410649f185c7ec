// The revision server's own authentication API: its requests as the auth
// client fills them, and the expiry of a user token.
//
//   auto request = vorn_proto::auth::get_auth_session_request(client_context, session_code);
//   uint64_t expires_ms = vorn_proto::auth::expiry_ms(token.expires_at());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn-base/src/types.h"
#include "vorn-proto/gen/tolv_wyv/auth.pb.h"

namespace vorn_proto::auth {

// Seconds since the epoch to milliseconds: a negative value is 0, a product
// beyond the unsigned 64-bit range is its largest value.
uint64_t expiry_ms(int64_t expires_at);

tolv_wyv::StartAuthSessionRequest start_auth_session_request(const std::string& client_context);
// The session code goes in field 1 although the poll takes it last.
tolv_wyv::GetAuthSessionRequest get_auth_session_request(const std::string& client_context,
                                                         const std::string& session_code);
tolv_wyv::ExchangeExternalTokenForUserTokenRequest exchange_external_token_request(const std::string& token,
                                                                                   const std::string& token_type);
// In list order; an empty string is sent as an empty record.
tolv_wyv::ExchangeUserTokenForMultiresourceTokenRequest multiresource_request(
    const std::vector<std::string>& resources);
// "wyv-" and the repository id as 32 hex digits.
std::string repository_resource(const vorn_base::types::Partition& repository_id);

}  // namespace vorn_proto::auth
