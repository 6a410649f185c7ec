// The record kept beside a partial update download, read back on the next run
// after a crash or a full disk may have cut it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/updater/resumable_download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rd = app_lib::core::updater::resumable_download;
  auto meta = rd::PartialMeta::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (meta) {
    auto again = rd::PartialMeta::from_json_text(meta->to_json_text());
    if (!again || again->url != meta->url || again->total != meta->total || again->etag != meta->etag ||
        again->last_modified != meta->last_modified) {
      std::abort();
    }
  }
  return 0;
}
