// Rarur's config.toml as the user left it: adding our entry either fails or
// gives a text that a second setup leaves as it is, and whose removal reads
// back and has nothing more to remove.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/rarur_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rarur_config = app_lib::core::server::rarur_config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rarur_config::without_entry(text);
  auto with = rarur_config::with_entry(text, "http://127.0.0.1:1337/mcp", "Bearer T");
  if (!with) return 0;
  auto again = rarur_config::with_entry(*with, "http://127.0.0.1:1337/mcp", "Bearer T");
  if (!again || *again != *with) std::abort();
  auto removed = rarur_config::without_entry(*with);
  if (!removed) std::abort();
  auto removed_again = rarur_config::without_entry(*removed);
  if (!removed_again || *removed_again != *removed) std::abort();
  return 0;
}
