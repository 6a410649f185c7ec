// Pictures the service answers with, read as the declared PNG or JPEG: the
// header probe always, and the whole normalisation for small pictures.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_image_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace image = app_lib::core::server::media_image_route;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool jpeg : {false, true}) {
    auto dims = image::probe_dimensions(bytes, jpeg);
    if (dims && dims->width <= 256 && dims->height <= 256) (void)image::normalize_to_png(bytes, jpeg);
  }
  return 0;
}
