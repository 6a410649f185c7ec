// The user-dirs.dirs file of the desktop's configuration folder: written by
// xdg-user-dirs-update, by hand, or by another tool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/facts/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR"}) {
    auto found = platform::facts::parse_user_dirs(text, name, "/home/user");
    // An answer is always an absolute folder.
    if (found && (found->empty() || found->native().front() != '/')) std::abort();
  }
  return 0;
}
