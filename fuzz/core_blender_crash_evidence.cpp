// Blender's crash text, the ".ips" crash report and the memory-pressure kill
// report, as the exit report reads them after the watched Blender went away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/blender/crash_evidence.h"

namespace ce = app_lib::core::blender::crash_evidence;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ce::CrashFileFacts facts = ce::parse_crash_text(bytes);
  if (facts.frames.size() > ce::kMostFrames) std::abort();
  ce::CrashEvidence evidence;
  if (auto body = ce::ips_body(bytes)) {
    const ce::IpsCrash crash = ce::parse_ips_crash(*body);
    if (crash.frames.size() > ce::kMostFrames) std::abort();
    ce::add_ips_crash(evidence, crash);
    if (auto jetsam = ce::parse_jetsam(*body)) ce::add_jetsam(evidence, *jetsam);
  }
  (void)ce::native_frame(bytes);
  return 0;
}
