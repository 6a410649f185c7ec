#include "vorn-base/src/version.h"

#include "platform/lifetime/keep_until_exit.h"

#include <unicode/unistr.h>

#include <array>

namespace vorn_base::version {

// Kept in the image even though nothing reads it by name: the stamp tool
// looks for the marker.
[[gnu::used]] alignas(16) const uint8_t STAMP_SLOT[128] = {
    'v', 'o', 'r', 'n', '-', 'b', 'u', 'i', 'l', 'd', '-', 'v', 'e', 'r', 's', 'i',
    'o', 'n', '-', 's', 'l', 'o', 't', '/', 'v', '1', ':', '8', 'e', '4', '1', 'f',
};

std::string stamp_text(std::span<const uint8_t> area) {
  size_t len = 0;
  while (len < area.size() && area[len] != 0) ++len;
  if (len == 0) return "local";
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(reinterpret_cast<const char*>(area.data()), static_cast<int32_t>(len)))
      .toUTF8String(out);
  return out;
}

std::string version_from_stamp(std::span<const uint8_t> area) { return std::string(kVersionPrefix) + stamp_text(area); }

const std::string& LibraryVersion::get() const {
  static auto& version = *platform::lifetime::keep_until_exit<const std::string>([] {
    // Volatile loads: the compiler must not fold the stamp area to its
    // compile-time zeros, since the stamp is written after the build.
    std::array<uint8_t, kStampAreaSize> area{};
    const volatile uint8_t* slot = STAMP_SLOT + kStampMarker.size();
    for (size_t i = 0; i < kStampAreaSize; ++i) area[i] = slot[i];
    return version_from_stamp(area);
  }());
  return version;
}

}  // namespace vorn_base::version
