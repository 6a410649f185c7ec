/*
 * Checks picture normalisation and EXIF orientation with inputs built in memory. jpeg_of and
 * png_of use the real libraries, while tiff, segment and jpeg_with join raw bytes, so cut and
 * malformed data can be made too. The normalisation tests pass such pictures through probe, decode
 * and encode, with several cases at the exact edge of a limit and just past it. The orientation
 * tests come in two halves: one reads the number out of JPEG bytes, the other applies a number to
 * a two-pixel picture.
 */
#include "src/core/server/media_image_route.h"

#include <stdio.h>
#include <gtest/gtest.h>
#include <png.h>

#include <jpeglib.h>

#include <random>

#include "tests/support/temp_dir.h"

namespace app_lib::core::server::media_image_route {
namespace {

namespace fs = std::filesystem;

// The stock error manager is kept, and its error_exit ends the process, so a libjpeg failure here
// stops the whole test run.
std::string jpeg_of(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 0x80);
  while (cinfo.next_scanline < height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  // The memory destination may replace its buffer as it grows, so out and size are final only
  // after this call. The buffer comes from malloc and belongs to the caller, hence the copy and
  // the free.
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// A PNG of the given layout whose rows are all `fill`, written by libpng.
std::string png_of(std::uint32_t width, std::uint32_t height, int color, int depth, unsigned char fill = 0x40) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // One row serves the whole picture. Its length follows from IHDR, which must be set first: 4096
  // pixels of 16-bit RGBA take 4096 × 8 = 32,768 bytes.
  std::vector<unsigned char> row(png_get_rowbytes(png, info), fill);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(ImageNormalisation, Limits) {
  auto big = normalize_to_png(jpeg_of(4096, 4096), /*declared_jpeg=*/true);
  ASSERT_TRUE(big);
  EXPECT_EQ(probe_dimensions(*big, false), (Dimensions{4096, 4096}));
  // Offset 25 is 8 bytes of signature, 4 of chunk length, 4 of chunk type, 4 each of width and
  // height, and 1 of bit depth.
  EXPECT_EQ(static_cast<unsigned char>((*big)[25]), PNG_COLOR_TYPE_RGB) << "colour type in IHDR";
  EXPECT_FALSE(normalize_to_png(jpeg_of(4097, 1), true));
  EXPECT_FALSE(normalize_to_png(png_of(4097, 1, PNG_COLOR_TYPE_RGB, 8), false));

  // 16-bit RGBA at full size is 128 MiB of pixels: refused. 8-bit RGBA is exactly 64 MiB.
  EXPECT_FALSE(normalize_to_png(png_of(4096, 4096, PNG_COLOR_TYPE_RGB_ALPHA, 16), false));
  auto rgba = decode_rgb(png_of(4096, 4096, PNG_COLOR_TYPE_RGB_ALPHA, 8, 0x33), false);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->pixels.size(), 4096u * 4096u * 3u);
  // The size above shows that alpha is gone. Index 3 is the red of the second pixel; still 0x33,
  // it was not blended with its alpha of 0x33.
  EXPECT_EQ(rgba->pixels[3], 0x33) << "alpha dropped, colours kept";

  // Declared as the other format.
  EXPECT_FALSE(normalize_to_png(jpeg_of(16, 16), false));
  EXPECT_FALSE(normalize_to_png(png_of(16, 16, PNG_COLOR_TYPE_RGB, 8), true));
  EXPECT_FALSE(normalize_to_png("", false));
}

TEST(ImageNormalisation, GreyAndSixteenBitBecomeEightBitRgb) {
  // 3 × 2 pixels give 18 bytes, as each grey sample is repeated for red, green and blue.
  auto grey = decode_rgb(png_of(3, 2, PNG_COLOR_TYPE_GRAY, 8, 0x7f), false);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->pixels, std::vector<std::uint8_t>(18, 0x7f));
  auto wide = decode_rgb(png_of(2, 2, PNG_COLOR_TYPE_RGB, 16, 0xff), false);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->pixels, std::vector<std::uint8_t>(12, 0xff));
}

TEST(ImageNormalisation, OutputLimit) {
  // Random noise does not compress: its PNG is larger than the pixels.
  RgbImage noise{1024, 1024, std::vector<std::uint8_t>(1024 * 1024 * 3)};
  // The fixed seed gives the same noise on each run. The limit is then taken from a first
  // encoding, so the test does not depend on how well zlib compresses.
  std::mt19937 random(7);
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(random());
  auto unlimited = encode_png(noise, SIZE_MAX);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(encode_png(noise, unlimited->size()), unlimited) << "exactly the limit";
  EXPECT_FALSE(encode_png(noise, unlimited->size() - 1));

  // 3 + 3 bytes exceed 5, so "def" is refused whole. The later "de" fills the sink to exactly 5,
  // which shows that a refusal leaves it usable.
  BoundedVec sink(5);
  EXPECT_TRUE(sink.write("abc"));
  EXPECT_FALSE(sink.write("def"));
  EXPECT_EQ(sink.bytes(), "abc");
  EXPECT_TRUE(sink.write("de"));
}

TEST(ImageNormalisation, WritesAtomicallyAndHashes) {
  test_support::TempDir tmp;
  fs::create_directories(tmp / "sdk-workspaces" / "chat");
  auto dir = media_route::validate_output_dir(tmp / "sdk-workspaces", (tmp / "sdk-workspaces" / "chat").string());
  ASSERT_TRUE(dir);
  auto name = write_png_atomically(*dir, "png bytes");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("generated-") && name->ends_with(".png"));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Builds a TIFF block: byte-order mark, 42, offset 8 of the first directory, then an entry count
// and 12 bytes per entry. cut keeps only that many leading bytes, for tables that end too early.
std::string tiff(bool big, std::vector<std::pair<std::uint16_t, std::uint16_t>> entries, std::size_t cut = SIZE_MAX) {
  std::string t = big ? std::string("MM\0\x2a\0\0\0\x08", 8) : std::string("II\x2a\0\x08\0\0\0", 8);
  auto put16 = [&](std::uint16_t v) {
    t += big ? static_cast<char>(v >> 8) : static_cast<char>(v & 0xff);
    t += big ? static_cast<char>(v & 0xff) : static_cast<char>(v >> 8);
  };
  put16(static_cast<std::uint16_t>(entries.size()));
  for (auto [tag, value] : entries) {
    put16(tag);
    put16(3);
    put16(0), put16(1);  // count 1 (written as two halves; only the value is read)
    put16(value);
    put16(0);
  }
  return t.substr(0, std::min(cut, t.size()));
}

std::string jpeg_with(std::vector<std::string> segments) {
  std::string j("\xFF\xD8", 2);
  for (const auto& s : segments) j += s;
  return j;
}

// The length counts its own two bytes but not the marker: "scan" gives 6, stored high byte first.
std::string segment(unsigned char marker, std::string_view payload) {
  const std::size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff)} +
         std::string(payload);
}

TEST(ExifOrientation, Table) {
  const std::string exif = std::string("Exif\0\0", 6);
  struct Case {
    std::string name;
    std::string jpeg;
    std::uint16_t orientation;
  };
  // The cut at 8 + 2 + 12 + 4 = 26 bytes keeps the header, the count, the first entry and 4 bytes
  // of the second, so the orientation is found only if it comes first. In the segment past the
  // end, the length claims 0x4000 bytes and none follow.
  const Case cases[] = {
      {"little-endian 6", jpeg_with({segment(0xE1, exif + tiff(false, {{0x0100, 5}, {0x0112, 6}}))}), 6},
      {"big-endian 6", jpeg_with({segment(0xE1, exif + tiff(true, {{0x0112, 6}}))}), 6},
      {"0 reads as 1", jpeg_with({segment(0xE1, exif + tiff(false, {{0x0112, 0}}))}), 1},
      {"9 reads as 1", jpeg_with({segment(0xE1, exif + tiff(false, {{0x0112, 9}}))}), 1},
      {"65535 reads as 1", jpeg_with({segment(0xE1, exif + tiff(false, {{0x0112, 65535}}))}), 1},
      {"XMP first",
       jpeg_with({segment(0xE1, "http://ns.adobe.com/xap/1.0/"), segment(0xE1, exif + tiff(false, {{0x0112, 8}}))}), 8},
      {"after the scan", jpeg_with({segment(0xDA, "scan"), segment(0xE1, exif + tiff(false, {{0x0112, 8}}))}), 1},
      {"table cut after the entry",
       jpeg_with({segment(0xE1, exif + tiff(false, {{0x0112, 3}, {0x0100, 1}}, 8 + 2 + 12 + 4))}), 3},
      {"table cut before the entry",
       jpeg_with({segment(0xE1, exif + tiff(false, {{0x0100, 1}, {0x0112, 3}}, 8 + 2 + 12 + 4))}), 1},
      {"segment past the end", std::string("\xFF\xD8\xFF\xE1\x40\x00", 6), 1},
      {"no marker", "\xFF\xD8garbage", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(jpeg_exif_orientation(c.jpeg), c.orientation) << c.name;
}

TEST(ExifOrientation, TurnsThePictureUpright) {
  // 2 × 1: pixel values 1 and 2 (all three channels alike).
  RgbImage image{2, 1, {1, 1, 1, 2, 2, 2}};
  auto firsts = [](const RgbImage& i) {
    std::vector<int> out;
    for (std::size_t k = 0; k < i.pixels.size(); k += 3) out.push_back(i.pixels[k]);
    return out;
  };
  struct Case {
    std::uint16_t orientation;
    std::uint32_t width;
    std::vector<int> pixels;
  };
  // In a single row a vertical flip changes nothing, so 4 gives the same as 1, 5 the same as 6,
  // and 7 the same as 8. Orientations 5 to 8 swap the sides; 0 and 9 are out of range and leave
  // the picture alone.
  const Case cases[] = {{1, 2, {1, 2}}, {2, 2, {2, 1}}, {3, 2, {2, 1}}, {4, 2, {1, 2}}, {5, 1, {1, 2}},
                        {6, 1, {1, 2}}, {7, 1, {2, 1}}, {8, 1, {2, 1}}, {0, 2, {1, 2}}, {9, 2, {1, 2}}};
  for (const Case& c : cases) {
    auto turned = apply_orientation(image, c.orientation);
    EXPECT_EQ(turned.width, c.width) << c.orientation;
    EXPECT_EQ(firsts(turned), c.pixels) << c.orientation;
  }
}

}  // namespace
}  // namespace app_lib::core::server::media_image_route
