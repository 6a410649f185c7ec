// The retained-process pidfile, left by an earlier run that may have been
// killed halfway or written by another version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/rarur_process/pidfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pf = app_lib::core::rarur_process::pidfile;
  auto entries = pf::parse_pidfile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entries) {
    // What was read is written back and reads the same.
    auto again = pf::parse_pidfile(pf::serialize_pidfile(*entries));
    if (!again || *again != *entries) std::abort();
  }
  return 0;
}
