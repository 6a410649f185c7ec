// The image service's answers: the job object of the job routes and the
// saved-picture answer of the synchronous image request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/media_image_job_route.h"
#include "src/core/server/media_image_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace server = app_lib::core::server;
  (void)server::media_image_job_route::parse_api_job(bytes);
  (void)server::media_image_route::parse_service_image(bytes);
  return 0;
}
