#pragma once
// The user's message for a bring-your-own Claude turn as stream-JSON content
// blocks: the text, then every attached image checked, made small enough for
// the model and base64-encoded. PNG and JPEG are scaled to 1,568 pixels on the
// longer side and re-encoded when they are too large or not upright; GIF and
// WebP pass unchanged when small enough. Synchronous: run it on the blocking pool.
//
//   auto blocks = images::content_blocks(request["content"], paths, data_folder);
//   if (!blocks) return blocks.error();     // invalid_request / image_unavailable
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/byo_claude/engine.h"

namespace app_lib::core::byo_claude::images {

inline constexpr std::size_t kFileLimit = 20'971'520;
inline constexpr std::size_t kImageLimit = 3'750'000;
inline constexpr std::size_t kMessageLimit = 15'728'640;
inline constexpr std::uint32_t kLongestSide = 1568;
inline constexpr std::uint32_t kDecoderSide = 16'384;
inline constexpr std::size_t kDecoderMemory = 536'870'912;

enum class Format { png, jpeg, gif, webp };

// The format by the bytes' signature, not by any name.
std::optional<Format> sniff(std::string_view bytes);

// 8-bit pixels, rows top to bottom; 3 (RGB) or 4 (RGBA) channels.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  bool has_alpha_channel = false;  // the source's pixel format carried alpha
  std::vector<std::uint8_t> pixels;
};

std::optional<Image> decode(std::string_view bytes, Format format);

// The EXIF orientation (1 to 8) of the first Exif APP1 segment, 1 when there
// is none or it is malformed.
int jpeg_exif_orientation(std::string_view jpeg);
// The image turned upright for an EXIF orientation (1 and unknown values: unchanged).
Image apply_orientation(Image image, int orientation);

// Fits the image in side × side with a triangle filter, keeping its aspect ratio.
Image resize_to_fit(const Image& image, std::uint32_t side);

std::optional<std::string> encode_png(const Image& rgba);
std::optional<std::string> encode_jpeg(const Image& rgb, int quality);

struct Shrunk {
  std::string media_type;
  std::string bytes;
};
// Small enough for the model, or none.
std::optional<Shrunk> shrink(std::string_view bytes, Format format);

std::string base64(std::string_view bytes);

// The content blocks of a user message: invalid_request (content neither text
// nor a list) or image_unavailable (any image that cannot be used).
Outcome<nlohmann::json> content_blocks(const nlohmann::json& content, const std::vector<std::string>& image_paths,
                                       const std::filesystem::path& data_folder);

}  // namespace app_lib::core::byo_claude::images
