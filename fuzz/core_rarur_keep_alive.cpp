// The remembered keep-alive flag, which a crash, a full disk or another
// version may have left in any state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/rarur_process/remembered_flag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rf = app_lib::core::rarur_process::remembered_flag;
  auto record = rf::parse_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record) {
    auto again = rf::parse_record(rf::serialize_record(*record));
    if (!again || *again != *record) std::abort();
  }
  return 0;
}
