// The update manifest as the release storage (or anyone in between) serves it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/updater/custom_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cu = app_lib::core::updater::custom_updater;
  auto info = cu::UpdateInfo::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (info) {
    // What was read is written back and reads the same.
    auto again = cu::UpdateInfo::from_json_text(info->to_json().dump());
    if (!again || again->to_json() != info->to_json()) std::abort();
    (void)cu::top_level_fallback(*info);
  }
  return 0;
}
