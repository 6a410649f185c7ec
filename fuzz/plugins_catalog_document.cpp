// The plugin catalog "catalog.json" from the release storage: parsed only
// after its signature verified, but every entry is then read field by field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace registry = app_lib::core::plugins::registry;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = registry::parse_catalog(text);
  if (entries) {
    for (const auto& e : *entries) (void)registry::to_json(e).dump();
  }
  (void)registry::parse_provenance(text);
  return 0;
}
