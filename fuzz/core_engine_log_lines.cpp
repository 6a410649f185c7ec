// Engine import-log lines: normalisation, categories, the name-boundary rule,
// and the export records' allow-list, as the export telemetry reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/blender/export_telemetry.h"

namespace et = app_lib::core::blender::export_telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = et::normalized(bytes);
  (void)et::classify(line);
  for (std::size_t i = 0; i <= line.size() && i < 64; ++i) (void)et::continues(std::string_view(line).substr(i));
  auto record = platform::json::parse_or_discarded(bytes);
  if (!record.is_discarded()) (void)et::report_event(record);
  return 0;
}
