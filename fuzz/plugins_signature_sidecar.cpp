// The signature sidecar "plugin.sig.json" of a plugin folder: publisher text,
// read before anything in the folder is trusted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace signature = app_lib::core::plugins::signature;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sidecar = signature::parse_sidecar(text);
  if (sidecar) {
    (void)signature::parse_signature_hex(sidecar->signature);
    (void)signature::signed_message(sidecar->files);
  }
  (void)signature::parse_signature_hex(text);
  return 0;
}
