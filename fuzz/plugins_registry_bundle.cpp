// A plugin bundle from the release storage: the zip's entries, unpacked flat
// under the size and name limits. The digest is made to match, so every input
// reaches the unpacker; whatever it unpacks is removed again.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/core/plugins/registry_install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace registry = app_lib::core::plugins::registry;
  if (sodium_init() < 0) return 0;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data, size);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)registry::prepare_registry_bundle_sync(bytes, hex);
  return 0;
}
