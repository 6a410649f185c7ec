// A coding agent's config.toml as the listener and the mint gate judge it:
// any bytes end in one of the destination classes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/auth/brellix_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace listener = app_lib::core::auth::brellix_listener;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cls = listener::classify_config_destination(text, 4242);
  if (static_cast<int>(cls) > 5) std::abort();
  return 0;
}
