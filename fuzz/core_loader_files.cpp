// What the library search reads: lines of the loader's configuration and the
// first bytes of any file found in a library folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/system/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lt = app_lib::core::system::commands::loader_text;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto shared = lt::elf_kind(bytes.substr(0, 20), true)) {
    // A shared object is an ELF file like any other.
    auto any = lt::elf_kind(bytes.substr(0, 20), false);
    if (!any || *any != *shared) std::abort();
  }
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    auto line = lt::parse_loader_line(bytes.substr(0, nl));
    // A line names a folder or includes, never both; a folder is never blank.
    if (line.dir && (!line.include_patterns.empty() || line.dir->empty())) std::abort();
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return 0;
}
