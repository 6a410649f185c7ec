// The token store: per remote, the tokens the library obtained for its users
// (login tokens with their refresh tokens, repository authorizations), kept in
// "tokenstore.toml" in the store folder and shared by every process of the user.
// Token strings in the file are sealed with the store key (AES-256-GCM).
//
//   auto token = co_await load_user_token_from_store("repo.example.org", auth_url, "alice");
//   auto record = co_await new_identity_token("alice", token, {"example.org"});
//   if (record) co_await store_identity_token(auth_url, std::move(*record));
//
// Files in the store folder (`VORN_AUTH_PATH`, else the library's data folder;
// created 0700): "tokenstore.toml" (0600, replaced whole through a synced
// temporary sibling), "tokenstore.toml.lock", and with `VORN_AUTH_STORE=fallback`
// the key file "sec-tokenstore_encryption_key" (0600) and its ".lock". A map file
// that does not parse is renamed to "tokenstore.toml.corrupt.<unix seconds>"
// before the next write, never deleted.
//
// Lock order: the key cache (`get_token_encryption_key`, held only while the key
// is looked up or made), then the per-user key lock file, then the map cache's
// in-process mutex (`cached_token_map`), then the map file's lock (`lock_token_map`).
// Callers get the key before they take the map locks, never while holding them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/fs/lock.h"
#include "vorn-error-set/src/set.h"

namespace platform::keychain {
class Backend;
}

namespace vorn_credential::token_store {

inline constexpr std::string_view kTarget = "vorn_credential::token_store";
inline constexpr std::string_view kTokenMapFile = "tokenstore.toml";
inline constexpr std::string_view kSecretName = "tokenstore_encryption_key";
inline constexpr std::string_view kKeychainService = "org.vorn";

VORN_ERROR_SET(TokenStoreError, vorn_base::error::TokenNotFound);

template <class T>
using StoreResult = boost::asio::awaitable<std::expected<T, TokenStoreError>>;

struct IdentityToken {
  std::string user_id;
  std::string token;                                 // sealed
  std::vector<std::string> acceptable_root_domains;  // empty: no restriction
  std::optional<std::string> refresh_token;          // sealed
  uint64_t refresh_expires = 0;                      // ms since the epoch; 0: unknown or none
  std::optional<std::string> scope;
  bool operator==(const IdentityToken&) const = default;
};

struct RemoteIdentity {
  std::string remote;  // without trailing "/"
  std::vector<IdentityToken> token;
  bool operator==(const RemoteIdentity&) const = default;
};

struct TokenMap {
  std::vector<RemoteIdentity> remotes;
  bool operator==(const TokenMap&) const = default;
};

using EncryptionKey = std::array<uint8_t, 32>;

// --- the file -------------------------------------------------------------------

// The TOML text of the map, keys in record order, every string escaped.
[[nodiscard]] std::expected<std::string, std::string> write_token_map(const std::vector<RemoteIdentity>& remotes);
// Unknown keys are ignored; a missing required key, a wrong type or a repeated
// key refuses the whole text.
[[nodiscard]] std::expected<TokenMap, std::string> parse_token_map(std::string_view text);

[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> base_path(bool create);
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> token_map_path(bool create);
// base_path(false), or the empty path.
std::filesystem::path cache_key();

[[nodiscard]] std::expected<TokenMap, TokenStoreError> load_token_map();
[[nodiscard]] std::expected<void, TokenStoreError> store_token_map(const std::vector<RemoteIdentity>& remotes);
// Replaces `map` with the file's content; a failed load leaves it as it was.
void reload_token_map(std::optional<TokenMap>& map);

// The in-process lock of the map cache and, under it, this store folder's map.
class CachedTokenMap {
 public:
  CachedTokenMap(platform::async::MutexGuard guard, std::optional<TokenMap>* map)
      : guard_(std::move(guard)), map_(map) {}
  std::optional<TokenMap>& map() { return *map_; }

 private:
  platform::async::MutexGuard guard_;
  std::optional<TokenMap>* map_;  // lives in the process-wide cache
};

boost::asio::awaitable<CachedTokenMap> cached_token_map();
StoreResult<vorn_base::fs::lock::FSLock> lock_token_map();
StoreResult<vorn_base::fs::lock::FSLock> lock_store_file(std::filesystem::path path);

// The first record of `user_id` under the first entry of `remote`, or null.
IdentityToken* identity_entry(std::optional<TokenMap>& map, std::string_view remote, std::string_view user_id);

// --- sealing and the store key ----------------------------------------------------

// Base64 of a 12-byte nonce, the ciphertext and the 16-byte tag.
[[nodiscard]] std::expected<std::string, TokenStoreError> seal_token(const EncryptionKey& key, std::string_view token);
[[nodiscard]] std::expected<std::string, TokenStoreError> open_token(const EncryptionKey& key, std::string_view sealed);

// The 32 bytes when exactly 32 were stored; none otherwise.
std::optional<EncryptionKey> encryption_key_from_stored(const std::vector<uint8_t>& bytes);
// False when `VORN_AUTH_STORE` is "fallback" or no Secret Service answered;
// an error when the Secret Service did not answer in time.
StoreResult<bool> use_secure_store();
// The store folder joined with "sec-" and the name.
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> store_fallback_path(std::string_view name,
                                                                                        bool create);

// The store key of the current store folder, made (and the token map emptied)
// when none is stored.
StoreResult<EncryptionKey> get_token_encryption_key();

// --- lookups and updates ------------------------------------------------------------

// A supplied identity token wins; a supplied access token alone forbids reading
// the store (TokenNotFound); otherwise the store.
StoreResult<std::string> load_user_token(std::string domain, std::string remote, std::string user_id,
                                         std::string identity_token, std::string access_token);
StoreResult<std::string> load_user_token_from_store(std::string domain, std::string remote, std::string user_id);
// The user ids stored for the remote, in file order.
boost::asio::awaitable<std::vector<std::string>> load_identities(std::string remote);
StoreResult<std::string> decrypt_token(std::string sealed);
StoreResult<std::string> encrypt_token(std::string token);
StoreResult<IdentityToken> new_identity_token(std::string user_id, std::string token,
                                              std::vector<std::string> root_domains);
// Replaces the user's record under the remote (keeping its refresh token,
// expiry and scope) or appends it.
StoreResult<void> store_identity_token(std::string remote, IdentityToken record);
// Removes the user's record whose opened token equals `token`; `remote` as stored.
StoreResult<void> remove_user_token_if(std::string remote, std::string user_id, std::string token);
StoreResult<void> remove_user_token_where(std::string remote, std::function<bool(const IdentityToken&)> keep);
// Stores `token` for the user under `remote`, sendable to `root_domains` and the remote's own domain.
StoreResult<void> store_user_token(std::string remote, std::string user_id, std::string token,
                                   std::vector<std::string> root_domains);

}  // namespace vorn_credential::token_store
