#pragma once
// Large source pictures made small before an image request uploads them: a
// PNG or JPEG of more than 1.5 MiB is decoded (a large JPEG at a reduced DCT
// scale), fitted within 2,048 pixels per side, turned upright and re-encoded
// as JPEG of quality 90, or as PNG when it has transparent pixels. The new
// bytes are used only when they are smaller.
//
//   std::string upload = media_image_route::shrink_source_image(bytes, /*index=*/1);
//
// Blocking; keeps no state. A picture that cannot be shrunk is returned as it
// was (logged and reported as a warning).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::server::media_image_route {

inline constexpr std::size_t kShrinkAbove = 1'572'864;
inline constexpr std::uint32_t kShrunkSide = 2'048;
inline constexpr std::uint32_t kJpegScaleTarget = 1'843;
inline constexpr std::uint32_t kShrinkDecodeSide = 12'000;
inline constexpr std::size_t kShrinkPngBudget = 536'870'912;
inline constexpr int kShrunkJpegQuality = 90;

// 8-bit pixels with 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;
};

// The JPEG DCT scale in eighths (1, 2, 4 or 8) for a picture of this size.
unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height);

// Fits within side × side keeping the aspect ratio, with a triangle filter.
Picture fit_within(const Picture& picture, std::uint32_t side);

// An 8-bit RGBA PNG of a 4-channel picture.
std::optional<std::string> encode_png_rgba(const Picture& picture);

// A JPEG of quality 90 of a grey or RGB picture.
std::optional<std::string> encode_jpeg(const Picture& picture);

// The bytes to upload for source picture `index` (counted from 1): the bytes
// as read when they are small, not PNG or JPEG, or do not shrink.
std::string shrink_source_image(std::string bytes, std::size_t index);

}  // namespace app_lib::core::server::media_image_route
