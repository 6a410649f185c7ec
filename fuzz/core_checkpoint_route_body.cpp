// Bodies of the agents' snapshot route, from any local caller the gate admits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/checkpoints_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)app_lib::core::server::checkpoints_route::parse_snapshot_request(bytes);
  return 0;
}
