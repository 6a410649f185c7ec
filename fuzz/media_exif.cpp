// EXIF orientation of JPEG pictures from the service or the workspace: the
// marker walk and the TIFF directory it leads to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_image_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace image = app_lib::core::server::media_image_route;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)image::jpeg_exif_orientation(bytes);
  (void)image::tiff_orientation(bytes);
  return 0;
}
