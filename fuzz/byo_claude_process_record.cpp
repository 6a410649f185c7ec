// The record of live CLI process groups is read back at the next start from
// a file a crashed run may have left in any state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/byo_claude/process.h"

namespace process = app_lib::core::byo_claude::process;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = process::parse_record(text);
  // What was read writes back to the same entries.
  if (process::parse_record(process::serialize_record(entries)) != entries) __builtin_trap();
  return 0;
}
