/*
 * Holds named maps of secrets in memory and keeps them in one encrypted file: a 5-byte header, a
 * 24-byte nonce, then the ciphertext with its 16-byte tag. Loading reads, decrypts and parses the
 * file and replaces the maps only when all of that worked. A commit serialises a complete new set
 * of maps, encrypts it, writes the file and then adopts the set. The key stays in guarded memory
 * that is opened for reading only while it is used. Vault takes no lock here, so its callers have
 * to serialise their calls.
 */
#include "src/secret_store/vault.h"

#include "platform/facts/private_file.h"
#include "platform/facts/small_file.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace app_lib::secret_store::vault {

namespace {

// Also passed to the cipher as additional data, so encryption and decryption must use the same
// five bytes.
constexpr std::uint8_t kHeader[5] = {'Q', 'V', 'L', 'T', 1};
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

bool sodium_ready() {
  // The static runs sodium_init once, even when threads arrive together, and keeps its result.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Plaintext of secrets is wiped when it goes away.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    // Unlike a plain memset just before memory is freed, sodium_memzero is not optimised away.
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

void put_u32(Bytes& out, std::size_t v) {
  // Lowest byte first on each platform: 300 becomes 2c 01 00 00. A size beyond 32 bits would be
  // cut, but commit refuses content that large before writing.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> b) {
  // The length in front lets names, keys and values hold zero bytes or be empty.
  put_u32(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// Keeps pos at or below in.size(), so the subtraction in the length checks cannot wrap.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool u32(std::uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[pos + i]) << (8 * i);
    pos += 4;
    return true;
  }
  bool bytes(Bytes& out) {
    std::uint32_t n = 0;
    // Compares with what is left instead of adding n to pos. With 10 bytes, pos 4 after the length
    // and n = 7, only 6 are left and the read fails before anything is allocated. After a failure
    // pos may already be past the length, so the reader must not be used further.
    if (!u32(n) || in.size() - pos < n) return false;
    out.assign(in.begin() + pos, in.begin() + pos + n);
    pos += n;
    return true;
  }
};

VaultError io_error(std::string_view what, const std::filesystem::path& p, int err) {
  return VaultError{VaultError::Kind::io, fmt::format("{} {}: {}", what, p.string(), std::strerror(err))};
}

// The vault holds a few tokens and plugin secrets; a file past this is none
// the program wrote, and a FIFO or device at its name is refused unread.
constexpr std::size_t kMaxSnapshotBytes = 16u << 20;

std::expected<Bytes, VaultError> read_file(const std::filesystem::path& file) {
  auto opened = platform::facts::open_regular_file(file);
  if (!opened) {
    // Kept apart from other failures because the store takes a missing file for a first start and
    // other errors for a damaged snapshot.
    if (opened.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(
          VaultError{VaultError::Kind::file_missing, fmt::format("no snapshot at {}", file.string())});
    }
    return std::unexpected(io_error("cannot open", file, opened.error().value()));
  }
  auto text = platform::facts::read_opened_file(*opened, kMaxSnapshotBytes);
  if (!text) {
    if (text.error() == std::errc::file_too_large) {
      return std::unexpected(VaultError{
          VaultError::Kind::io, fmt::format("snapshot {} is larger than {} bytes", file.string(), kMaxSnapshotBytes)});
    }
    return std::unexpected(io_error("cannot read", file, text.error().value()));
  }
  Bytes out(text->begin(), text->end());
  sodium_memzero(text->data(), text->size());
  return out;
}

std::expected<void, VaultError> write_file_atomically(const std::filesystem::path& file, const Bytes& data) {
  auto replaced = platform::facts::replace_private_file(file, data);
  if (!replaced) return std::unexpected(io_error(replaced.error().what, replaced.error().path, replaced.error().err));
  return {};
}

}  // namespace

// --- KeyProvider -----------------------------------------------------------------

std::expected<std::shared_ptr<KeyProvider>, VaultError> KeyProvider::create(std::span<const std::uint8_t> key) {
  // The copy below reads exactly kKeyBytes, so a shorter key would be read past its end.
  if (key.size() != kKeyBytes) {
    return std::unexpected(VaultError{VaultError::Kind::guarded_memory,
                                      fmt::format("key must be {} bytes, got {}", kKeyBytes, key.size())});
  }
  if (!sodium_ready())
    return std::unexpected(VaultError{VaultError::Kind::guarded_memory, "libsodium failed to initialise"});
  auto* mem = static_cast<std::uint8_t*>(sodium_malloc(kKeyBytes));
  if (!mem) return std::unexpected(VaultError{VaultError::Kind::guarded_memory, "cannot allocate guarded memory"});
  std::memcpy(mem, key.data(), kKeyBytes);
  std::shared_ptr<KeyProvider> out(new KeyProvider());
  out->key_ = mem;
  // From here on, reading the key without unlock() ends the process with a memory fault.
  out->lock();
  return out;
}

KeyProvider::~KeyProvider() {
  // sodium_free lifts the page protection itself, so no unlock is needed first.
  if (key_) sodium_free(key_);  // wipes before freeing
}

// These change only the protection of the pages, hence const. They do not count nested use: one
// lock() ends access for all users of the key, so uses must not overlap.
void KeyProvider::unlock() const { sodium_mprotect_readonly(key_); }
void KeyProvider::lock() const { sodium_mprotect_noaccess(key_); }

// --- Serialised form ---------------------------------------------------------------

Bytes serialize(const Clients& clients) {
  // The layout is the number of clients, then for each its name, its number of entries and its key
  // and value pairs. One client "ab" without entries takes 4 + 4 + 2 + 4 = 14 bytes. deserialize
  // must follow the same order.
  Bytes out;
  put_u32(out, clients.size());
  for (const auto& [name, store] : clients) {
    put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    put_u32(out, store.size());
    for (const auto& [k, v] : store) {
      put_bytes(out, k);
      put_bytes(out, v);
    }
  }
  return out;
}

std::expected<Clients, VaultError> deserialize(std::span<const std::uint8_t> bytes) {
  Reader r{bytes};
  Clients out;
  auto bad = [] { return std::unexpected(VaultError{VaultError::Kind::malformed, "snapshot content is malformed"}); };
  std::uint32_t n = 0;
  if (!r.u32(n)) return bad();
  // The counts are not used to reserve memory, so a count that is too high just ends at the first
  // read that runs short.
  for (std::uint32_t i = 0; i < n; ++i) {
    Bytes name;
    std::uint32_t count = 0;
    if (!r.bytes(name) || !r.u32(count)) return bad();
    ClientStore& store = out[std::string(name.begin(), name.end())];
    for (std::uint32_t j = 0; j < count; ++j) {
      Bytes k, v;
      if (!r.bytes(k) || !r.bytes(v)) return bad();
      // A key that occurs twice keeps its last value.
      store[std::move(k)] = std::move(v);
    }
  }
  // Bytes left over mean the content does not match the layout, so it is refused as a whole.
  if (r.pos != bytes.size()) return bad();
  return out;
}

// --- Vault -------------------------------------------------------------------------

std::expected<void, VaultError> Vault::load_client(const std::filesystem::path& file, const std::string& client,
                                                   const KeyProvider& key) {
  auto data = read_file(file);
  if (!data) return std::unexpected(data.error());
  // The shortest accepted file has 5 + 24 + 16 = 45 bytes. This check must come before the
  // subtractions below, which would otherwise wrap.
  if (data->size() < sizeof kHeader + kNonce + kTag || std::memcmp(data->data(), kHeader, sizeof kHeader) != 0) {
    return std::unexpected(VaultError{VaultError::Kind::undecryptable, "snapshot header is not recognised"});
  }
  const std::uint8_t* nonce = data->data() + sizeof kHeader;
  const std::uint8_t* cipher = nonce + kNonce;
  std::size_t cipher_len = data->size() - sizeof kHeader - kNonce;
  WipedBytes plain;
  // A file of 100 bytes has 71 bytes of ciphertext with tag, which leave 55 bytes of plaintext.
  plain.bytes.resize(cipher_len - kTag);
  unsigned long long plain_len = 0;
  int rc = key.with_key([&](std::span<const std::uint8_t> k) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes.data(), &plain_len, nullptr, cipher, cipher_len,
                                                      kHeader, sizeof kHeader, nonce, k.data());
  });
  // A wrong key and an altered file both fail the tag check and cannot be told apart.
  if (rc != 0) {
    return std::unexpected(VaultError{VaultError::Kind::undecryptable, "snapshot cannot be decrypted with this key"});
  }
  auto clients = deserialize(std::span(plain.bytes.data(), plain_len));
  if (!clients) return std::unexpected(clients.error());
  auto it = clients->find(client);
  if (it == clients->end()) {
    return std::unexpected(VaultError{VaultError::Kind::missing_client, fmt::format("client {} not found", client)});
  }
  // Assigned last, so each failure above leaves the maps in memory unchanged.
  clients_ = std::move(*clients);
  return {};
}

std::expected<void, VaultError> Vault::create_client(const std::string& client) {
  // An existing client keeps its entries, and nothing is written to disk.
  clients_.try_emplace(client);
  return {};
}

std::expected<const ClientStore*, VaultError> Vault::client(const std::string& name) const {
  auto it = clients_.find(name);
  if (it == clients_.end()) {
    return std::unexpected(VaultError{VaultError::Kind::missing_client, fmt::format("client {} not found", name)});
  }
  // The pointer leads into clients_ and must not be used after a load or commit has replaced the
  // maps.
  return &it->second;
}

std::expected<void, VaultError> Vault::commit(const std::filesystem::path& file, const KeyProvider& key, Clients next) {
  if (!sodium_ready())
    return std::unexpected(VaultError{VaultError::Kind::guarded_memory, "libsodium failed to initialise"});
  WipedBytes plain{serialize(next)};
  // A file its own reader refuses would be moved aside at the next start,
  // and every secret in it lost with it: such a write is refused, and the
  // file and the vault held in memory stay as they were.
  const std::size_t file_bytes = sizeof kHeader + kNonce + plain.bytes.size() + kTag;
  if (file_bytes > kMaxSnapshotBytes) {
    return std::unexpected(VaultError{VaultError::Kind::too_large,
                                      fmt::format("the vault would hold {} bytes, more than its limit of {} bytes; "
                                                  "nothing was written",
                                                  file_bytes, kMaxSnapshotBytes)});
  }
  Bytes out(kHeader, kHeader + sizeof kHeader);
  out.resize(sizeof kHeader + kNonce + plain.bytes.size() + kTag);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* nonce = out.data() + sizeof kHeader;
  // A new nonce for each commit: using one twice with the same key would expose the contents. At
  // 24 bytes, random nonces are long enough not to repeat in practice.
  randombytes_buf(nonce, kNonce);
  unsigned long long cipher_len = 0;
  key.with_key([&](std::span<const std::uint8_t> k) {
    return crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &cipher_len, plain.bytes.data(),
                                                      plain.bytes.size(), kHeader, sizeof kHeader, nullptr, nonce,
                                                      k.data());
  });
  out.resize(sizeof kHeader + kNonce + cipher_len);
  if (auto ok = write_file_atomically(file, out); !ok) return ok;
  clients_ = std::move(next);
  return {};
}

}  // namespace app_lib::secret_store::vault
