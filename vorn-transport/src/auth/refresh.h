// The refresh of an expired login token, safe when several processes share
// one token store: the refresh token leaves the file before the grant is sent,
// so no two processes spend it, and comes back only when the grant certainly
// did not reach the issuer (Disconnected).
//
//   auto fresh = co_await refresh_user_token(endpoint, "alice", expired_token);
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn-credential/src/token_store.h"
#include "vorn-transport/src/auth.h"

namespace vorn_transport::auth::refresh {

// Runs under the token store's locks from the key lookup to the last write.
// Answers the new login token, the token another refresh already stored, or the failure.
boost::asio::awaitable<std::expected<std::string, vorn_credential::token_store::TokenStoreError>> refresh_user_token(
    AuthEndpoint auth, std::string identity, std::string expected_token);

}  // namespace vorn_transport::auth::refresh
