// A plugin manifest's "secret" and "connection" declarations: publisher text
// read by every plugin call and the capability report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json_reader.h"
#include "src/core/plugins/declarations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plugins = app_lib::core::plugins;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = platform::json::parse_or_discarded(text);
  if (manifest.is_discarded()) return 0;
  (void)plugins::declared_plugin_secret_name(manifest);
  (void)plugins::connection::declared_plugin_connection(manifest);
  return 0;
}
