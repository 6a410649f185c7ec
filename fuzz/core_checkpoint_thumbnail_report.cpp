// Thumbnail reports of the Blender extension (and the failure texts it sends
// instead): read, checked as a current-view acknowledgement, and labelled.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/checkpoints/thumbnail.h"

namespace th = app_lib::core::checkpoints::thumbnail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)th::thumbnail_failure_context(bytes);
  (void)th::thumbnail_reason_label(bytes);
  auto report = platform::json::parse_or_discarded(bytes);
  if (report.is_discarded()) return 0;
  auto capture = th::parse_thumbnail_capture(report);
  for (const auto& a : capture.attempts) {
    (void)th::thumbnail_strategy_label(a.name);
    (void)th::thumbnail_reason_label(a.reason);
  }
  (void)th::validate_current_view_capture(std::move(capture));
  return 0;
}
