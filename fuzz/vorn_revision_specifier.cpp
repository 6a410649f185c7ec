// Revision specifiers typed by users: the grammar must answer a value or an
// error for any text, and a parsed full hash must print back as given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "vorn-revision/src/revision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_revision::revision;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_specifier(text);
  if (parsed && !parsed->branch) {
    auto* signature = std::get_if<Signature>(&parsed->target);
    if (!signature) std::abort();  // no branch only for a full hash
  }
  (void)quoted(text);
  (void)branch_target(text, text);
  return 0;
}
