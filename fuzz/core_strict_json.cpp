// Strict JSON reader: the pages' and agents' request bodies go through it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json_reader.h"

#include "src/core/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = app_lib::core::strict_json::parse(text);
  auto with_unique = app_lib::core::strict_json::parse(text, {"tool_input", "payload.name", "payload.content.*.type"});
  if (plain.has_value() != with_unique.has_value() && with_unique.has_value()) __builtin_trap();
  if (plain) (void)app_lib::core::strict_json::describe(*plain);
  // A bound on the count of values refuses what holds more, and only that:
  // the answer is the unbounded one or the count error.
  constexpr std::size_t kValues = 64;
  auto bounded = app_lib::core::strict_json::parse(text, {"tool_input"}, {.max_values = kValues});
  const std::string too_many = platform::json::too_many_values_message(kValues);
  if (bounded.has_value() && !plain.has_value()) __builtin_trap();
  if (!bounded.has_value() && bounded.error() != too_many && plain.has_value()) __builtin_trap();
  if (bounded.has_value() && *bounded != *plain) __builtin_trap();
  return 0;
}
