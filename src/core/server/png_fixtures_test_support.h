/*
 * Builds PNG files in memory from a `Spec` and wraps them as data URLs. `make_png` feeds the bytes
 * from `samples` to libpng row by row, and `write_memory` collects the output in a string. `chunk`
 * frames extra data, which the two `with_chunk` functions splice in at offsets that rely on the
 * layout `make_png` produces. The pixels depend only on the `Spec`, so a fixture is the same on
 * each run.
 */
#pragma once
// PNG fixtures for the image transport tests, written by libpng, with helpers
// to add raw chunks where the encoder would not put them.
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace png_fixtures {

struct Spec {
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool noisy = false;  // random pixels (detailed, hard to compress) instead of a gradient
  // Has an effect only when `noisy` is set.
  std::uint32_t seed = 1;
};

inline void write_memory(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Needed although it does nothing: given a null flush function, libpng may fall back to its stdio
// one, which would treat the string as a `FILE`.
inline void no_flush(png_structp) {}

inline int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette index
  }
}

// The samples as written, one byte per sample for 8-bit images.
inline std::vector<unsigned char> samples(const Spec& s) {
  const int bytes_per_sample = s.bit_depth == 16 ? 2 : 1;
  // Starting with `size_t` widens the whole product. The default 4 by 4 RGB image at 8 bits needs
  // 4 * 4 * 3 * 1 = 48 bytes.
  std::vector<unsigned char> px(std::size_t{s.width} * s.height * channels_of(s.color_type) * bytes_per_sample);
  std::mt19937 rng(s.seed);
  for (std::size_t i = 0; i < px.size(); ++i) {
    // The gradient wraps at 256: byte 13 is 91 + 1 = 92, and byte 40 is 280 + 3 = 283, stored as
    // 27.
    px[i] = s.noisy ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>((i * 7 + i / 13) & 0xFF);
    // Keeps indexes within 0 to 15, the range of the 16-colour palette written by `make_png`.
    if (s.color_type == PNG_COLOR_TYPE_PALETTE) px[i] &= 0x0F;
  }
  return px;
}

inline std::string make_png(const Spec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point with a nonzero value. Both structs are
  // then freed and the caller gets an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, write_memory, no_flush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[16];
    // Entry 3, for example, is red 48, green 207, blue 7.
    for (int i = 0; i < 16; ++i) palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), 7};
    png_set_PLTE(png, info, palette, 16);
  }
  png_write_info(png, info);
  auto px = samples(s);
  // Bytes per row: 48 / 4 = 12 for the default image.
  const std::size_t stride = px.size() / s.height;
  for (std::uint32_t y = 0; y < s.height; ++y) png_write_row(png, px.data() + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Lays out length, type, data and checksum, which adds 12 bytes to the data. The numbers are
// big-endian, so a length of 5 is written as 00 00 00 05.
inline std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  // The checksum covers type and data but not the length.
  put32(static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// Right after IHDR (before any image data).
inline std::string with_chunk_early(std::string png, std::string_view raw_chunk) {
  // 33 is the 8-byte signature plus the 25 bytes of IHDR (4 length, 4 type, 13 data, 4 checksum).
  // An empty `png` makes `insert` throw.
  png.insert(33, raw_chunk);
  return png;
}
// Right before IEND (after the image data).
inline std::string with_chunk_late(std::string png, std::string_view raw_chunk) {
  // IEND carries no data and so takes exactly 12 bytes; it must be the last chunk.
  png.insert(png.size() - 12, raw_chunk);
  return png;
}

inline std::string data_url(std::string_view prefix, std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which must not end up in the URL: 3 bytes give 4
  // characters plus the NUL.
  out.pop_back();
  return std::string(prefix) + out;
}
inline std::string png_url(std::string_view png) { return data_url("data:image/png;base64,", png); }

inline std::string base64_decode(std::string_view text) {
  // Decoded data is never longer than its base64 text, so this is room enough; `len` then cuts it
  // to size.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

}  // namespace png_fixtures
