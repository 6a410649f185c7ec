#pragma once
// The application's secrets (session and refresh tokens, the Blender path
// override, plugin secrets) in one encrypted vault file, "secrets.vault" in
// the data folder, whose random 32-byte master key is kept in the keychain.
//
//   auto store = SecretStore::open(data_folder, keychain_backend);
//   store->set("blender_path", bytes);            // one commit
//   store->clear_session_many({"session_token", "refresh_token"});
//   store->relay_auth()->begin_identified_launch();  // the relay broker it owns
//
// Every operation holds the vault lock from its first read to the end of its
// commit; writes and clears of "session_token" run inside the relay broker's
// session-write bracket (lock order: the vault lock, then the broker's), so
// relay keys and cached upstream tokens of a previous account end with it. Changes are made on a copy of the entries
// and take effect in memory only after the file was written, so memory never runs ahead of the file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/keychain/keychain.h"
#include "src/secret_store/vault.h"

namespace app_lib::core::server::relay_auth {
class RelayAuth;
}

namespace app_lib::secret_store {

inline constexpr std::string_view kLogTarget = "app_lib::secret_store";
inline constexpr std::string_view kVaultFileName = "secrets.vault";
inline constexpr std::string_view kClientName = "quorrel";
inline constexpr std::string_view kKeychainService = "quorrel";
inline constexpr std::string_view kKeychainAccount = "vault-master-key";
inline constexpr std::string_view kSessionTokenKey = "session_token";
inline constexpr std::size_t kMasterKeyBytes = 32;

using Bytes = std::vector<std::uint8_t>;
using SessionVersion = std::uint64_t;

// What a committed write or clear of "session_token" reports: the session
// version it produced and whether it moved the account session to another
// identity (a token of the same "sub" and "session_id" does not).
struct SessionWrite {
  SessionVersion version = 0;
  bool identity_changed = false;
};

Bytes to_bytes(std::string_view text);

struct SecretStoreError {
  enum class Kind { Keychain, Vault, Io };
  Kind kind;
  std::string detail;  // the keychain's, vault's or system's own error text

  std::string to_string() const;
};

struct SecretStoreRecovery {
  std::string_view code;  // "master_key_corrupt" or "snapshot_undecryptable"
  std::string detail;
};

// Who a session token belongs to: its "sub" and "session_id" claims.
struct SessionIdentity {
  std::string subject;
  std::string session_id;
  bool operator==(const SessionIdentity&) const = default;

  static std::optional<SessionIdentity> from_session_jwt(std::string_view token);
};
std::optional<SessionIdentity> session_identity_of(std::span<const std::uint8_t> value);

[[nodiscard]] std::expected<Bytes, platform::keychain::Error> generate_and_store_master_key(
    const platform::keychain::Entry& entry);

class SecretStore {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<SecretStore>, SecretStoreError> open(
      const std::filesystem::path& data_folder, std::shared_ptr<platform::keychain::Backend> keychain);

  [[nodiscard]] std::expected<std::optional<Bytes>, SecretStoreError> get(std::string_view key) const;
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view key, Bytes value);
  [[nodiscard]] std::expected<std::optional<SessionWrite>, SecretStoreError> set_session_many(
      std::vector<std::pair<std::string, Bytes>> entries);
  [[nodiscard]] std::expected<std::optional<SessionWrite>, SecretStoreError> write_session_entries(
      std::vector<std::pair<std::string, Bytes>> entries, bool only_if_same_session);
  [[nodiscard]] std::expected<void, SecretStoreError> clear(std::string_view key);
  [[nodiscard]] std::expected<std::optional<SessionWrite>, SecretStoreError> clear_session_many(
      const std::vector<std::string>& keys);

  // Set by open when something had to be regenerated or moved aside; the
  // start-up code takes it once.
  std::optional<SecretStoreRecovery> take_recovery();

  const std::filesystem::path& vault_path() const { return vault_path_; }
  // Created and seeded with the stored session's identity by open.
  const std::shared_ptr<core::server::relay_auth::RelayAuth>& relay_auth() const { return relay_; }

 private:
  SecretStore() = default;

  std::filesystem::path vault_path_;
  std::optional<SecretStoreRecovery> recovery_;
  std::shared_ptr<vault::KeyProvider> key_;
  std::shared_ptr<core::server::relay_auth::RelayAuth> relay_;  // constant after open
  mutable std::mutex mu_;
  vault::Vault vault_;
};

// Managed state: the open store, or why it could not be opened.
class SecretStoreState {
 public:
  struct Ready {
    std::shared_ptr<SecretStore> store;
  };
  struct Unavailable {
    std::string message;
  };

  static SecretStoreState ready(std::shared_ptr<SecretStore> store) {
    return SecretStoreState(Ready{std::move(store)});
  }
  static SecretStoreState unavailable(std::string message) { return SecretStoreState(Unavailable{std::move(message)}); }

  std::shared_ptr<SecretStore> store() const;
  std::string unavailable_error() const;

 private:
  explicit SecretStoreState(std::variant<Ready, Unavailable> v) : value_(std::move(v)) {}
  std::variant<Ready, Unavailable> value_;
};

// The user-facing message for an open failure.
std::string unavailable_message(const SecretStoreError& error);

// What start-up keeps from opening the store for the deferred reports.
struct OpenOutcome {
  SecretStoreState state;
  std::optional<SecretStoreRecovery> recovery;
  std::optional<std::string> open_error;  // the error text when the open failed
};
// Opens the store and logs a failure; never fails itself.
OpenOutcome open_for_startup(const std::filesystem::path& data_folder,
                             std::shared_ptr<platform::keychain::Backend> keychain);

}  // namespace app_lib::secret_store
