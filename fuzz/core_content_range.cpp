// The "Content-Range" header of a resumed update download.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/updater/resumable_download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rd = app_lib::core::updater::resumable_download;
  auto range = rd::parse_content_range(std::string_view(reinterpret_cast<const char*>(data), size));
  // No range is an acceptable answer. Both ends are inclusive, so an accepted 5-5 is one byte and
  // passes, while an accepted 5-4 aborts.
  if (range && range->last < range->first) std::abort();
  return 0;
}
