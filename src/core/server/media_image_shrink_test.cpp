/*
 * Checks the shrinking of source pictures on pictures generated in memory from noise. The helpers
 * encode them as PNG or JPEG, the tests pass those bytes to shrink_source_image, and the result is
 * judged by its format, size and probed dimensions. Two tests call the scale and resize steps
 * directly. One test also counts reports in a recorder shared across tests.
 */
#include "src/core/server/media_image_shrink.h"

#include <gtest/gtest.h>

#include <random>

#include "src/core/server/media_image_route.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::media_image_route {
namespace {

// Noise does not compress, so a picture's file size follows its pixel count.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so file sizes near a threshold cannot vary
  // between runs.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

std::string rgb_png(std::uint32_t w, std::uint32_t h) {
  RgbImage image{w, h, noise(static_cast<std::size_t>(w) * h * 3, w + h)};
  return encode_png(image, std::size_t{1} << 30).value();
}

std::string rgba_png(std::uint32_t w, std::uint32_t h, bool transparent_corner) {
  Picture p{w, h, 4, noise(static_cast<std::size_t>(w) * h * 4, w * h)};
  // Alpha is every fourth byte, from index 3. Left as noise it would make nearly every pixel
  // partly transparent, and no picture would count as opaque.
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 255;
  if (transparent_corner) {
    // A transparent block, large enough to stay transparent after resampling.
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) p.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = 0;
  }
  return encode_png_rgba(p).value();
}

bool is_jpeg(std::string_view b) { return b.starts_with(std::string_view("\xFF\xD8\xFF", 3)); }

TEST(ShrinkSource, JpegScale) {
  struct Case {
    std::uint32_t w, h;
    unsigned eighths;
  } cases[] = {{6000, 4000, 4}, {1000, 1000, 8}, {16000, 1000, 1}, {8000, 100, 2}, {3685, 10, 4}, {3684, 10, 8}};
  for (const auto& c : cases) EXPECT_EQ(jpeg_scale_eighths(c.w, c.h), c.eighths) << c.w << "x" << c.h;
}

TEST(ShrinkSource, FitWithinKeepsTheAspectRatio) {
  Picture wide{3000, 2000, 3, std::vector<std::uint8_t>(3000 * 2000 * 3, 200)};
  Picture fitted = fit_within(wide, kShrunkSide);
  EXPECT_EQ(fitted.width, 2048u);
  // 2000 × 2048 / 3000 is 1365.3, which rounds to 1365.
  EXPECT_EQ(fitted.height, 1365u);
  EXPECT_EQ(fitted.pixels.size(), 2048u * 1365u * 3u);
  EXPECT_EQ(fitted.pixels[12345], 200) << "a flat picture stays flat";
  Picture small{100, 50, 1, std::vector<std::uint8_t>(5000, 7)};
  // A picture already inside the square is not enlarged.
  EXPECT_EQ(fit_within(small, kShrunkSide).width, 100u);
}

TEST(ShrinkSource, LargeOpaquePicturesBecomeSmallJpegs) {
  const std::string png = rgb_png(3000, 1000);
  ASSERT_GT(png.size(), kShrinkAbove);
  const std::string shrunk = shrink_source_image(png, 1);
  ASSERT_TRUE(is_jpeg(shrunk));
  EXPECT_LT(shrunk.size(), png.size());
  // 1000 × 2048 / 3000 is 682.7, so the short side is rounded to the nearest pixel, not cut off at
  // 682.
  EXPECT_EQ(probe_dimensions(shrunk, /*declared_jpeg=*/true), (Dimensions{2048, 683}));
}

TEST(ShrinkSource, TransparencyDecidesBetweenKeepingAndPng) {
  const std::string small = rgba_png(1000, 1000, true);
  ASSERT_GT(small.size(), kShrinkAbove);
  EXPECT_EQ(shrink_source_image(small, 1), small) << "transparent and small enough: sent unchanged";

  const std::string large = rgba_png(2100, 600, true);
  const std::string shrunk = shrink_source_image(large, 2);
  ASSERT_TRUE(media_route::is_png(shrunk));
  // 600 × 2048 / 2100 is 585.1, hence 585.
  EXPECT_EQ(probe_dimensions(shrunk, false), (Dimensions{2048, 585}));
}

TEST(ShrinkSource, WhatIsNotShrunk) {
  auto& recorder = fakes::ReportRecorder::get();
  // The recorder outlives a single test, so reports left by earlier ones would spoil the counts
  // below.
  recorder.clear();
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  // A PNG signature followed by filler: recognised as PNG but impossible to decode, so any attempt
  // to decode it would show up as a report.
  std::string at_limit = signature;
  at_limit.resize(kShrinkAbove, 'x');
  EXPECT_EQ(shrink_source_image(at_limit, 1), at_limit) << "at the limit: never decoded";
  std::string webp = "RIFF";
  webp.resize(5'000'000, 'w');
  EXPECT_EQ(shrink_source_image(webp, 2), webp) << "other formats stay as they are";
  EXPECT_EQ(recorder.count("media_image_bridge", "source_image_shrink_failed"), 0u);

  std::string over = at_limit + "x";
  EXPECT_EQ(shrink_source_image(over, 3), over) << "one byte more: decoded, fails, sent unchanged";
  EXPECT_EQ(recorder.count("media_image_bridge", "source_image_shrink_failed"), 1u);
}

// A JPEG whose EXIF block says "rotate 90° clockwise" (orientation 6).
std::string with_orientation_6(const std::string& jpeg) {
  // The length is passed because the text holds zero bytes and would otherwise end at the first.
  const std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker: 32 bytes of payload give 34,
  // written high byte first.
  const std::size_t length = payload.size() + 2;
  std::string app1("\xFF\xE1", 2);
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

TEST(ShrinkSource, ALargeJpegIsDecodedAtHalfScaleAndTurnedUpright) {
  Picture wide{4000, 500, 3, noise(4000 * 500 * 3, 7)};
  const std::string jpeg = with_orientation_6(encode_jpeg(wide).value());
  ASSERT_GT(jpeg.size(), kShrinkAbove);
  // Makes sure the orientation can be read at all; otherwise a wrong fixture would look like a
  // failure to turn the picture.
  ASSERT_EQ(jpeg_exif_orientation(jpeg), 6);
  const std::string shrunk = shrink_source_image(jpeg, 1);
  ASSERT_TRUE(is_jpeg(shrunk));
  // 4/8 of 4000 × 500 is 2000 × 250 (no resize needed), then turned upright.
  EXPECT_EQ(probe_dimensions(shrunk, /*declared_jpeg=*/true), (Dimensions{250, 2000}));
}

}  // namespace
}  // namespace app_lib::core::server::media_image_route
