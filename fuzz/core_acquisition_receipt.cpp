// The pending receipt record ("state.json") and the receipt's encoded form:
// whatever the bytes, a record that parses serialises to a text that parses
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/acquisition/receipt_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = app_lib::core::acquisition::receipt_store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = store::parse_record(text)) {
    auto again = store::parse_record(store::serialize(*record));
    if (!again || !(*again == *record)) __builtin_trap();
  }
  if (auto receipt = store::OpaqueReceipt::from_encoded(text)) {
    if (receipt->encoded() != text) __builtin_trap();
  }
  (void)store::valid_artifact_version(text);
  return 0;
}
