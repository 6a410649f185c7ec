// Sealing of tokens and the store key: where the key lives, how it is found,
// and how a missing key is made without two processes making two.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/facts/private_file.h"
#include "platform/keychain/keychain.h"
#include "vorn-base/src/directories.h"
#include "vorn-base/src/env.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/text.h"
#include "vorn-credential/src/token_store.h"
#include "vorn-credential/src/token_store_internal.h"
#include "vorn-credential/src/token_store_test_hooks.h"

namespace vorn_credential::token_store {

namespace {

using vorn_base::log::Level;
using vorn_error_set::internal::StringError;
namespace fs = std::filesystem;
namespace keychain = platform::keychain;

// Length of the nonce that opens every sealed token. `seal_token` writes it in front of the
// ciphertext and `open_token` reads it back from there, so changing it makes the tokens already in
// the file unreadable.
constexpr size_t kNonceSize = 12;
// The authentication tag sits behind the ciphertext. Together with the nonce it makes 28 bytes of
// overhead, which is also the decoded size of a sealed empty token.
constexpr size_t kTagSize = 16;

std::string openssl_failure(std::string_view step) { return fmt::format("{} failed", step); }

// --- the keychain -------------------------------------------------------------------

struct KeychainChoice {
  std::mutex mu;                                        // guards the fields below; never held across a wait
  std::shared_ptr<keychain::Backend> override_backend;  // tests
  test_hooks::SecretServiceProbe probe;                 // tests; empty: the real probe
  // Set by a probe that found a service and reused by later calls. At most one of `chosen` and
  // `fallback` is set; while neither is, the next call probes.
  std::shared_ptr<keychain::Backend> chosen;
  // No Secret Service answered: the key lives in the store folder's fallback
  // file for the rest of the process, as with VORN_AUTH_STORE=fallback.
  bool fallback = false;
  // A coroutine mutex, because it stays held while the probe is awaited; `mu` could not be.
  platform::async::Mutex probing;  // one probe at a time
};

// Allocated once and never destroyed, so code still running while the process exits finds it
// intact.
KeychainChoice& keychain_choice() {
  static auto* choice = new KeychainChoice();
  return *choice;
}

// How long the Secret Service may take to answer the probe.
constexpr std::chrono::seconds kProbeLimit{25};

// The Secret Service when one answers, else null for the private file store
// (announced once per process). A probe that does not answer in time is a
// failed read, and nothing of it is remembered: the next call probes again.
StoreResult<std::shared_ptr<keychain::Backend>> keychain_backend() {
  using Chosen = std::expected<std::shared_ptr<keychain::Backend>, TokenStoreError>;
  KeychainChoice& choice = keychain_choice();
  // Reads the choice made so far. The outer optional says whether there is one; a null pointer
  // inside it is an answer too, namely the fallback file. A test's backend is looked at first and
  // so beats a probed one.
  auto settled = [&]() -> std::optional<std::shared_ptr<keychain::Backend>> {
    std::lock_guard lock(choice.mu);
    if (choice.override_backend) return choice.override_backend;
    if (choice.chosen) return choice.chosen;
    if (choice.fallback) return std::shared_ptr<keychain::Backend>();
    return std::nullopt;
  };
  if (auto known = settled()) co_return Chosen(std::move(*known));
  // Callers that arrive during a probe queue here instead of starting their own.
  auto probing = co_await choice.probing.lock();
  // Looked at again because the probe this caller waited for may have settled the choice. If that
  // one failed or timed out, nothing is settled and this caller runs a probe itself.
  if (auto known = settled()) co_return Chosen(std::move(*known));
  test_hooks::SecretServiceProbe probe;
  {
    // Copied out under `mu` and run without it, since the probe may take long and `mu` is a plain
    // thread lock.
    std::lock_guard lock(choice.mu);
    probe = choice.probe;
  }
  if (!probe) probe = keychain::secret_service_backend;
  auto failed = [](std::string why) {
    VORN_LOG(Level::Warn, kTarget, "Secret Service probe failed: {}", why);
    return Chosen(std::unexpect,
                  TokenStoreError::internal_with_context(StringError{std::move(why)}, "Secure store read task failed"));
  };
  // The thread owns the sending end, so it can finish after this coroutine has given up waiting; a
  // late answer is then simply dropped.
  auto channel = platform::async::oneshot<std::shared_ptr<keychain::Backend>>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  // The thread constructor throws `std::system_error` when no thread can be started, which is
  // reported like any other failed probe and also leaves the choice open.
  try {
    // A D-Bus call that hangs holds this thread only, never one of a shared pool.
    std::thread([probe, sender = std::move(sender)]() mutable { (void)sender.send(probe()); }).detach();
  } catch (const std::system_error& e) {
    co_return failed(e.what());
  }
  // The result has three layers: no outer value means the time ran out, no inner value means the
  // sender went away without sending, and a null backend inside means the probe ran and found no
  // Secret Service. Only the last one selects the fallback file.
  auto waiting = platform::async::with_timeout(kProbeLimit, receiver.recv());
  auto answer = co_await std::move(waiting);
  if (!answer) co_return failed(fmt::format("no answer within {} seconds", kProbeLimit.count()));
  if (!*answer) co_return failed("the probe ended without an answer");
  // Taken after the last wait of this function, so `mu` is never held across a suspension.
  std::lock_guard lock(choice.mu);
  if (**answer) {
    choice.chosen = std::move(**answer);
    co_return Chosen(choice.chosen);
  }
  choice.fallback = true;
  // Needed for the log text only, so the folder is not created here.
  auto path = store_fallback_path(kSecretName, false);
  VORN_LOG(Level::Warn, kTarget, "No Secret Service answered; the token store key is kept in the private file {}",
           path ? path->string() : std::string("sec-") + std::string(kSecretName));
  co_return Chosen(nullptr);
}

// Where earlier versions kept the key without a Secret Service: a file store
// in the library's data folder.
std::optional<fs::path> former_stand_in_folder() {
  // Without a project directory there is no former place to look in, and both adopting functions
  // return early.
  auto dirs = vorn_base::directories::project_directory();
  if (!dirs) return std::nullopt;
  return dirs->data_dir / "keychain";
}

// A key left in the former place moves once into the fallback file, so the
// tokens sealed under it stay readable; an existing fallback file wins.
void adopt_former_stand_in(std::string_view name, const fs::path& fallback) {
  auto folder = former_stand_in_folder();
  if (!folder) return;
  std::error_code ec;
  const fs::path former = keychain::file_backend_path(*folder, kKeychainService, name);
  // A check that fails with an error counts as "does not exist". When both files are present the
  // former one is left untouched.
  if (!fs::exists(former, ec) || fs::exists(fallback, ec)) return;
  auto got = keychain::file_backend(*folder)->get(kKeychainService, std::string(name));
  if (!got) return;
  // The caller computed `fallback` without creating the folder, so it has to be made before the
  // file can be written into it.
  if (auto parent = base_path(true); !parent) return;
  if (!platform::facts::replace_private_file(fallback, *got)) return;
  // Removed only after the new file is written. If the process stops between the two steps both
  // files remain, and the next call keeps the fallback file because of the check above.
  fs::remove(former, ec);
  VORN_LOG(Level::Info, kTarget, "Moved the token store key from {} to {}", former.string(), fallback.string());
}

// Runs `f` on the runtime's blocking pool, so a slow keychain call does not stall the coroutine's
// thread. The awaited result has two layers: the outer error means the task itself failed, the
// inner value is what `f` returned. Callers must check both.
template <class F>
auto run_blocking(F f) {
  return vorn_base::runtime::core_runtime()
      .spawn_blocking(vorn_base::runtime::spawned_blocking_task(std::move(f)))
      .join();
}

using Secret = std::vector<uint8_t>;

// A key left in the former place goes to a Secret Service that answers and
// holds none; the former file goes only once the Secret Service has the key.
// Until then the key still opens the tokens, from where it is.
StoreResult<std::optional<Secret>> adopt_former_into_keychain(std::shared_ptr<keychain::Backend> backend,
                                                              std::string name) {
  auto folder = former_stand_in_folder();
  if (!folder) co_return std::optional<Secret>();
  std::error_code ec;
  const fs::path former = keychain::file_backend_path(*folder, kKeychainService, name);
  if (!fs::exists(former, ec)) co_return std::optional<Secret>();
  auto got = keychain::file_backend(*folder)->get(kKeychainService, name);
  // A former file that cannot be read counts as no key at all, and the caller goes on as if
  // nothing had been left there.
  if (!got) co_return std::optional<Secret>();
  // The job gets its own copy of the secret, because `*got` is returned below whether or not the
  // write succeeds.
  auto job = run_blocking([backend, name, secret = *got] { return backend->set(kKeychainService, name, secret); });
  auto written = co_await std::move(job);
  // Either layer may have failed. The former file then stays, its key is still returned, and the
  // next lookup that finds the keychain empty tries the move again.
  if (!written || !*written) {
    VORN_LOG(Level::Warn, kTarget, "Failed to move the token store key from {} to the secure store: {}",
             former.string(), written ? (*written).error().message : written.error().message);
    co_return std::optional<Secret>(std::move(*got));
  }
  fs::remove(former, ec);
  VORN_LOG(Level::Info, kTarget, "Moved the token store key from {} to the secure store", former.string());
  co_return std::optional<Secret>(std::move(*got));
}

// --- the key cache -----------------------------------------------------------------

struct KeyCache {
  // Held by `get_token_encryption_key` through the whole lookup or creation, not just while the
  // map is touched.
  platform::async::Mutex mutex;
  // Keyed by store folder, so a process whose `VORN_AUTH_PATH` changes gets a separate entry for
  // each folder. Failed lookups leave no entry.
  std::map<fs::path, EncryptionKey> keys;  // guarded by `mutex`
};

// Like the keychain choice, built on first use and never destroyed.
KeyCache& encryption_cache() {
  static auto* cache = new KeyCache();
  return *cache;
}

// The stored bytes, none, or the failure. Tried in order: the keychain (unless
// the fallback file was chosen), then the fallback file when one exists.
StoreResult<std::optional<Secret>> get_secret_from_store(std::string name, bool fallback_lock_held) {
  // A keychain failure is kept here while the fallback file is tried. A key found in the file
  // hides the failure; otherwise the failure is returned in place of "none".
  std::optional<TokenStoreError> remembered;
  auto secure = co_await use_secure_store();
  if (!secure) co_return std::unexpected(std::move(secure.error()));
  std::shared_ptr<keychain::Backend> backend;
  // True only when the keychain answered that it has no such entry. A failed read leaves it false,
  // because a keychain that could not be read may well hold the key.
  bool keychain_has_none = false;
  if (*secure) {
    auto chosen = co_await keychain_backend();
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    backend = std::move(*chosen);
    if (backend) {
      auto job = run_blocking([backend, name] { return backend->get(kKeychainService, name); });
      auto answer = co_await std::move(job);
      // The blocking task failed, so the keychain gave no answer at all. Like a read error below,
      // this is remembered and not returned yet.
      if (!answer) {
        remembered = TokenStoreError::internal_with_context(StringError{answer.error().message},
                                                            "Secure store read task failed");
      } else if (*answer) {
        co_return std::optional<Secret>(std::move(**answer));
      } else if ((*answer).error().kind == keychain::Error::Kind::no_entry) {
        VORN_LOG(Level::Detail, kTarget, "No secret in secure store {}", name);
        keychain_has_none = true;
      } else {
        VORN_LOG(Level::Warn, kTarget, "Failed to load secret from secure store {}: {}", name,
                 (*answer).error().message);
        remembered = TokenStoreError::internal_with_context(StringError{(*answer).error().message},
                                                            "Failed to load secret from secure storage");
      }
    }
  }
  // Reading must not create the store folder, hence `false`.
  auto path = store_fallback_path(name, false);
  if (!path) {
    VORN_LOG(Level::Warn, kTarget, "Failed to make fallback path: {}", path.error().to_string());
    co_return std::unexpected(
        TokenStoreError::internal_with_context(std::move(path.error()), "Failed to make fallback path"));
  }
  // The result when no file holds the key. Returning "none" after a failed keychain read would
  // make `load_or_init_encryption_key` create a new key and empty the token map over a passing
  // fault, so a remembered failure comes first.
  auto nothing = [&]() -> std::expected<std::optional<Secret>, TokenStoreError> {
    if (remembered) return std::unexpected(std::move(*remembered));
    return std::optional<Secret>{};
  };
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    // The keychain works and is empty, so a key from the former place belongs there and not in a
    // fallback file. `backend` is not null here, since only its answer sets the flag.
    if (keychain_has_none) {
      auto adopting = adopt_former_into_keychain(backend, name);
      auto adopted = co_await std::move(adopting);
      if (!adopted) co_return std::unexpected(std::move(adopted.error()));
      if (*adopted) co_return std::move(*adopted);
      co_return nothing();
    }
    // Two processes adopting at once write the same bytes, each file whole.
    adopt_former_stand_in(name, *path);
    // Looked at again because the adoption above reports nothing; the file's presence is the only
    // sign that it worked.
    if (!fs::exists(*path, ec)) co_return nothing();
  }
  // Declared outside the `if` so that the lock lasts until the function returns and covers the
  // whole read.
  std::optional<vorn_base::fs::lock::FSLock> held;
  // `load_or_init_encryption_key` may already hold this very lock during its second look, in which
  // case it is not requested again.
  if (!fallback_lock_held) {
    auto lock = co_await lock_store_file(*path);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    held.emplace(std::move(*lock));
  }
  // The "e" flag opens the file close-on-exec, so a child program started meanwhile does not
  // inherit a descriptor to the key.
  std::FILE* file = std::fopen(path->c_str(), "rbe");
  if (!file) {
    // The file can vanish between the existence check and the open. That is a missing key, not a
    // read error.
    if (errno == ENOENT) co_return nothing();
    std::error_code open_error(errno, std::generic_category());
    VORN_LOG(Level::Warn, kTarget, "Failed to read secret from fallback path: {}", open_error.message());
    co_return std::unexpected(
        TokenStoreError::internal_with_context(open_error, "Failed to read secret from fallback path"));
  }
  Secret bytes;
  uint8_t buffer[256];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  bool failed = std::ferror(file) != 0;
  // Saved before `fclose`, which may overwrite `errno`.
  int err = errno;
  std::fclose(file);
  if (failed) {
    std::error_code read_error(err, std::generic_category());
    VORN_LOG(Level::Warn, kTarget, "Failed to read secret from fallback path: {}", read_error.message());
    co_return std::unexpected(
        TokenStoreError::internal_with_context(read_error, "Failed to read secret from fallback path"));
  }
  // The bytes are returned whatever their number, even none; the length is judged later by
  // `encryption_key_from_stored`.
  co_return std::optional<Secret>(std::move(bytes));
}

// The key goes to the keychain, or with `VORN_AUTH_STORE=fallback` to the
// private fallback file. A failed keychain write is reported, never answered by
// writing the key to a plain file or by changing the environment.
StoreResult<void> set_secret_in_store(std::string name, Secret secret, bool fallback_lock_held) {
  auto secure = co_await use_secure_store();
  if (!secure) co_return std::unexpected(std::move(secure.error()));
  if (*secure) {
    // Used only to name the folder in the hint below. If it cannot be determined, a general phrase
    // stands in for it.
    auto folder = base_path(false);
    std::string folder_text = folder ? folder->string() : std::string("the token store folder");
    // Builds the one message for a keychain that is absent or refuses the key: the reason, and the
    // setting that selects the private file. A failed blocking task is reported separately,
    // without that hint.
    auto refuse = [&](std::string_view reason) {
      std::string text = fmt::format(
          "Failed to store secret in secure storage: {}. Set VORN_AUTH_STORE=fallback to keep the key in a private "
          "file "
          "in {}",
          reason, folder_text);
      VORN_LOG(Level::Warn, kTarget, "{}", text);
      return std::unexpected(TokenStoreError::internal(std::move(text)));
    };
    auto chosen = co_await keychain_backend();
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto backend = std::move(*chosen);
    if (!backend) co_return refuse("no keychain is available (no home folder)");
    // The secret can be moved into the job here, since the function needs it no more once the
    // keychain branch is entered.
    auto job = run_blocking(
        [backend, name, secret = std::move(secret)] { return backend->set(kKeychainService, name, secret); });
    auto answer = co_await std::move(job);
    if (!answer) {
      co_return std::unexpected(TokenStoreError::internal_with_context(StringError{answer.error().message},
                                                                       "Secure store write task failed"));
    }
    if (!*answer) co_return refuse((*answer).error().message);
    co_return std::expected<void, TokenStoreError>{};
  }
  // Unlike the read, the write needs the store folder to exist, so it is created if missing.
  auto path = store_fallback_path(name, true);
  if (!path) {
    VORN_LOG(Level::Warn, kTarget, "Failed to make fallback path: {}", path.error().to_string());
    co_return std::unexpected(
        TokenStoreError::internal_with_context(std::move(path.error()), "Failed to make fallback path"));
  }
  std::optional<vorn_base::fs::lock::FSLock> held;
  // Same rule as in `get_secret_from_store`: the flag says that the caller already holds this
  // file's lock.
  if (!fallback_lock_held) {
    auto lock = co_await lock_store_file(*path);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    held.emplace(std::move(*lock));
  }
  // Replaces any file already there, such as one whose content has the wrong length to be a key.
  auto written = platform::facts::replace_private_file(*path, secret);
  if (!written) {
    std::error_code ec(written.error().err, std::generic_category());
    VORN_LOG(Level::Warn, kTarget, "Failed to write secret to fallback path: {} {}: {}", written.error().what,
             written.error().path.string(), ec.message());
    co_return std::unexpected(TokenStoreError::internal_with_context(ec, "Failed to write secret to fallback path"));
  }
  co_return std::expected<void, TokenStoreError>{};
}

std::expected<EncryptionKey, TokenStoreError> generate_encryption_key() {
  EncryptionKey key{};
  // `RAND_bytes` returns 1 only on success. Any other result is an error, so the zero-filled array
  // is never handed out as a key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    VORN_LOG(Level::Warn, kTarget, "Failed to generate encryption key: {}", "the random source failed");
    return std::unexpected(TokenStoreError::internal_with_context(StringError{"the random source failed"},
                                                                  "Failed to generate encryption key"));
  }
  VORN_LOG(Level::Detail, kTarget, "Generated new encryption key");
  return key;
}

// Empties the token map of the current store folder: its tokens were sealed
// under a key that is gone.
StoreResult<void> reset_tokens() {
  // Both locks are held to the end, so no other user of the map can write between emptying the
  // file and emptying the cache.
  auto cached = co_await cached_token_map();
  auto lock = co_await lock_token_map();
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // The file comes first: if writing it fails, the cached map still matches what is on disk.
  auto stored = store_token_map({});
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // An empty cache has nothing to clear.
  if (cached.map()) cached.map()->remotes.clear();
  co_return std::expected<void, TokenStoreError>{};
}

// One lock for everyone who may make the key: for the keychain, per user, in
// the library's data folder (the store folder without a home folder); for the
// fallback file, that file's own lock, held across the second look and the write.
std::expected<fs::path, TokenStoreError> key_creation_lock_target(bool secure) {
  // The fallback file is its own lock target, so whoever reads or writes that file competes for
  // the same lock as whoever creates the key.
  if (!secure) return store_fallback_path(kSecretName, true);
  fs::path folder;
  // The keychain entry is named without the store folder, so processes with different
  // `VORN_AUTH_PATH` values share it. The lock therefore lives in the user's data folder, where
  // they meet.
  if (auto dirs = vorn_base::directories::project_directory()) folder = dirs->data_dir;
  if (folder.empty()) {
    auto store = base_path(true);
    if (!store) return std::unexpected(std::move(store.error()));
    folder = *store;
  }
  std::error_code ec;
  // `create_directories` returns true only when it made the folder, so an existing folder keeps
  // its mode.
  if (fs::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  if (ec) return std::unexpected(TokenStoreError::internal_with_context(ec, "Failed to find base path"));
  return folder / "tokenstore_encryption_key.create";
}

// Looks without the creation lock first, then takes it, looks again and only then makes a key.
// Example: processes A and B both find none. A gets the lock, stores its key, empties the map and
// returns; B then gets the lock, finds A's key in the second look and uses it, and A's tokens
// survive.
StoreResult<EncryptionKey> load_or_init_encryption_key() {
  const std::string name(kSecretName);
  auto found = co_await get_secret_from_store(name, /*fallback_lock_held=*/false);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) {
    // Stored bytes of any length but 32 count as no key, so the code goes on to make one.
    if (auto key = encryption_key_from_stored(**found)) co_return *key;
  }
  // Make the key under a lock, looking again first: a process that raced us
  // here may have stored one, and a second key would orphan its tokens.
  auto secure = co_await use_secure_store();
  if (!secure) co_return std::unexpected(std::move(secure.error()));
  auto target = key_creation_lock_target(*secure);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Without the keychain the creation lock is the fallback file's own lock, so the calls below
  // must be told that it is taken. With the keychain it is a different file, and a fallback file
  // read on the way still needs its own lock.
  const bool fallback_lock_held = !*secure;
  // Held until this function returns, so it spans the second look, the new key's write and the
  // emptying of the map.
  auto creation = co_await lock_store_file(*target);
  if (!creation) co_return std::unexpected(std::move(creation.error()));
  auto again = co_await get_secret_from_store(name, fallback_lock_held);
  // A failed second look ends here. Only a clear "none" or bytes of the wrong length may lead to a
  // new key.
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (*again) {
    if (auto key = encryption_key_from_stored(**again)) co_return *key;
  }
  VORN_LOG(Level::Detail, kTarget,
           "Encryption key not found in secure store or fallback, generate new key and reset tokens");
  auto key = generate_encryption_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Stored before the tokens are dropped: a failed store leaves the tokens as they were.
  auto store_op = set_secret_in_store(name, Secret(key->begin(), key->end()), fallback_lock_held);
  auto stored = co_await std::move(store_op);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Takes the map locks while the key locks are held, which is why a caller holding a map lock
  // must not ask for the key: each side could wait for the other.
  auto reset = co_await reset_tokens();
  if (!reset) co_return std::unexpected(std::move(reset.error()));
  co_return *key;
}

// Frees the OpenSSL context on every return path. `ctx` is null when the allocation failed, so
// users test it first; freeing null does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// Lays out nonce, ciphertext and tag in one buffer and encodes it. A 40-byte token gives 12 + 40 +
// 16 = 68 bytes and 92 Base64 characters.
std::expected<std::string, TokenStoreError> seal_token(const EncryptionKey& key, std::string_view token) {
  std::vector<uint8_t> out(kNonceSize + token.size() + kTagSize);
  // A fresh nonce for every call, because GCM loses its protection when one repeats under the same
  // key. Sealing the same token twice therefore gives different texts, so tokens must be compared
  // after opening, not in sealed form.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    VORN_LOG(Level::Warn, kTarget, "Failed to generate token nonce: {}", "the random source failed");
    return std::unexpected(TokenStoreError::internal_with_context(StringError{"the random source failed"},
                                                                  "Failed to encrypt user token"));
  }
  CipherContext c;
  int len = 0;
  // The steps depend on their order: the cipher is set first, then the nonce length, and only then
  // the key and nonce. The tag can be read only after the final call, which writes no bytes in
  // GCM, so the tag lands directly behind the ciphertext. An empty token skips the update.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) == 1 &&
            (token.empty() ||
             EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &len, reinterpret_cast<const uint8_t*>(token.data()),
                               static_cast<int>(token.size())) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + token.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                out.data() + kNonceSize + token.size()) == 1;
  if (!ok) {
    VORN_LOG(Level::Warn, kTarget, "Failed to encrypt user token: {}", openssl_failure("AES-256-GCM"));
    return std::unexpected(TokenStoreError::internal_with_context(StringError{openssl_failure("AES-256-GCM")},
                                                                  "Failed to encrypt user token"));
  }
  // The encoded length includes a closing NUL, which the resize below cuts off: for 68 bytes, 93
  // becomes 92.
  std::string text(sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), out.data(), out.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::expected<std::string, TokenStoreError> open_token(const EncryptionKey& key, std::string_view sealed) {
  // Decoded Base64 is shorter than its text, so the text's size is always enough room; the buffer
  // is cut to the true length afterwards.
  std::vector<uint8_t> bytes(sealed.size());
  size_t len = 0;
  // No characters are ignored and no end pointer is passed, so a stray character or a line break
  // anywhere refuses the whole text.
  if (sodium_base642bin(bytes.data(), bytes.size(), sealed.data(), sealed.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    VORN_LOG(Level::Warn, kTarget, "Failed to decrypt user token: {}", "Invalid Base64");
    return std::unexpected(
        TokenStoreError::internal_with_context(StringError{"Invalid Base64"}, "Failed to decrypt user token"));
  }
  bytes.resize(len);
  if (bytes.size() < kNonceSize) {
    VORN_LOG(Level::Warn, kTarget, "Failed to decrypt user token: malformed token blob");
    return std::unexpected(TokenStoreError::internal("Failed to decrypt user token"));
  }
  // Between 12 and 27 bytes there is room for a nonce but not for a full tag. Exactly 28 bytes
  // pass and stand for an empty token.
  if (bytes.size() < kNonceSize + kTagSize) {
    VORN_LOG(Level::Warn, kTarget, "Failed to decrypt user token: {}", "Unspecified");
    return std::unexpected(
        TokenStoreError::internal_with_context(StringError{"Unspecified"}, "Failed to decrypt user token"));
  }
  // Cannot wrap around, thanks to the two size checks above. For 68 bytes it gives 68 - 12 - 16 =
  // 40.
  size_t cipher_size = bytes.size() - kNonceSize - kTagSize;
  std::string plain(cipher_size, '\0');
  CipherContext c;
  int out_len = 0;
  // The expected tag must be set before the final call, which is where it is compared. A wrong key
  // or a changed byte makes that call fail, and the text decrypted so far is then discarded, not
  // returned.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes.data()) == 1 &&
            (cipher_size == 0 || EVP_DecryptUpdate(c.ctx, reinterpret_cast<uint8_t*>(plain.data()), &out_len,
                                                   bytes.data() + kNonceSize, static_cast<int>(cipher_size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                bytes.data() + kNonceSize + cipher_size) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<uint8_t*>(plain.data()) + out_len, &out_len) == 1;
  if (!ok) {
    VORN_LOG(Level::Warn, kTarget, "Failed to decrypt user token: {}", "Unspecified");
    return std::unexpected(
        TokenStoreError::internal_with_context(StringError{"Unspecified"}, "Failed to decrypt user token"));
  }
  if (!vorn_base::text::is_valid_utf8(plain)) {
    VORN_LOG(Level::Warn, kTarget, "Failed to decrypt user token: {}", "invalid utf-8 sequence");
    return std::unexpected(
        TokenStoreError::internal_with_context(StringError{"invalid utf-8 sequence"}, "Failed to decrypt user token"));
  }
  return plain;
}

// Guards against a truncated or overlong stored value: a 31-byte secret gives none, neither padded
// nor cut to fit.
std::optional<EncryptionKey> encryption_key_from_stored(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != EncryptionKey{}.size()) return std::nullopt;
  EncryptionKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

StoreResult<bool> use_secure_store() {
  // Read on every call, and only the exact value "fallback" counts. It is tested before the
  // keychain, so with this setting no probe is started.
  auto value = vorn_base::env::process_var("VORN_AUTH_STORE");
  if (value && *value == "fallback") co_return false;
  // Asking for the keychain settles whether this process has one.
  auto backend = co_await keychain_backend();
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  co_return *backend != nullptr;
}

// `create` concerns the folder only; the key file itself is not created here.
std::expected<fs::path, TokenStoreError> store_fallback_path(std::string_view name, bool create) {
  auto folder = base_path(create);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / fmt::format("sec-{}", name);
}

StoreResult<EncryptionKey> get_token_encryption_key() {
  KeyCache& cache = encryption_cache();
  // Held across the whole creation, so concurrent callers in this process wait and then find the
  // key in the cache instead of making or reading it again.
  auto guard = co_await cache.mutex.lock();
  // Taken once, before the wait, so the key is filed under the folder that was current when the
  // lookup began.
  fs::path slot = cache_key();
  if (auto it = cache.keys.find(slot); it != cache.keys.end()) co_return it->second;
  auto key = co_await load_or_init_encryption_key();
  // A failure is not cached; the next call tries from the start.
  if (!key) co_return std::unexpected(std::move(key.error()));
  cache.keys[slot] = *key;
  co_return *key;
}

namespace test_hooks {

// A null backend removes the override. The earlier choice is forgotten too, so the next lookup
// probes again.
void set_keychain_backend(std::shared_ptr<keychain::Backend> backend) {
  KeychainChoice& choice = keychain_choice();
  std::lock_guard lock(choice.mu);
  choice.override_backend = std::move(backend);
  choice.chosen.reset();
  choice.fallback = false;
}

// Has no visible effect while a backend override is set, since that one is consulted first. An
// empty probe restores the real one.
void set_secret_service_probe(SecretServiceProbe probe) {
  KeychainChoice& choice = keychain_choice();
  std::lock_guard lock(choice.mu);
  choice.probe = std::move(probe);
  choice.chosen.reset();
  choice.fallback = false;
}

// Clears the keys without taking the cache's mutex, so no store operation may be running. The
// keychain choice is kept.
void reset_caches() {
  encryption_cache().keys.clear();
  internal::reset_map_cache();
}

}  // namespace test_hooks

}  // namespace vorn_credential::token_store
