// What the device snapshot reads from files: installed plugin manifests
// ("plugin.json") and the machine identifier file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/logging/device_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace device = app_lib::core::logging::device_events;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& plugin : device::plugins_from_manifests({text, text})) {
    if (plugin.id.empty() || (plugin.version && plugin.version->empty())) __builtin_trap();
  }
  auto uid = device::machine_uid_from(text);
  if (uid && uid->size() != 36) __builtin_trap();
  return 0;
}
