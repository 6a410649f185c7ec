/*
 * Feeds generated PNGs to transport_image_from_png and checks its two outcomes: the PNG handed
 * back with a reason, or a JPEG with the quality used. JPEG output is judged by undoing the data
 * URL's base64 and reading the header with libjpeg; pixels are not compared.
 */
#include "src/core/server/screenshot_transport.h"

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "src/core/server/png_fixtures_test_support.h"

namespace app_lib::core::server::screenshot_transport {
namespace {

namespace pf = png_fixtures;

TEST(ScreenshotTransport, KeptReasons) {
  struct Case {
    const char* name;
    std::string png;
    bool lossless;
    std::string reason;
    // True where the PNG could not be transcoded, false where keeping it is a normal result
    // (lossless asked for, or no gain in size).
    bool failure;
  };
  // A JPEG stores each side in 16 bits, at most 65535, so 65536 x 1 is one past what fits.
  const Case cases[] = {
      {"lossless requested", pf::make_png({}), true, "lossless_requested", false},
      {"16-bit", pf::make_png({.bit_depth = 16}), false, "png_bit_depth_unsupported", true},
      {"palette", pf::make_png({.color_type = PNG_COLOR_TYPE_PALETTE}), false, "png_color_type_unsupported", true},
      {"65536 x 1", pf::make_png({.width = 65536, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY}), false,
       "png_dimensions_unsupported", true},
      {"tiny flat image", pf::make_png({.width = 2, .height = 2}), false, "jpeg_not_smaller", false},
      {"not a PNG", "plain bytes", false, "png_decode_failed", true},
  };
  for (const auto& c : cases) {
    TransportImage image = transport_image_from_png(c.png, c.lossless);
    // No case expects "-", so an image without a reason fails here under its case name.
    EXPECT_EQ(image.png_kept_reason.value_or("-"), c.reason) << c.name;
    EXPECT_EQ(image.is_transcode_failure(), c.failure) << c.name;
    EXPECT_EQ(image.format, "png") << c.name;
    EXPECT_EQ(image.bytes, c.png.size()) << c.name;
    // The PNG comes back byte for byte.
    EXPECT_EQ(image.data_url, pf::png_url(c.png)) << c.name;
  }
}

// The initial values all differ from those the test expects, so a field left unfilled fails its
// check.
struct JpegInfo {
  int width = 0, height = 0, components = 0;
  bool jfif = false, progressive = true;
  int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
  int h_samp[3] = {}, v_samp[3] = {};
};

JpegInfo read_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The standard handler exits the process on a fatal error, so callers pass only what was
  // reported as a JPEG.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  JpegInfo info{static_cast<int>(cinfo.image_width),
                static_cast<int>(cinfo.image_height),
                cinfo.num_components,
                static_cast<bool>(cinfo.saw_JFIF_marker),
                static_cast<bool>(cinfo.progressive_mode),
                cinfo.JFIF_major_version,
                cinfo.JFIF_minor_version,
                cinfo.density_unit,
                cinfo.X_density,
                cinfo.Y_density};
  // Copied before the destroy call below, which frees comp_info.
  for (int c = 0; c < 3 && c < cinfo.num_components; ++c) {
    info.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
    info.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
  }
  jpeg_destroy_decompress(&cinfo);
  return info;
}

TEST(ScreenshotTransport, JpegIsBaselineFullChromaJfif) {
  std::string png = pf::make_png({.width = 200, .height = 120, .color_type = PNG_COLOR_TYPE_RGB_ALPHA, .noisy = true});
  TransportImage image = transport_image_from_png(png, false);
  ASSERT_EQ(image.format, "jpeg") << image.png_kept_reason.value_or("");
  EXPECT_EQ(image.quality, 85);
  ASSERT_TRUE(image.data_url.starts_with("data:image/jpeg;base64,"));
  // The prefix is 23 characters long; what follows is base64, while image.bytes counts the decoded
  // JPEG.
  std::string jpeg = pf::base64_decode(std::string_view(image.data_url).substr(23));
  EXPECT_EQ(jpeg.size(), image.bytes);
  JpegInfo info = read_jpeg(jpeg);
  EXPECT_EQ(info.width, 200);
  EXPECT_EQ(info.height, 120);
  EXPECT_EQ(info.components, 3);
  EXPECT_TRUE(info.jfif);
  EXPECT_FALSE(info.progressive);
  EXPECT_EQ(info.jfif_major, 1);
  EXPECT_EQ(info.jfif_minor, 2);
  // Unit 0 makes the densities a bare aspect ratio, here 1:1.
  EXPECT_EQ(info.density_unit, 0);
  EXPECT_EQ(info.x_density, 1);
  EXPECT_EQ(info.y_density, 1);
  // Equal factors mean chroma at full resolution; 4:2:0 would give the first component 2 x 2.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(info.h_samp[c], 1);
    EXPECT_EQ(info.v_samp[c], 1);
  }
}

TEST(ScreenshotTransport, DetailedImageGoesDownTheQualityLadder) {
  // Noise at this size exceeds 400 KiB of data URL at quality 85 and 70.
  std::string png = pf::make_png({.width = 640, .height = 480, .noisy = true});
  // Base64 adds a third, so 400 KiB of URL holds about 300 KiB of JPEG.
  TransportImage image = transport_image_from_png(png, false);
  ASSERT_EQ(image.format, "jpeg");
  EXPECT_EQ(image.quality, 60);
  EXPECT_FALSE(image.is_transcode_failure());
}

}  // namespace
}  // namespace app_lib::core::server::screenshot_transport
