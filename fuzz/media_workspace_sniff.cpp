// The content checks that decide which workspace files may go to the service
// as pictures or sound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_route_files.h"
#include "src/core/server/media_video_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::server::media_route::is_workspace_image(bytes);
  (void)app_lib::core::server::media_video_route::is_workspace_audio(bytes);
  return 0;
}
