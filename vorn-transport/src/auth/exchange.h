// Tokens for a connection: the user's login token (refreshed when expired) and
// the repository authorization exchanged for it, cached per process and kept
// in the token store; for a server without authentication an unsigned
// identity token. `auth_exchange` is the transport's one way to tokens.
//
//   auto [login, authorization, user] = co_await auth_exchange(endpoint, "repo.example.org", "", "", "", partition);
//   if (authorization.empty()) /* the server will refuse the repository */;
//
// Lock order: the authorization cache's mutex (held for a whole `exchange`),
// then the token store's locks (taken by the store operations and by the
// refresh task for their own duration). The refresh task takes only the store
// locks, so an exchange waiting on it cannot block it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-transport/src/auth.h"

namespace vorn_transport::auth::exchange {

inline constexpr std::string_view kTarget = "vorn_transport::auth::exchange";

VORN_ERROR_SET(ExchangeError, vorn_base::error::NotAuthenticated, vorn_base::error::NotAuthorized,
               vorn_base::error::Disconnected, vorn_base::error::SlowDown, vorn_base::error::Maintenance,
               vorn_base::error::NotFound, vorn_base::error::AddressNotFound, vorn_base::error::NoRemote,
               vorn_base::error::NotSupported, vorn_base::error::Oversized);

// (auth URL, identity, partition hex, domain, fingerprint of the supplied
// identity token or "", VORN_AUTH_PATH or "").
using AuthorizationCacheKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

// (login token, authorization, user id); all empty when nothing could be had.
struct AuthTokens {
  std::string login_token;
  std::string authorization;
  std::string user_id;
  bool operator==(const AuthTokens&) const = default;
};

// The wall clock in ms since the epoch (0 before 1970).
uint64_t now_ms();
// At or past `expires_at_ms`, without a margin.
bool is_expired(uint64_t expires_at_ms);
// A token that does not decode counts as not expired.
bool has_expired(const std::string& token);

AuthorizationCacheKey authorization_cache_key(std::string auth_url, std::string identity, std::string partition_text,
                                              std::string domain, const std::string& identity_token);
std::string authorization_store_key(const AuthEndpoint& auth, const std::string& partition_text);

// The process-wide authorization cache.
class AuthorizationCache {
 public:
  boost::asio::awaitable<platform::async::MutexGuard> lock() { return mutex_.lock(); }
  // Call only while holding the lock.
  std::optional<std::string> get(const AuthorizationCacheKey& key) const;
  void put(const AuthorizationCacheKey& key, std::string token);
  void remove(const AuthorizationCacheKey& key);

 private:
  platform::async::Mutex mutex_;
  std::map<AuthorizationCacheKey, std::string> tokens_;  // guarded by mutex_
};
AuthorizationCache& cache();

// The login token to use: `token` when unexpired, else a refreshed one read
// back from the store; none when no usable login token can be had.
boost::asio::awaitable<std::optional<std::string>> refresh_if_expired(std::string token, AuthEndpoint auth,
                                                                      std::string identity, std::string domain);

// The repository authorization: a supplied access token, a cached or stored
// unexpired one, else a new exchange (cached, and stored unless a login token
// was supplied).
boost::asio::awaitable<std::expected<std::string, ExchangeError>> exchange(std::string domain, AuthEndpoint auth,
                                                                           std::string identity,
                                                                           std::string identity_token,
                                                                           std::string access_token,
                                                                           vorn_base::types::Partition partition);

// For a server without authentication: an HS256 token under the empty key
// naming `identity`, never stored. Only with no auth URL, an identity and no
// supplied token.
std::optional<AuthTokens> unsigned_identity_tokens(const AuthEndpoint& auth, const std::string& identity,
                                                   const std::string& identity_token, const std::string& access_token);

boost::asio::awaitable<AuthTokens> auth_exchange(AuthEndpoint auth, std::string domain, std::string identity,
                                                 std::string identity_token, std::string access_token,
                                                 vorn_base::types::Partition partition);
boost::asio::awaitable<AuthTokens> auth_exchange_for_identity(AuthEndpoint auth, std::string domain,
                                                              std::string identity, std::string identity_token,
                                                              std::string access_token,
                                                              vorn_base::types::Partition partition);

}  // namespace vorn_transport::auth::exchange
