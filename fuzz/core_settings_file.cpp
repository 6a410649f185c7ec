// The application's "settings.json", possibly edited by hand or left half
// written by an older version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/app/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace app = app_lib::core::app::commands;
  auto config = app::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config) {
    // What was read is written back and reads the same.
    auto again = app::parse(app::serialize(*config));
    if (!again || *again != *config) std::abort();
  }
  return 0;
}
