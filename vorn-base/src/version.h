// The library version: "0.12.1-nightly+" followed by the build stamp, or by
// "local" when the binary was not stamped. A release tool stamps a binary by
// finding the marker of `STAMP_SLOT` in the image and writing the stamp text
// into the 96 bytes after it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn_base::version {

inline constexpr std::string_view kVersionPrefix = "0.12.1-nightly+";
inline constexpr std::string_view kStampMarker = "vorn-build-version-slot/v1:8e41f";
inline constexpr size_t kStampAreaSize = 96;

// 32 bytes of marker, then the stamp area (all zero unless stamped).
extern const uint8_t STAMP_SLOT[128];

// "local" for an empty stamp; otherwise the text up to the first zero byte,
// decoded as UTF-8 with invalid sequences replaced.
std::string stamp_text(std::span<const uint8_t> stamp_area);
// kVersionPrefix + stamp_text(area).
std::string version_from_stamp(std::span<const uint8_t> stamp_area);

// Computed once, on first use, from this binary's stamp slot.
struct LibraryVersion {
  const std::string& get() const;
  operator std::string_view() const { return get(); }
};
inline constexpr LibraryVersion VORN_LIBRARY_VERSION{};

}  // namespace vorn_base::version
