/*
 * Trades a stored refresh token for a new login token while the token map stays locked across the
 * network call. Control runs from the encryption key over the cached map, the lock and a reload to
 * the record of this remote and identity; a stored token that differs from the caller's ends the
 * work early. Otherwise the refresh token is taken out, the map written, the grant sent, and the
 * map written a second time with the outcome. The cached map is edited in place, so a failure
 * between taking the token out and sending the grant puts the refresh fields back in memory.
 */
#include "vorn-transport/src/auth/refresh.h"

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/util.h"

namespace vorn_transport::auth::refresh {

namespace {

using vorn_base::log::Level;
namespace ts = vorn_credential::token_store;
using ts::TokenStoreError;
using Answer = std::expected<std::string, TokenStoreError>;

// The refresh writes under the token store's own target: it is a change of the store.
constexpr std::string_view kStoreTarget = ts::kTarget;

}  // namespace

boost::asio::awaitable<Answer> refresh_user_token(AuthEndpoint auth, std::string identity, std::string expected_token) {
  const std::string remote(vorn_credential::util::trim_trailing_slashes(auth.url));
  auto key = co_await ts::get_token_encryption_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto cached = co_await ts::cached_token_map();
  auto lock = co_await ts::lock_token_map();
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // Another process may have written the store while this one waited for the lock, so the
  // comparison with the caller's token has to be made against a map loaded under it.
  ts::reload_token_map(cached.map());

  ts::IdentityToken* record = ts::identity_entry(cached.map(), remote, identity);
  if (!record) co_return std::unexpected(TokenStoreError(vorn_base::error::TokenNotFound{}));
  auto current = ts::open_token(*key, record->token);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // A caller that lost the race gets the stored token without a grant: expecting A while the store
  // holds B returns B and leaves the refresh token unspent.
  if (*current != expected_token) {
    VORN_LOG(Level::Detail, kStoreTarget, "The token of {} at {} was replaced already", identity, remote);
    co_return std::move(*current);
  }

  // A moved-from optional still counts as holding a value, so without the reset the record would
  // be written with a refresh token present.
  std::optional<std::string> sealed_refresh = std::move(record->refresh_token);
  record->refresh_token.reset();
  uint64_t refresh_expires = std::exchange(record->refresh_expires, 0);
  // Token and expiry go back as a pair. The target is a parameter because the record is looked up
  // again after the grant.
  auto restore = [&](ts::IdentityToken& into) {
    into.refresh_token = sealed_refresh;
    into.refresh_expires = refresh_expires;
  };
  if (!sealed_refresh) {
    restore(*record);
    co_return std::unexpected(TokenStoreError(vorn_base::error::TokenNotFound{}));
  }
  auto refresh_token = ts::open_token(*key, *sealed_refresh);
  if (!refresh_token) {
    restore(*record);
    co_return std::unexpected(std::move(refresh_token.error()));
  }
  // The refresh token leaves the file before the grant goes out.
  auto removed = ts::store_token_map(cached.map()->remotes);
  if (!removed) {
    restore(*record);
    co_return std::unexpected(std::move(removed.error()));
  }
  VORN_LOG(Level::Detail, kStoreTarget, "Refreshing the token of {} at {}", identity, remote);

  auto call = auth.method->refresh_authentication(auth.url, std::move(*refresh_token));
  auto granted = co_await std::move(call);
  record = ts::identity_entry(cached.map(), remote, identity);
  if (!record)
    co_return std::unexpected(TokenStoreError::internal("Token store entry vanished while the store was locked"));

  // One branch below fills this, and it is returned only after the second write, so a failed write
  // takes the place of even a granted token.
  std::optional<Answer> answer;
  if (!granted) {
    // Of the error branches only this one restores the refresh token; after the others the record
    // is written without it, and a later refresh of the same login token ends in TokenNotFound.
    if (granted.error().is<vorn_base::error::Disconnected>()) {
      restore(*record);
      answer.emplace(std::unexpected(TokenStoreError::internal_with_context(std::move(granted.error()),
                                                                            "Failed to send the refresh token grant")));
    } else if (granted.error().is<vorn_base::error::NotAuthenticated>()) {
      answer.emplace(std::unexpected(
          TokenStoreError::internal_with_context(std::move(granted.error()), "The issuer refused the refresh token")));
    } else {
      answer.emplace(std::unexpected(
          TokenStoreError::internal_with_context(std::move(granted.error()), "Failed to refresh the token")));
    }
  } else {
    auto decoded = vorn_credential::jwt::insecure_decode_token(granted->token);
    std::optional<std::string> named = decoded ? decoded->claims.identity() : std::nullopt;
    // A token that cannot be decoded, names nobody or names somebody else is refused alike: an
    // answer for "bob" never overwrites the record of "alice".
    if (!named || *named != identity) {
      answer.emplace(std::unexpected(TokenStoreError::internal(
          fmt::format("The refreshed token for {} at {} does not name them", identity, remote))));
    } else {
      std::vector<std::string> domains = decoded->claims.acceptable_root_domains();
      domains.push_back(vorn_credential::util::get_domain_or_empty(remote));
      auto sealed = ts::seal_token(*key, granted->token);
      if (!sealed) co_return std::unexpected(std::move(sealed.error()));
      // An issuer may answer without a new refresh token; the old one, still sealed, then stays in
      // use.
      std::optional<std::string> new_refresh = sealed_refresh;
      if (granted->refresh_token) {
        auto sealed_new_refresh = ts::seal_token(*key, *granted->refresh_token);
        if (!sealed_new_refresh) co_return std::unexpected(std::move(sealed_new_refresh.error()));
        new_refresh = std::move(*sealed_new_refresh);
      }
      record->token = std::move(*sealed);
      record->acceptable_root_domains = std::move(domains);
      record->refresh_token = std::move(new_refresh);
      record->refresh_expires = granted->refresh_expires_at_ms;
      if (granted->scope) record->scope = granted->scope;
      answer.emplace(std::move(granted->token));
    }
  }
  auto written = ts::store_token_map(cached.map()->remotes);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::move(*answer);
}

}  // namespace vorn_transport::auth::refresh
