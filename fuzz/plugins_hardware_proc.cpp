// The kernel texts the hardware plugin reads: os-release, meminfo, stat and
// cpuinfo (any bytes, as a damaged or foreign /proc could give).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/hardware/hardware.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hw = plugins::hardware;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hw::pretty_name_of_os_release(text);
  (void)hw::meminfo_kib(text, "MemTotal");
  if (auto t = hw::cpu_times_of_stat(text); t && t->busy > t->total) std::abort();
  (void)hw::cpu_name_of_cpuinfo(text);
  (void)hw::physical_cores_of_cpuinfo(text);
  return 0;
}
