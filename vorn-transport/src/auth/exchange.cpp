/*
 * Turns an identity into a login token and, for a given repository, an authorization token.
 * auth_exchange() settles which identity to use, auth_exchange_for_identity() gets its login and
 * refreshes it if expired, and exchange() finds the authorization in the memory cache, then the
 * token store, then at the auth service. The cache, the replaceable clock and the record of the
 * last logged selection are shared by the whole process. Failures on the way to an identity's
 * tokens show up as empty token strings in AuthTokens, with the reason in the log.
 */
#include "vorn-transport/src/auth/exchange.h"

#include <openssl/hmac.h>
#include <sodium.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/channel.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/util.h"
#include "vorn-transport/src/auth/exchange_test_hooks.h"
#include "vorn-transport/src/auth/refresh.h"

namespace vorn_transport::auth::exchange {

namespace {

using vorn_base::log::Level;
namespace ts = vorn_credential::token_store;
namespace jwt = vorn_credential::jwt;
namespace util = vorn_credential::util;
using ExchangeResult = std::expected<std::string, ExchangeError>;

// In seconds, as JWT time claims are, whereas now_ms() and expires_at_ms count milliseconds.
constexpr uint64_t kUnsignedExpiry = 32503680000;  // 3000-01-01T00:00:00Z
constexpr std::string_view kUnsignedIssuer = "vorn-unsigned-identity";

struct Clock {
  std::mutex mu;
  // Empty means the system clock is used.
  std::function<uint64_t()> override_clock;  // guarded by mu
};

Clock& wall_clock() {
  static auto* clock = new Clock();
  return *clock;
}

// What was last logged as the selected identity; only keeps the log quiet.
struct Selections {
  // Guards both records below.
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> authenticated;  // (identity, domain)
  std::optional<std::tuple<std::string, vorn_base::types::Partition, std::string>> authorized;
};

Selections& last_selections() {
  static auto* selections = new Selections();
  return *selections;
}

// For log lines. The key holds a fingerprint in place of a supplied login token, so the token
// itself is not printed.
std::string key_text(const AuthorizationCacheKey& key) {
  return fmt::format("(\"{}\", \"{}\", \"{}\", \"{}\", \"{}\", \"{}\")", std::get<0>(key), std::get<1>(key),
                     std::get<2>(key), std::get<3>(key), std::get<4>(key), std::get<5>(key));
}

// An all-zero partition means that no repository was asked for: the exchange then stops at the
// login token.
bool is_zero(const vorn_base::types::Partition& partition) {
  for (auto b : partition.bytes)
    if (b != 0) return false;
  return true;
}

std::string base64url(std::string_view bytes) {
  // The length from libsodium includes the terminating NUL: one input byte needs 3 characters
  // here, 2 of text and the NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the NUL off again. Base64 text contains none itself, so strlen stops at the right place.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Gives the login token to present to the auth service, or nothing when there is no usable one.
boost::asio::awaitable<std::optional<std::string>> login_token_for_auth_service(const AuthEndpoint& auth,
                                                                                const std::string& identity,
                                                                                const std::string& identity_token) {
  // A supplied token is used or refused on its own: an unreadable one does not fall back to the
  // store, and its expiry is not tested here.
  if (!identity_token.empty()) {
    if (jwt::user_info_from_token(identity_token)) co_return identity_token;
    co_return std::nullopt;
  }
  std::string domain = util::get_domain_or_empty(auth.url);
  auto stored = co_await ts::load_user_token_from_store(domain, auth.url, identity);
  if (!stored) co_return std::nullopt;
  auto usable = co_await refresh_if_expired(std::move(*stored), auth, identity, domain);
  co_return usable;
}

// Keeps the two kinds a caller may want to tell apart, not authenticated and not authorized. Any
// other error becomes an internal one with the original as its cause.
ExchangeError from_protocol(vorn_storage::store_access::ProtocolError error) {
  if (error.is<vorn_base::error::NotAuthenticated>()) return ExchangeError(vorn_base::error::NotAuthenticated{});
  if (error.is<vorn_base::error::NotAuthorized>()) return ExchangeError(vorn_base::error::NotAuthorized{});
  return ExchangeError::internal_with_context(std::move(error), "Failed to exchange token");
}

}  // namespace

uint64_t now_ms() {
  {
    Clock& clock = wall_clock();
    std::lock_guard lock(clock.mu);
    // Runs with the mutex held, so a replacement clock must not call now_ms() or set_wall_clock()
    // itself, or it would deadlock.
    if (clock.override_clock) return clock.override_clock();
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 counts as 0. Cast to unsigned, the negative count would become
  // a huge time and make tokens look expired.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The expiry instant itself counts as expired: with expires_at_ms 1000, a token is good at 999 and
// not at 1000.
bool is_expired(uint64_t expires_at_ms) { return now_ms() >= expires_at_ms; }

// False also for a token that cannot be read, so a false result does not prove the token usable.
// exchange() therefore reads the token itself and tests both.
bool has_expired(const std::string& token) {
  auto info = jwt::user_info_from_token(token);
  return info && is_expired(info->expires_at_ms);
}

AuthorizationCacheKey authorization_cache_key(std::string auth_url, std::string identity, std::string partition_text,
                                              std::string domain, const std::string& identity_token) {
  // Separates entries got with different supplied logins from each other and from those got with
  // the stored login, whose fingerprint is empty.
  std::string fingerprint = identity_token.empty() ? std::string() : util::token_fingerprint(identity_token);
  // Read on each call, so pointing the variable at another store stops entries made under the
  // previous one from matching.
  std::string store = vorn_base::env::var("VORN_AUTH_PATH").value_or("");
  return {std::move(auth_url), std::move(identity),    std::move(partition_text),
          std::move(domain),   std::move(fingerprint), std::move(store)};
}

// URL U and partition P give "U/P". Login tokens are stored under U alone, so the two kinds do not
// overwrite each other.
std::string authorization_store_key(const AuthEndpoint& auth, const std::string& partition_text) {
  return fmt::format("{}/{}", auth.url, partition_text);
}

// Returns a copy, expired or not. It takes no lock: the caller must hold the one from lock(), as
// exchange() does.
std::optional<std::string> AuthorizationCache::get(const AuthorizationCacheKey& key) const {
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void AuthorizationCache::put(const AuthorizationCacheKey& key, std::string token) { tokens_[key] = std::move(token); }

void AuthorizationCache::remove(const AuthorizationCacheKey& key) { tokens_.erase(key); }

AuthorizationCache& cache() {
  static auto* authz = new AuthorizationCache();
  return *authz;
}

// Returns the token unchanged while it is good, otherwise refreshes it and returns the renewed
// one. Nothing comes back when the refresh fails, which callers treat as having no login.
boost::asio::awaitable<std::optional<std::string>> refresh_if_expired(std::string token, AuthEndpoint auth,
                                                                      std::string identity, std::string domain) {
  if (!has_expired(token)) co_return token;
  auto [sender, receiver] = platform::async::oneshot<std::expected<std::string, ts::TokenStoreError>>();
  // The refresh belongs to the library's guarded set, not to this caller: it
  // runs to its end (and writes the store) even when the caller stops waiting.
  auto task = [](AuthEndpoint auth, std::string identity, std::string token,
                 platform::async::OneshotSender<std::expected<std::string, ts::TokenStoreError>> reply)
      -> boost::asio::awaitable<void> {
    // Uses only the coroutine's parameters. The lambda object is gone after the statement that
    // creates it, so a capture would dangle by the time this body runs.
    auto answer = co_await refresh::refresh_user_token(std::move(auth), std::move(identity), std::move(token));
    (void)reply.send(std::move(answer));
  }(auth, identity, token, std::move(sender));
  // An Asio awaitable does not start until it is awaited or spawned, so this has to precede the
  // wait for the reply.
  vorn_base::runtime::spawn_guarded(std::move(task));
  // Comes back empty if the task ended without sending, which the next statement turns into an
  // ordinary error.
  auto reply = co_await receiver.recv();
  std::expected<std::string, ts::TokenStoreError> answer =
      reply ? std::move(*reply)
            : std::expected<std::string, ts::TokenStoreError>(
                  std::unexpected(ts::TokenStoreError::internal("The token refresh task ended without an answer")));
  if (answer) {
    // A successful answer only says that the refresh worked. The token is read back from the store
    // and checked for expiry again before it is handed out.
    auto stored = co_await ts::load_user_token_from_store(domain, auth.url, identity);
    if (stored && !has_expired(*stored)) co_return std::move(*stored);
    VORN_LOG(Level::Detail, kTarget, "Skipping identity {}, no unexpired authn token for {}", identity, domain);
    co_return std::nullopt;
  }
  // Having no token to refresh with is an expected state and logged quietly, while other failures
  // are warnings. Both end in an empty result, so auth_exchange() can go on to the next identity.
  if (answer.error().is<vorn_base::error::TokenNotFound>()) {
    VORN_LOG(Level::Detail, kTarget, "Skipping identity {}, authn token is expired", identity);
  } else {
    VORN_LOG(Level::Warn, kTarget, "Skipping identity {}, authn token is expired: {}", identity,
             answer.error().to_string());
  }
  co_return std::nullopt;
}

// Tries the sources from cheapest to dearest: a supplied access token, the cache, the token store,
// the auth service. Arguments are taken by value because the coroutine outlives the call
// expression.
boost::asio::awaitable<ExchangeResult> exchange(std::string domain, AuthEndpoint auth, std::string identity,
                                                std::string identity_token, std::string access_token,
                                                vorn_base::types::Partition partition) {
  const std::string partition_text = partition.to_string();
  // Returned as given, without decoding or an expiry check, and ahead of the URL and identity
  // tests, so it is accepted even for a server without an auth URL.
  if (!access_token.empty()) {
    VORN_LOG(Level::Detail, kTarget, "Using the supplied access token for repository {}", partition_text);
    co_return access_token;
  }
  if (auth.url.empty()) {
    VORN_LOG(Level::Detail, kTarget, "No auth url, unable to perform authz exchange");
    co_return std::unexpected(ExchangeError(vorn_base::error::NotSupported{"No authentication configured on server"}));
  }
  if (identity.empty()) {
    VORN_LOG(Level::Detail, kTarget, "No identity, unable to perform authz exchange");
    co_return std::unexpected(ExchangeError(vorn_base::error::NotAuthenticated{}));
  }
  const AuthorizationCacheKey key = authorization_cache_key(auth.url, identity, partition_text, domain, identity_token);
  const std::string store_key = authorization_store_key(auth, partition_text);
  AuthorizationCache& authz = cache();
  // Held to the end: exchanges run one at a time, and a second one for the same
  // key finds the first one's token instead of asking the auth service again.
  auto guard = co_await authz.lock();
  std::string candidate = authz.get(key).value_or("");
  // The store key does not include a supplied login token, so a stored authorization could not be
  // tied to it. Only the cache, whose key has the fingerprint, is consulted then.
  if (candidate.empty() && identity_token.empty()) {
    auto stored = co_await ts::load_user_token_from_store(domain, store_key, identity);
    if (stored) candidate = std::move(*stored);
  }
  if (!candidate.empty()) {
    auto info = jwt::user_info_from_token(candidate);
    if (info && !is_expired(info->expires_at_ms)) {
      // Matters for a token that came from the store, which the next call then finds in memory.
      // For a cached one it rewrites the same value.
      authz.put(key, candidate);
      co_return candidate;
    }
    // An expired or unreadable candidate is not removed. It falls through to a new exchange, whose
    // result overwrites the cache entry on success.
    if (info) {
      VORN_LOG(Level::Detail, kTarget, "Authz token for {} has expired", key_text(key));
    } else {
      VORN_LOG(Level::Warn, kTarget, "Invalid authz token found for {}", key_text(key));
    }
  }
  auto login = co_await login_token_for_auth_service(auth, identity, identity_token);
  if (!login) {
    VORN_LOG(Level::Detail, kTarget, "Not authenticated, unable to perform authz exchange");
    co_return std::unexpected(ExchangeError(vorn_base::error::NotAuthenticated{}));
  }
  auto call = auth.method->exchange_for_repository(auth.url, std::move(*login), partition);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(from_protocol(std::move(answer.error())));
  std::string token = std::move(answer->token);
  // A reply without a token is a failure, because an empty string means "no token" throughout
  // these functions.
  if (token.empty()) co_return std::unexpected(ExchangeError::internal("Empty token response"));
  // The claims serve twice: for the domain check below, and for the root domains the token is
  // stored with.
  auto decoded = jwt::insecure_decode_token(token);
  if (!decoded)
    co_return std::unexpected(
        ExchangeError::internal_with_context(std::move(decoded.error()), "Could not decode token"));
  // Checked before the cache and the store are written, so a token refused for this domain is not
  // found again by a later call.
  auto usable = jwt::verify_jwt_usage_for_remote(decoded->claims, domain);
  if (!usable) {
    VORN_LOG(Level::Warn, kTarget, "{}", usable.error().to_string());
    co_return std::unexpected(ExchangeError::internal_with_context(
        std::move(usable.error()), "The token is not suitable for what you intend to do"));
  }
  authz.put(key, token);
  // An authorization got with a supplied login token is the caller's: cached, never stored.
  if (!identity_token.empty()) co_return token;
  auto stored = co_await ts::store_user_token(store_key, identity, token, decoded->claims.acceptable_root_domains());
  // A failed store does not fail the exchange: the caller has its token and this process keeps it
  // cached. Another process would have to ask the service again.
  if (!stored) VORN_LOG(Level::Warn, kTarget, "Failed to store token: {}", stored.error().to_string());
  co_return token;
}

// Makes a token locally when the server has no auth URL and the caller names an identity but
// supplies no token. Empty in all other cases, and also when encoding fails, upon which
// auth_exchange() continues on its normal path.
std::optional<AuthTokens> unsigned_identity_tokens(const AuthEndpoint& auth, const std::string& identity,
                                                   const std::string& identity_token, const std::string& access_token) {
  if (!auth.url.empty() || identity.empty() || !identity_token.empty() || !access_token.empty()) return std::nullopt;
  // Milliseconds to whole seconds, rounded down: 5999 becomes 5.
  uint64_t iat = now_ms() / 1000;
  // nlohmann's object keeps its keys sorted, which is the order the claims go out in.
  nlohmann::json claims = {{"aud", nlohmann::json::array({kUnsignedIssuer})},
                           {"exp", kUnsignedExpiry},
                           {"iat", iat},
                           {"iss", kUnsignedIssuer},
                           {"name", identity},
                           {"preferred_username", identity},
                           {"sub", identity}};
  std::string claims_text;
  try {
    claims_text = claims.dump();
  } catch (const nlohmann::json::exception& e) {  // an identity that is no UTF-8
    VORN_LOG(Level::Warn, kTarget, "Could not encode an unsigned identity token: {}", e.what());
    return std::nullopt;
  }
  // Header and claims, encoded separately and joined by a dot. These exact characters are what the
  // MAC covers, so they go into the token unchanged.
  std::string signing_input = base64url(R"({"typ":"JWT","alg":"HS256"})") + "." + base64url(claims_text);
  // Room for the largest digest OpenSSL has; mac_size tells how much of it was filled.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  static const unsigned char kEmptyKey[1] = {0};
  if (!HMAC(EVP_sha256(), kEmptyKey, 0, reinterpret_cast<const unsigned char*>(signing_input.data()),
            signing_input.size(), mac, &mac_size)) {
    VORN_LOG(Level::Warn, kTarget, "Could not encode an unsigned identity token: {}", "HMAC-SHA256 failed");
    return std::nullopt;
  }
  // The length is passed explicitly because a MAC may contain zero bytes. SHA-256 gives 32 bytes,
  // so this last part is 43 characters.
  std::string token = signing_input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
  // The one token serves as both login and authorization.
  return AuthTokens{.login_token = token, .authorization = token, .user_id = identity};
}

// Entry point that settles the identity: a locally made token first, then the named identity, then
// each stored identity for this auth URL until one works.
boost::asio::awaitable<AuthTokens> auth_exchange(AuthEndpoint auth, std::string domain, std::string identity,
                                                 std::string identity_token, std::string access_token,
                                                 vorn_base::types::Partition partition) {
  if (auto unsigned_tokens = unsigned_identity_tokens(auth, identity, identity_token, access_token))
    co_return std::move(*unsigned_tokens);
  // A named identity is final: its result is returned even when empty, and no stored identity is
  // tried in its place.
  if (!identity.empty()) {
    auto tokens = co_await auth_exchange_for_identity(auth, domain, identity, identity_token, access_token, partition);
    co_return tokens;
  }
  auto identities = co_await ts::load_identities(auth.url);
  for (auto& candidate : identities) {
    auto tokens = co_await auth_exchange_for_identity(auth, domain, candidate, "", "", partition);
    // What counts as success depends on the request. For a repository, a candidate with a login
    // but no authorization is passed over; without one, the login is enough.
    if (!is_zero(partition) ? !tokens.authorization.empty() : !tokens.login_token.empty()) co_return tokens;
  }
  if (!is_zero(partition))
    VORN_LOG(Level::Detail, kTarget, "No identity could be authorized for repository {}", partition.to_string());
  co_return AuthTokens{};
}

// Gets both tokens for one identity. An empty login_token or authorization in the result means
// that step yielded nothing.
boost::asio::awaitable<AuthTokens> auth_exchange_for_identity(AuthEndpoint auth, std::string domain,
                                                              std::string identity, std::string identity_token,
                                                              std::string access_token,
                                                              vorn_base::types::Partition partition) {
  auto loaded = co_await ts::load_user_token(domain, auth.url, identity, identity_token, access_token);
  // A load error and a missing token are treated alike: both leave the login empty.
  std::string login = loaded ? std::move(*loaded) : std::string();
  // With an access token supplied, a missing login is no obstacle, since exchange() returns that
  // token directly.
  if (login.empty() && access_token.empty()) {
    VORN_LOG(Level::Detail, kTarget, "Auth exchange failed, no user authentication token found for {}", identity);
    co_return AuthTokens{};
  }
  // Only a login from the store is refreshed. Supplied tokens belong to the caller and are passed
  // on as they are.
  if (identity_token.empty() && access_token.empty()) {
    auto usable = co_await refresh_if_expired(std::move(login), auth, identity, domain);
    if (!usable) co_return AuthTokens{};
    login = std::move(*usable);
  }
  if (!is_zero(partition)) {
    std::string authorization;
    auto exchanged = co_await exchange(domain, auth, identity, identity_token, access_token, partition);
    // A failed exchange still returns the login, with an empty authorization. auth_exchange()
    // reads that as a reason to try the next stored identity.
    if (!exchanged) {
      VORN_LOG(Level::Detail, kTarget, "Auth exchange failed for repository {}: {}", partition.to_string(),
               exchanged.error().to_string());
    } else if (!exchanged->empty()) {
      authorization = std::move(*exchanged);
      Selections& selections = last_selections();
      // Held to the end of this block, which contains no co_await, so the mutex is never kept
      // across a suspension.
      std::lock_guard lock(selections.mu);
      auto now = std::make_tuple(identity, partition, domain);
      // Logs changes only: for the selections A, A, B, A it logs three times.
      if (selections.authorized != now) {
        selections.authorized = now;
        VORN_LOG(Level::Detail, kTarget, "Selected identity {}, authorized for repository {} on {}", identity,
                 partition.to_string(), domain);
      }
    }
    co_return AuthTokens{
        .login_token = std::move(login), .authorization = std::move(authorization), .user_id = identity};
  }
  {
    // The extra braces release the mutex before the co_return.
    Selections& selections = last_selections();
    std::lock_guard lock(selections.mu);
    auto now = std::make_pair(identity, domain);
    if (selections.authenticated != now) {
      selections.authenticated = now;
      VORN_LOG(Level::Detail, kTarget, "Selected identity {}, authenticated for {}", identity, domain);
    }
  }
  co_return AuthTokens{.login_token = std::move(login), .authorization = {}, .user_id = identity};
}

namespace test_hooks {

// Passing an empty function brings the system clock back.
void set_wall_clock(std::function<uint64_t()> clock) {
  Clock& c = wall_clock();
  std::lock_guard lock(c.mu);
  c.override_clock = std::move(clock);
}

// Forgets the logged selections and the cached authorizations. A replaced clock stays in place and
// has to be undone through set_wall_clock().
void reset() {
  Selections& selections = last_selections();
  {
    std::lock_guard lock(selections.mu);
    selections.authenticated.reset();
    selections.authorized.reset();
  }
  // Replaces the cache without taking its lock, so no exchange may be running at this point.
  cache() = AuthorizationCache();
}

}  // namespace test_hooks

}  // namespace vorn_transport::auth::exchange
