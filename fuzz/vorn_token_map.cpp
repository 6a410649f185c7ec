// The token store's map file: read from disk, possibly written by another
// program or left half-written. What parses must write back to the same map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn-credential/src/token_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = vorn_credential::token_store::parse_token_map(text);
  if (!map) return 0;
  auto written = vorn_credential::token_store::write_token_map(map->remotes);
  if (!written) return 0;
  auto back = vorn_credential::token_store::parse_token_map(*written);
  if (!back || *back != *map) __builtin_trap();
  return 0;
}
