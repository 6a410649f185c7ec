// The install-attempt record, read back after a restart from a file that a
// crash or a full disk may have cut, or another version may have written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/updater/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = app_lib::core::updater::diagnostics;
  auto store = d::parse_store(std::string_view(reinterpret_cast<const char*>(data), size));
  // Whatever was accepted is written back in the same form and reads back the same.
  const std::string text = d::store_text(store);
  if (d::store_text(d::parse_store(text)) != text) std::abort();
  return 0;
}
