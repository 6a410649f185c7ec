// The service's error object, read from whatever body a refused media request
// came back with, and the local answer it maps to under every operation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace media = app_lib::core::server::media_route;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto error = media::UpstreamError::parse(bytes);
  (void)error.bounded_message();
  for (auto op : {media::MediaOperation::image_generation, media::MediaOperation::video_submit,
                  media::MediaOperation::video_status_check}) {
    for (unsigned status : {400u, 401u, 404u, 413u, 429u, 500u}) (void)media::map_upstream_error(op, status, error);
  }
  return 0;
}
