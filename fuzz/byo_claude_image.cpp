// Image attachments the user hands the bring-your-own Claude turn: the
// signature, the JPEG's EXIF orientation and the PNG and JPEG decoders read
// bytes from any file the user picked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/byo_claude/images.h"

namespace images = app_lib::core::byo_claude::images;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int orientation = images::jpeg_exif_orientation(bytes);
  if (orientation < 1 || orientation > 8) __builtin_trap();
  auto format = images::sniff(bytes);
  if (!format || (*format != images::Format::png && *format != images::Format::jpeg)) return 0;
  auto image = images::decode(bytes, *format);
  if (!image) return 0;
  const std::size_t expected = std::size_t{image->width} * image->height * static_cast<std::size_t>(image->channels);
  if (image->pixels.size() != expected) __builtin_trap();
  auto upright = images::apply_orientation(std::move(*image), orientation);
  if (upright.pixels.size() != expected) __builtin_trap();
  return 0;
}
