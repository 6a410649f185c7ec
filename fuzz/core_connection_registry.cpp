// The connection registry file: read at start-up, written by us, but a file
// any program of the user can change.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/connections.h"

namespace connections = app_lib::core::server::connections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = connections::parse_persisted(text, connections::LocalDate{2026, 12, 17});
  if (!state) return 0;
  // What we write back must read as the same records.
  auto again = connections::parse_persisted(connections::persisted_text(*state), connections::LocalDate{2026, 12, 17});
  if (!again || again->apps.size() != state->apps.size()) __builtin_trap();
  return 0;
}
