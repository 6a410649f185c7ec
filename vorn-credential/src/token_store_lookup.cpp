// The token store's operations by identity: list, find, store and remove.
#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-credential/src/jwt.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/util.h"

namespace vorn_credential::token_store {

namespace {

using vorn_base::log::Level;

bool sendable_to(const IdentityToken& record, std::string_view domain) {
  return record.acceptable_root_domains.empty() || jwt::domain_in_root_domains(domain, record.acceptable_root_domains);
}

// Loads the map into the cache when no map is cached yet; failures were logged
// and leave the cache without a map.
boost::asio::awaitable<void> load_if_missing(CachedTokenMap& cached) {
  if (cached.map()) co_return;
  auto lock = co_await lock_token_map();
  if (!lock) co_return;
  auto loaded = load_token_map();
  if (loaded) cached.map() = std::move(*loaded);
}

std::unexpected<TokenStoreError> not_found() {
  return std::unexpected(TokenStoreError(vorn_base::error::TokenNotFound{}));
}

}  // namespace

StoreResult<std::string> load_user_token(std::string domain, std::string remote, std::string user_id,
                                         std::string identity_token, std::string access_token) {
  if (!identity_token.empty()) {
    VORN_LOG(Level::Detail, kTarget, "Using the supplied identity token for {}", user_id);
    co_return identity_token;
  }
  if (!access_token.empty()) {
    VORN_LOG(Level::Detail, kTarget,
             "Only an access token was supplied, not reading an authentication token from the store for {}", user_id);
    co_return not_found();
  }
  auto token = co_await load_user_token_from_store(std::move(domain), std::move(remote), std::move(user_id));
  co_return token;
}

StoreResult<std::string> load_user_token_from_store(std::string domain, std::string remote, std::string user_id) {
  std::string stripped(util::trim_trailing_slashes(remote));
  if (stripped.empty()) {
    VORN_LOG(Level::Detail, kTarget, "Load user token failed, no auth endpoint provided");
    co_return not_found();
  }
  if (user_id.empty()) {
    VORN_LOG(Level::Detail, kTarget, "Load user token failed, no identity");
    co_return not_found();
  }
  std::optional<std::string> sealed;
  {
    auto cached = co_await cached_token_map();
    co_await load_if_missing(cached);
    if (!cached.map()) co_return not_found();
    for (const auto& entry : cached.map()->remotes) {
      if (entry.remote != stripped) continue;
      for (const auto& record : entry.token) {
        if (record.user_id == user_id && sendable_to(record, domain)) {
          sealed = record.token;
          break;
        }
      }
      break;
    }
  }
  if (!sealed) co_return not_found();
  auto token = co_await decrypt_token(std::move(*sealed));
  co_return token;
}

boost::asio::awaitable<std::vector<std::string>> load_identities(std::string remote) {
  std::string stripped(util::trim_trailing_slashes(remote));
  std::vector<std::string> out;
  auto cached = co_await cached_token_map();
  co_await load_if_missing(cached);
  if (!cached.map()) co_return out;
  for (const auto& entry : cached.map()->remotes) {
    if (entry.remote != stripped) continue;
    for (const auto& record : entry.token) out.push_back(record.user_id);
    break;
  }
  co_return out;
}

StoreResult<std::string> decrypt_token(std::string sealed) {
  auto key = co_await get_token_encryption_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return open_token(*key, sealed);
}

StoreResult<std::string> encrypt_token(std::string token) {
  auto key = co_await get_token_encryption_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return seal_token(*key, token);
}

StoreResult<IdentityToken> new_identity_token(std::string user_id, std::string token,
                                              std::vector<std::string> root_domains) {
  auto sealed = co_await encrypt_token(std::move(token));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return IdentityToken{
      .user_id = std::move(user_id), .token = std::move(*sealed), .acceptable_root_domains = std::move(root_domains)};
}

StoreResult<void> store_identity_token(std::string remote, IdentityToken record) {
  std::string stripped(util::trim_trailing_slashes(remote));
  auto cached = co_await cached_token_map();
  auto lock = co_await lock_token_map();
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  reload_token_map(cached.map());
  auto& map = cached.map();
  if (!map) {
    map = TokenMap{.remotes = {RemoteIdentity{.remote = stripped, .token = {std::move(record)}}}};
  } else {
    RemoteIdentity* entry = nullptr;
    for (auto& candidate : map->remotes) {
      if (candidate.remote == stripped) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) {
      map->remotes.push_back(RemoteIdentity{.remote = stripped, .token = {std::move(record)}});
    } else if (IdentityToken* old = identity_entry(map, stripped, record.user_id)) {
      record.refresh_token = std::move(old->refresh_token);
      record.refresh_expires = old->refresh_expires;
      record.scope = std::move(old->scope);
      *old = std::move(record);
    } else {
      entry->token.push_back(std::move(record));
    }
  }
  co_return store_token_map(map->remotes);
}

StoreResult<void> remove_user_token_if(std::string remote, std::string user_id, std::string token) {
  auto key = co_await get_token_encryption_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  EncryptionKey k = *key;
  std::function<bool(const IdentityToken&)> keep = [k, user_id, token](const IdentityToken& record) {
    if (record.user_id != user_id) return true;
    auto opened = open_token(k, record.token);
    return !opened || *opened != token;
  };
  auto op = remove_user_token_where(std::move(remote), std::move(keep));
  auto removed = co_await std::move(op);
  co_return removed;
}

StoreResult<void> remove_user_token_where(std::string remote, std::function<bool(const IdentityToken&)> keep) {
  auto cached = co_await cached_token_map();
  auto lock = co_await lock_token_map();
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  reload_token_map(cached.map());
  auto& map = cached.map();
  if (!map) co_return std::expected<void, TokenStoreError>{};
  for (auto it = map->remotes.begin(); it != map->remotes.end(); ++it) {
    if (it->remote != remote) continue;
    size_t before = it->token.size();
    std::erase_if(it->token, [&](const IdentityToken& record) { return !keep(record); });
    if (it->token.size() == before) co_return std::expected<void, TokenStoreError>{};
    if (it->token.empty()) map->remotes.erase(it);
    co_return store_token_map(map->remotes);
  }
  co_return std::expected<void, TokenStoreError>{};
}

StoreResult<void> store_user_token(std::string remote, std::string user_id, std::string token,
                                   std::vector<std::string> root_domains) {
  root_domains.push_back(util::get_domain_or_empty(util::trim_trailing_slashes(remote)));
  auto record = co_await new_identity_token(std::move(user_id), std::move(token), std::move(root_domains));
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto stored = co_await store_identity_token(std::move(remote), std::move(*record));
  co_return stored;
}

}  // namespace vorn_credential::token_store
