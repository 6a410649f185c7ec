// OTLP/JSON trace exports that the coding agent posts to the trace intake
// route: the walk that finds failed apply_patch calls.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/server/rarur_otel_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  nlohmann::json body = platform::json::parse_or_discarded(bytes);
  if (!body.is_discarded()) (void)app_lib::core::server::rarur_otel_route::failed_apply_patches(body);
  return 0;
}
