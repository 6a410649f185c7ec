// A Roblox Studio settings file, written by another application: read,
// switched on and written back pretty-printed; the rewrite must read back
// with the switch on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/plugins/studio_switch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace studio = app_lib::core::plugins::studio_switch;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)studio::is_settings_file_name(text);
  auto rewritten = studio::switched_settings_text(text);
  if (rewritten && studio::switched_settings_text(*rewritten)) std::abort();
  return 0;
}
