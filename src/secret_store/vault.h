#pragma once
// The encrypted vault: named clients, each a byte-key/byte-value map, held in
// memory and written as one authenticated-encrypted file. The master key lives
// only in guarded memory (locked, no access outside use).
//
// File: "QVLT" 0x01, a 24-byte nonce, then XChaCha20-Poly1305 over the
// serialised clients (the 5-byte header is the associated data). A write goes
// to "<file>.tmp", is synced and renamed over the file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace app_lib::secret_store::vault {

using Bytes = std::vector<std::uint8_t>;
using ClientStore = std::map<Bytes, Bytes>;
using Clients = std::map<std::string, ClientStore>;

struct VaultError {
  // too_large: a write refused because its file would pass what the reader takes.
  enum class Kind { file_missing, undecryptable, malformed, io, missing_client, guarded_memory, too_large };
  Kind kind;
  std::string message;
};

// The 32-byte master key in sodium-guarded memory.
class KeyProvider {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  [[nodiscard]] static std::expected<std::shared_ptr<KeyProvider>, VaultError> create(
      std::span<const std::uint8_t> key);
  ~KeyProvider();
  KeyProvider(const KeyProvider&) = delete;
  KeyProvider& operator=(const KeyProvider&) = delete;

  // Runs f with read access to the key; access is withdrawn afterwards.
  template <class F>
  auto with_key(F&& f) const {
    struct Guard {
      const KeyProvider* k;
      ~Guard() { k->lock(); }
    } guard{this};
    unlock();
    return f(std::span<const std::uint8_t>(key_, kKeyBytes));
  }

 private:
  KeyProvider() = default;
  void unlock() const;
  void lock() const;
  std::uint8_t* key_ = nullptr;
};

class Vault {
 public:
  // Reads the file and keeps the named client. file_missing when the file does not exist.
  [[nodiscard]] std::expected<void, VaultError> load_client(const std::filesystem::path& file,
                                                            const std::string& client, const KeyProvider& key);
  [[nodiscard]] std::expected<void, VaultError> create_client(const std::string& client);
  [[nodiscard]] std::expected<const ClientStore*, VaultError> client(const std::string& name) const;
  const Clients& clients() const { return clients_; }

  // Writes `next` as the whole vault and adopts it only when the write succeeded.
  [[nodiscard]] std::expected<void, VaultError> commit(const std::filesystem::path& file, const KeyProvider& key,
                                                       Clients next);

 private:
  Clients clients_;
};

// Serialised form (exposed for tests of damaged files).
Bytes serialize(const Clients& clients);
[[nodiscard]] std::expected<Clients, VaultError> deserialize(std::span<const std::uint8_t> bytes);

}  // namespace app_lib::secret_store::vault
