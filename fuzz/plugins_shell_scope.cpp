// Scope entries and call arguments of the shell plugin: a JSON value whose
// first element is a scope entry and whose second is the call's "args".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugins/shell/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array() || value.size() != 2) return 0;
  auto entry = plugins::shell::convert_entry(value[0], "/res");
  auto args = plugins::shell::read_execute_args(value[1]);
  if (!entry || !args) return 0;
  auto prepared = plugins::shell::prepare({*entry}, {}, entry->name, *args);
  // A refusal never runs anything; an accepted call runs the entry's program.
  if (prepared && prepared->program != entry->program) std::abort();
  (void)plugins::shell::prepare({*entry}, {*entry}, entry->name, *args);
  return 0;
}
