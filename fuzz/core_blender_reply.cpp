// Replies of the Blender extension on its socket, read as they arrive: every
// prefix of the bytes is a state the reader passes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/blender/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::blender::connection::decode_reply(bytes);
  // A few cut points as well, as the socket delivers the reply in pieces.
  for (std::size_t cut : {size / 2, size / 3, size > 0 ? size - 1 : 0}) {
    (void)app_lib::core::blender::connection::decode_reply(bytes.substr(0, cut));
  }
  return 0;
}
