// YAML documents the web interface hands to the YAML commands. A document
// that reads as a value writes back as YAML that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/filesystem/yaml_json.h"

namespace yj = app_lib::core::filesystem::yaml_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = yj::parse_document(text);
  if (!value) return 0;
  auto written = yj::to_yaml(*value);
  if (!written) return 0;
  auto again = yj::parse_document(*written);
  // Compared as text, so a NaN equals itself.
  if (!again || again->dump() != value->dump()) std::abort();
  return 0;
}
