// Rows of the kernel's TCP socket tables as the same-user peer check reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/peer_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    (void)app_lib::core::blender::peer_check::parse_tcp_row(bytes.substr(0, nl));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return 0;
}
