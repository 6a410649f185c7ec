// The image generation request body: nine known members, strict, or the
// array of their values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_image_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::server::media_image_route::parse_request(bytes);
  return 0;
}
