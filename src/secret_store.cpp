/*
 * Opens the encrypted vault with a master key from the keychain and serves reads, writes and
 * clears of its entries under one mutex. Opening gets or makes the key, loads the vault file or
 * starts an empty vault, then gives the relay broker the identity of the stored session. A change
 * is made on a copy of the entries and committed as a whole; when it touches the session token,
 * the broker's begin and finish calls enclose the commit. The last functions turn the result of
 * opening into the start-up state and the message for the user.
 */
#include "src/secret_store.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/private_file.h"
#include "src/core/auth/scoped_token_session_revocation.h"
#include "src/core/log.h"
#include "src/core/server/relay_auth.h"
#include "src/core/utf8.h"

namespace app_lib::secret_store {

namespace keychain = platform::keychain;
namespace relay_auth = core::server::relay_auth;

namespace {

const std::string kClient(kClientName);

// The vault's own error kind is lost here, so code that depends on it, such as the file_missing
// test in open, has to look before converting.
SecretStoreError vault_error(const vault::VaultError& e) { return {SecretStoreError::Kind::Vault, e.message}; }

bool is_session_key(std::string_view key) { return key == kSessionTokenKey; }

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string SecretStoreError::to_string() const {
  switch (kind) {
    case Kind::Keychain: return fmt::format("keyring error: {}", detail);
    case Kind::Vault: return fmt::format("vault error: {}", detail);
    case Kind::Io: return fmt::format("io error: {}", detail);
  }
  return detail;
}

// --- Session identity ---------------------------------------------------------------

std::optional<SessionIdentity> SessionIdentity::from_session_jwt(std::string_view token) {
  namespace claims = core::auth::scoped_token_session_revocation;
  // Both claims are required: a token with a "sub" but no "session_id" has no identity.
  auto subject = claims::jwt_claim(token, "sub");
  auto session = claims::jwt_claim(token, "session_id");
  if (!subject || !session) return std::nullopt;
  return SessionIdentity{std::move(*subject), std::move(*session)};
}

std::optional<SessionIdentity> session_identity_of(std::span<const std::uint8_t> value) {
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!core::utf8::valid(text)) return std::nullopt;
  // Trimming keeps white space around a stored token from hiding its identity.
  return SessionIdentity::from_session_jwt(core::utf8::trim(text));
}

// --- Opening --------------------------------------------------------------------------

std::expected<Bytes, keychain::Error> generate_and_store_master_key(const keychain::Entry& entry) {
  Bytes key(kMasterKeyBytes);
  // libsodium must be initialised before its random source is used. sodium_init returns 1 when
  // that was done earlier, so only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(keychain::Error{keychain::Error::Kind::platform, "no random source"});
  randombytes_buf(key.data(), key.size());
  // The key is handed out only once the keychain holds it; a vault encrypted with an unsaved key
  // could not be read at the next start. The caller owns the returned bytes and has to wipe them.
  if (auto ok = entry.set_secret(key); !ok) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected(ok.error());
  }
  return key;
}

std::expected<std::shared_ptr<SecretStore>, SecretStoreError> SecretStore::open(
    const std::filesystem::path& data_folder, std::shared_ptr<keychain::Backend> backend) {
  // The order matters: the key comes first, then the folder, the vault file and the broker. A
  // keychain failure therefore ends the opening before the vault file is touched.
  keychain::Entry entry(std::move(backend), std::string(kKeychainService), std::string(kKeychainAccount));

  // The key copy is wiped on every way out of this function.
  struct WipedKey {
    Bytes bytes;
    ~WipedKey() {
      if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
  } key;
  std::optional<std::string> keychain_note;
  auto found = entry.get_secret();
  if (found) {
    // The move takes over the buffer itself, so no second copy of the key is left to wipe.
    key.bytes = std::move(*found);
    // A key of, say, 31 bytes is replaced by a new one. An existing vault file then fails to
    // decrypt below and is moved aside, which gives two notes for one cause.
    if (key.bytes.size() != kMasterKeyBytes) {
      std::size_t n = key.bytes.size();
      // Wiped by hand because the assignment below drops this buffer, and the destructor of
      // WipedKey sees only the new one.
      sodium_memzero(key.bytes.data(), key.bytes.size());
      auto fresh = generate_and_store_master_key(entry);
      if (!fresh) return std::unexpected(SecretStoreError{SecretStoreError::Kind::Keychain, fresh.error().message});
      key.bytes = std::move(*fresh);
      log::warn(kLogTarget, "[secret-store] master key in OS keychain was corrupt ({} bytes, expected {}); regenerated",
                n, kMasterKeyBytes);
      keychain_note = fmt::format("keychain master key had {} bytes (expected {}); regenerated", n, kMasterKeyBytes);
    }
  } else if (found.error().kind == keychain::Error::Kind::no_entry) {
    // No entry is the normal case of a first start. If a vault file exists all the same, the new
    // key cannot decrypt it and it is moved aside below.
    auto fresh = generate_and_store_master_key(entry);
    if (!fresh) return std::unexpected(SecretStoreError{SecretStoreError::Kind::Keychain, fresh.error().message});
    key.bytes = std::move(*fresh);
  } else {
    // Other keychain errors, such as a refused prompt, must not lead to a new key: the stored one
    // may still be there, and replacing it would make the vault unreadable.
    return std::unexpected(SecretStoreError{SecretStoreError::Kind::Keychain, found.error().message});
  }

  if (auto made = platform::facts::ensure_private_folder(data_folder); !made) {
    return std::unexpected(SecretStoreError{SecretStoreError::Kind::Io,
                                            std::error_code(made.error().err, std::generic_category()).message()});
  }

  // The vault has no password-derived key, so there is no work factor to set.
  auto provider = vault::KeyProvider::create(key.bytes);
  if (!provider) return std::unexpected(vault_error(provider.error()));

  // The constructor is private, which rules out make_shared. Nobody else holds the store until it
  // is returned, so open fills it without taking mu_.
  std::shared_ptr<SecretStore> store(new SecretStore());
  store->vault_path_ = data_folder / kVaultFileName;
  store->key_ = std::move(*provider);

  std::optional<SecretStoreRecovery> vault_note;
  auto loaded = store->vault_.load_client(store->vault_path_, kClient, *store->key_);
  if (!loaded) {
    if (loaded.error().kind == vault::VaultError::Kind::file_missing) {
      // The client is made in memory only; the file appears with the first commit.
      if (auto ok = store->vault_.create_client(kClient); !ok) return std::unexpected(vault_error(ok.error()));
    } else {
      const std::string& load_error = loaded.error().message;
      auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // A clock set before 1970 gives a negative count, which is written as 0. A normal name looks
      // like secrets.vault.corrupt.1700000000.
      std::string name = fmt::format("{}.corrupt.{}", kVaultFileName, secs < 0 ? 0 : secs);
      std::error_code ec;
      std::filesystem::rename(store->vault_path_, data_folder / name, ec);
      // If the old file cannot be moved, opening fails with the load error. Going on would let the
      // next commit overwrite that file.
      if (ec) return std::unexpected(SecretStoreError{SecretStoreError::Kind::Vault, load_error});
      if (auto ok = store->vault_.create_client(kClient); !ok) return std::unexpected(vault_error(ok.error()));
      log::warn(kLogTarget, "[secret-store] snapshot undecryptable ({}); moved to {} and started fresh", load_error,
                name);
      vault_note =
          SecretStoreRecovery{"snapshot_undecryptable", fmt::format("{}; snapshot moved to {}", load_error, name)};
    }
  }

  store->relay_ = relay_auth::RelayAuth::create();
  auto client = store->vault_.client(kClient);
  if (!client) return std::unexpected(vault_error(client.error()));
  std::optional<SessionIdentity> stored_identity;
  if (auto it = (*client)->find(to_bytes(kSessionTokenKey)); it != (*client)->end()) {
    stored_identity = session_identity_of(it->second);
  }
  // This is the same pair of calls that encloses a write. Nothing is written here, but committed
  // is true because the identity comes from what the vault already holds.
  auto seeded = store->relay_->begin_session_write(std::move(stored_identity));
  store->relay_->finish_session_write(seeded, /*committed=*/true);

  // With both notes the key's code wins, as the bad key is the cause and the unreadable snapshot
  // its result; the detail keeps both texts.
  if (keychain_note && vault_note) {
    store->recovery_ = SecretStoreRecovery{"master_key_corrupt", *keychain_note + "; " + vault_note->detail};
  } else if (keychain_note) {
    store->recovery_ = SecretStoreRecovery{"master_key_corrupt", *keychain_note};
  } else if (vault_note) {
    store->recovery_ = std::move(vault_note);
  }
  return store;
}

std::optional<SecretStoreRecovery> SecretStore::take_recovery() {
  std::lock_guard lock(mu_);
  return std::exchange(recovery_, std::nullopt);
}

// --- Reading and writing ----------------------------------------------------------------

std::expected<std::optional<Bytes>, SecretStoreError> SecretStore::get(std::string_view key) const {
  // The value is copied out under the lock, because the client pointer leads into a map that a
  // commit replaces.
  std::lock_guard lock(mu_);
  auto client = vault_.client(kClient);
  if (!client) return std::unexpected(vault_error(client.error()));
  auto it = (*client)->find(to_bytes(key));
  // A key that is not stored is a success with an empty optional; an error means the client itself
  // is missing.
  if (it == (*client)->end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

std::expected<void, SecretStoreError> SecretStore::set(std::string_view key, Bytes value) {
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.emplace_back(std::string(key), std::move(value));
  // Goes through the common write path so that a session token set this way is also reported to
  // the broker.
  auto r = write_session_entries(std::move(entries), false);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<SessionWrite>, SecretStoreError> SecretStore::set_session_many(
    std::vector<std::pair<std::string, Bytes>> entries) {
  return write_session_entries(std::move(entries), false);
}

std::expected<std::optional<SessionWrite>, SecretStoreError> SecretStore::write_session_entries(
    std::vector<std::pair<std::string, Bytes>> entries, bool only_if_same_session) {
  // Points into entries, so it must be read before the loop below moves the values out.
  const Bytes* new_session = nullptr;
  for (const auto& [k, v] : entries) {
    if (is_session_key(k)) {
      new_session = &v;
      break;
    }
  }
  std::lock_guard lock(mu_);
  auto client = vault_.client(kClient);
  if (!client) return std::unexpected(vault_error(client.error()));
  // The comparison and the commit happen under one lock, so no sign-out can come between them. If
  // the vault holds session 1 of an account and the new token names session 2, nothing is written
  // and the result is an empty success, not an error. Entries without a session token are dropped
  // in the same way.
  if (only_if_same_session) {
    auto stored = (*client)->find(to_bytes(kSessionTokenKey));
    // A refresh that finishes after a sign-out or an account switch is dropped.
    if (!new_session || stored == (*client)->end() ||
        session_identity_of(stored->second) != session_identity_of(*new_session)) {
      return std::optional<SessionWrite>();
    }
  }
  std::optional<relay_auth::PendingSessionWrite> bracket;
  // Once begun, the bracket has to be finished whether or not the commit succeeds, so there must
  // be no return between here and finish_session_write.
  if (new_session) bracket = relay_->begin_session_write(session_identity_of(*new_session));
  vault::Clients next = vault_.clients();
  auto& store = next[kClient];
  for (auto& [k, v] : entries) store[to_bytes(k)] = std::move(v);
  auto committed = vault_.commit(vault_path_, *key_, std::move(next));
  std::optional<SessionWrite> written;
  if (bracket) {
    if (auto version = relay_->finish_session_write(*bracket, committed.has_value())) {
      written = SessionWrite{*version, bracket->identity_changed};
    }
  }
  // Reported only now, after the broker has been told that the write failed.
  if (!committed) return std::unexpected(vault_error(committed.error()));
  return written;
}

std::expected<void, SecretStoreError> SecretStore::clear(std::string_view key) {
  auto r = clear_session_many({std::string(key)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<SessionWrite>, SecretStoreError> SecretStore::clear_session_many(
    const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  // A deletion of "session_token" signs the account out, even when nothing was stored.
  std::optional<relay_auth::PendingSessionWrite> bracket;
  if (std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return is_session_key(k); })) {
    bracket = relay_->begin_session_write(std::nullopt);
  }
  // Has to run once on each way out below, as the bracket is already open. Without a session token
  // among the keys it does nothing and gives nullopt.
  auto finish = [&](bool committed) -> std::optional<SessionWrite> {
    if (!bracket) return std::nullopt;
    auto version = relay_->finish_session_write(*bracket, committed);
    if (!version) return std::nullopt;
    return SessionWrite{*version, bracket->identity_changed};
  };
  auto client = vault_.client(kClient);
  if (!client) {
    finish(false);
    return std::unexpected(vault_error(client.error()));
  }
  vault::Clients next = vault_.clients();
  auto& store = next[kClient];
  bool changed = false;
  // The |= form evaluates erase for each key; a short-circuiting || would stop erasing after the
  // first hit.
  for (const auto& k : keys) changed |= store.erase(to_bytes(k)) > 0;
  // Nothing was removed, so the file is not rewritten. The bracket still finishes as committed,
  // which lets a sign-out take effect with no token stored.
  if (!changed) return finish(true);
  auto committed = vault_.commit(vault_path_, *key_, std::move(next));
  auto version = finish(committed.has_value());
  if (!committed) return std::unexpected(vault_error(committed.error()));
  return version;
}

// --- Managed state -------------------------------------------------------------------------

std::shared_ptr<SecretStore> SecretStoreState::store() const {
  if (auto* ready = std::get_if<Ready>(&value_)) return ready->store;
  return nullptr;
}

std::string SecretStoreState::unavailable_error() const {
  // The fixed text below is the answer when the state is Ready and there is no stored message.
  if (auto* u = std::get_if<Unavailable>(&value_)) return u->message;
  return "Secure storage failed to initialize. Restart Quorrel.";
}

std::string unavailable_message(const SecretStoreError& error) {
  if (error.kind == SecretStoreError::Kind::Keychain) {
    // The cause is recognised by a piece of the keychain's error text, so a change of that text
    // would lead to the prompt message below.
    if (error.detail.find("NO_SUCH_LOGON_SESSION") != std::string::npos) {
      return "Secure storage is unavailable: Windows reported no interactive logon session "
             "(ERROR_NO_SUCH_LOGON_SESSION). Sign in to Windows interactively \u2014 not over a console-less remote "
             "session or as a service \u2014 then restart Quorrel.";
    }
    return "Vault unavailable (master-key prompt cancelled). Restart Quorrel and accept the keyring prompt.";
  }
  // An Io error with the detail "Permission denied" reads "Secure storage failed to initialize: io
  // error: Permission denied. Restart Quorrel."
  return fmt::format("Secure storage failed to initialize: {}. Restart Quorrel.", error.to_string());
}

OpenOutcome open_for_startup(const std::filesystem::path& data_folder, std::shared_ptr<keychain::Backend> keychain) {
  auto opened = SecretStore::open(data_folder, std::move(keychain));
  if (opened) {
    // The recovery note is taken here, so a later take_recovery on this store finds nothing.
    auto recovery = (*opened)->take_recovery();
    return OpenOutcome{SecretStoreState::ready(*opened), std::move(recovery), std::nullopt};
  }
  log::warn("app_lib", "SecretStore unavailable; auth IPC will report 'vault unavailable': {}",
            opened.error().to_string());
  // The state carries the message for the user, and open_error the technical text for the deferred
  // report.
  return OpenOutcome{SecretStoreState::unavailable(unavailable_message(opened.error())), std::nullopt,
                     opened.error().to_string()};
}

}  // namespace app_lib::secret_store
