// Strict JSON reader: the pages' and agents' request bodies go through it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = app_lib::core::strict_json::parse(text);
  auto with_unique = app_lib::core::strict_json::parse(text, {"tool_input", "payload.name", "payload.content.*.type"});
  if (plain.has_value() != with_unique.has_value() && with_unique.has_value()) __builtin_trap();
  if (plain) (void)app_lib::core::strict_json::describe(*plain);
  return 0;
}
