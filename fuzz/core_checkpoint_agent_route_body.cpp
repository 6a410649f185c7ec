// Bodies of the agents' restore, variation and bisect routes, from any local
// caller the gate admits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/checkpoints_agent_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace routes = app_lib::core::server::checkpoints_agent_routes;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)routes::parse_string_record(bytes, {"checkpointId"}, "RestoreHttpRequest");
  (void)routes::parse_string_record(bytes, {"setLabel", "variationName"}, "VariationHttpRequest");
  (void)routes::parse_string_record(bytes, {"checkpointId", "question"}, "BisectHttpRequest");
  return 0;
}
