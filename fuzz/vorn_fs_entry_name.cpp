// Directory entry names as a file system hands them over: any bytes but NUL
// and "/". A name is taken as text only when it is UTF-8; a refused name is
// reported in a repaired form that must itself be text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn-revision/src/fs/os.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace os = vorn_revision::fs::os;
  namespace leaf = vorn_base::error;
  const std::string name(reinterpret_cast<const char*>(data), size);
  auto taken = os::entry_name(name);
  if (taken) {
    if (*taken != name) std::abort();
    return 0;
  }
  const auto* refused = taken.error().get_if<leaf::InvalidArguments>();
  if (refused == nullptr) std::abort();
  if (!os::entry_name(refused->reason)) std::abort();
  return 0;
}
