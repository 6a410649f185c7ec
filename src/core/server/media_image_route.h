#pragma once
// The one stored form of a generated picture: an 8-bit RGB PNG of at most
// 4,096 × 4,096 pixels and 12 MiB, written atomically into an output folder
// and named by its SHA-256; and the EXIF orientation of JPEG pictures.
//
//   auto png = media_image_route::normalize_to_png(bytes, /*declared_jpeg=*/true);
//   if (!png) return refuse("image_save_failed");
//   auto name = media_image_route::write_png_atomically(*dir, *png);   // "generated-<uuid>.png"
//   auto digest = media_image_route::sha256_hex(*png);
//
// Dimensions are read before any pixel is decoded; decoding runs under a
// memory budget. Everything here is synchronous and keeps no state: callers
// run it on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/server/media_route_files.h"

namespace app_lib::core::server::media_image_route {

inline constexpr std::uint32_t kMaxSide = 4'096;
inline constexpr std::size_t kDecodeBudget = 67'108'864;    // 64 MiB
inline constexpr std::size_t kProbeBudget = 536'870'912;    // 512 MiB
inline constexpr std::size_t kPngOutputLimit = 12'582'912;  // 12 MiB

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// 8-bit RGB, rows top to bottom, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// An in-memory sink with a fixed limit: a piece that does not fit is refused
// whole and nothing of it is kept.
class BoundedVec {
 public:
  explicit BoundedVec(std::size_t limit) : limit_(limit) {}
  bool write(std::string_view piece);
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  std::string bytes_;
};

// The picture's size from its header alone, as the declared format.
std::optional<Dimensions> probe_dimensions(std::string_view bytes, bool declared_jpeg);
// The whole picture as 8-bit RGB (alpha dropped, grey widened, 16 bits cut),
// within the side and memory limits.
std::optional<RgbImage> decode_rgb(std::string_view bytes, bool declared_jpeg);
// An 8-bit RGB PNG, no optional chunks, within `limit` bytes.
std::optional<std::string> encode_png(const RgbImage& image, std::size_t limit = kPngOutputLimit);

std::optional<std::string> normalize_to_png(std::string_view bytes, bool declared_jpeg);
std::optional<std::string> write_png_atomically(const media_route::ValidatedOutputDir& folder, std::string_view png);
std::string sha256_hex(std::string_view bytes);

// 1 to 8; 1 when none is found or the data is malformed.
std::uint16_t jpeg_exif_orientation(std::string_view jpeg);
std::uint16_t tiff_orientation(std::string_view tiff);
RgbImage apply_orientation(RgbImage image, std::uint16_t orientation);

}  // namespace app_lib::core::server::media_image_route
