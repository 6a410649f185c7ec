// The service's video job record (submit answer and status poll), and the job
// identifiers that callers send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_video_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace video = app_lib::core::server::media_video_route;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)video::parse_api_job(bytes);
  (void)video::parse_uuid(bytes);
  return 0;
}
