// A sealed token from the store file: opened under a fixed key; anything but
// the key's own sealing must be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-credential/src/token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn_credential::token_store::EncryptionKey key{};
  auto opened = vorn_credential::token_store::open_token(key, text);
  if (opened) {
    auto sealed = vorn_credential::token_store::seal_token(key, *opened);
    if (!sealed || vorn_credential::token_store::open_token(key, *sealed).value_or("~") != *opened) __builtin_trap();
  }
  return 0;
}
