/*
 * Checks how image attachments become message content blocks and how single images are shrunk. The
 * fixture writes files into the attachments folder of a temporary data directory, and the tests
 * pass those paths to content_blocks or hand raw bytes to shrink. Results are then decoded again
 * and compared by size, media type or exact bytes. Inputs are synthetic: gradients encoded on the
 * spot, or a bare file signature padded with filler to reach a size limit.
 */
#include "src/core/byo_claude/images.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pixels are packed row by row without padding. Red grows with x and green with y, so a turned or
// mirrored image differs from its source. With w = 3 the red values are 0, 85 and 170.
Image gradient(std::uint32_t w, std::uint32_t h, int channels = 3) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.has_alpha_channel = channels == 4;
  img.pixels.resize(std::size_t{w} * h * channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.pixels.data() + (std::size_t{y} * w + x) * channels;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 128;
      if (channels == 4) p[3] = 255;
    }
  }
  return img;
}

// An APP1 Exif segment (little-endian TIFF, one IFD0 entry: Orientation) after the SOI.
std::string with_orientation(const std::string& jpeg, std::uint16_t orientation) {
  // The lengths are given explicitly because the pieces hold zero bytes, at which a plain literal
  // conversion would stop. In order: the header, the offset 8 of the IFD, an entry count of 1, the
  // entry for tag 0x0112 with its value padded to four bytes, and a zero for no further IFD. That
  // makes 26 bytes.
  std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0", 8) + std::string(1, static_cast<char>(orientation)) +
                     std::string("\0\0\0", 3) + std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
  // high byte first as 0x00 0x22.
  const std::size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

class ByoImageAttachments : public testing::Test {
 protected:
  ByoImageAttachments() { fs::create_directories(data / "attachments"); }

  // The counter starts at 10, so its two digits complete the last group of a UUID-shaped name and
  // each file of a test gets its own. The stream is a temporary, closed at the end of its
  // statement, so the bytes are written before the path is returned.
  std::string put(const std::string& bytes, const std::string& ext) {
    const std::string name = "123e4567-e89b-12d3-a456-4266141740" + std::to_string(10 + n++) + "." + ext;
    const fs::path path = data / "attachments" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  Outcome<json> build(json content, std::vector<std::string> paths) {
    return content_blocks(content, paths, data.path());
  }

  static std::string decoded_bytes(const json& block) {
    std::string b64 = block["source"]["data"].get<std::string>();
    // Base64 text is longer than what it encodes, so its own length is room enough. The buffer is
    // cut to the decoded length afterwards.
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
  }

  test_support::TempDir data;
  int n = 0;
};

TEST_F(ByoImageAttachments, TextAndListsAndWrongTypes) {
  EXPECT_EQ(build("hello", {}), json::array({{{"text", "hello"}, {"type", "text"}}}));
  // Content must be a string or a list; a number or an object is refused.
  EXPECT_EQ(build(3, {}), std::unexpected(ByoClaudeError::invalid_request));
  EXPECT_EQ(build(json::object(), {}), std::unexpected(ByoClaudeError::invalid_request));
}

TEST_F(ByoImageAttachments, ASmallUprightJpegIsSentByteForByte) {
  const std::string jpeg = *encode_jpeg(gradient(1000, 800), 90);
  json two = json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}});
  auto blocks = build(two, {put(jpeg, "jpg")});
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0], two[0]);
  // Images follow the text blocks, so the attachment is at index 2, after the two given ones.
  EXPECT_EQ((*blocks)[2]["source"]["media_type"], "image/jpeg");
  // Equal bytes show that the file was passed through, since encoding it again would normally
  // change them.
  EXPECT_EQ(decoded_bytes((*blocks)[2]), jpeg);
}

TEST_F(ByoImageAttachments, ExifSixIsTurnedUprightAndReencoded) {
  const std::string jpeg = with_orientation(*encode_jpeg(gradient(1000, 800), 90), 6);
  EXPECT_EQ(jpeg_exif_orientation(jpeg), 6);
  auto shrunk = shrink(jpeg, Format::jpeg);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->media_type, "image/jpeg");
  auto image = decode(shrunk->bytes, Format::jpeg);
  ASSERT_TRUE(image);
  // Orientation 6 is a quarter turn, so 1000x800 becomes 800x1000.
  EXPECT_EQ(image->width, 800u);
  EXPECT_EQ(image->height, 1000u);
  // The expected bytes come from the same steps done by hand: decode, turn, encode at quality 85.
  // No scaling is among them, as the image is small enough.
  EXPECT_EQ(shrunk->bytes, *encode_jpeg(apply_orientation(*decode(jpeg, Format::jpeg), 6), 85));
}

TEST_F(ByoImageAttachments, ALargePngIsScaledToJpegUnlessItHasTransparency) {
  const std::string opaque = *encode_png(gradient(4000, 3000));
  auto shrunk = shrink(opaque, Format::png);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->media_type, "image/jpeg");
  auto image = decode(shrunk->bytes, Format::jpeg);
  ASSERT_TRUE(image);
  // The longer side is brought down to 1568 and the other follows in proportion: 3000 * 1568 /
  // 4000 = 1176.
  EXPECT_EQ(image->width, 1568u);
  EXPECT_EQ(image->height, 1176u);

  Image clear = gradient(4000, 3000, 4);
  // Index 3 is the alpha byte of the first pixel. One transparent pixel is enough to keep the PNG
  // format, as JPEG has no alpha.
  clear.pixels[3] = 0;
  auto kept = shrink(*encode_png(clear), Format::png);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->media_type, "image/png");
  auto png = decode(kept->bytes, Format::png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1568u);
  EXPECT_EQ(png->channels, 4);
}

TEST_F(ByoImageAttachments, GifAndWebpLimits) {
  // The six signature bytes are subtracted so that the file is exactly 3,750,000 bytes, the
  // largest accepted; the next check adds one byte and is refused.
  const std::string gif = "GIF89a" + std::string(3'750'000 - 6, 'g');
  EXPECT_TRUE(build("x", {put(gif, "gif")}));
  EXPECT_EQ(build("x", {put(gif + "g", "gif")}), std::unexpected(ByoClaudeError::image_unavailable));

  // Each file is below the size that passed for a GIF. Four of them, 14,000,000 bytes together,
  // are accepted; a fifth makes 17,500,000 and the whole request is refused rather than the last
  // image dropped.
  const std::string webp = std::string("RIFF\0\0\0\0WEBP", 12) + std::string(3'500'000 - 12, 'w');
  std::vector<std::string> four;
  for (int i = 0; i < 4; ++i) four.push_back(put(webp, "webp"));
  auto ok = build("x", four);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1]["source"]["media_type"], "image/webp");
  four.push_back(put(webp, "webp"));
  EXPECT_EQ(build("x", four), std::unexpected(ByoClaudeError::image_unavailable));
}

TEST_F(ByoImageAttachments, TheSignatureDecidesNotTheName) {
  // The bytes begin with a TIFF signature, so the png extension does not help.
  EXPECT_EQ(build("x", {put(std::string("II*\0tiff bytes", 14), "png")}),
            std::unexpected(ByoClaudeError::image_unavailable));
  // This path lies beside the attachments folder, not in it, and no file is created there.
  EXPECT_EQ(build("x", {(data / "elsewhere.png").string()}), std::unexpected(ByoClaudeError::image_unavailable));
}

TEST(ByoImageOrientation, MalformedExifReadsAsUpright) {
  EXPECT_EQ(jpeg_exif_orientation(""), 1);
  // The data ends before the segment has a complete length field.
  EXPECT_EQ(jpeg_exif_orientation("\xFF\xD8\xFF\xE1\x00"), 1);
  // Orientation values run from 1 to 8, so 9 falls back to 1 although the segment is well formed.
  EXPECT_EQ(jpeg_exif_orientation(with_orientation("\xFF\xD8\xFF\xDA", 9)), 1);
  // Each orientation moves the top-left pixel where it belongs.
  Image img = gradient(3, 2);
  // Clearing the gradient leaves a single byte of 255 for red_at to find.
  img.pixels.assign(img.pixels.size(), 0);
  img.pixels[0] = 255;  // top-left red
  auto red_at = [](const Image& i) {
    for (std::size_t p = 0; p < i.pixels.size(); p += 3) {
      if (i.pixels[p] == 255) return std::pair<std::uint32_t, std::uint32_t>(p / 3 % i.width, p / 3 / i.width);
    }
    // (99, 99) lies outside the small image, so a lost pixel matches no expected position.
    return std::pair<std::uint32_t, std::uint32_t>(99, 99);
  };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(red_at(apply_orientation(img, 1)), P(0, 0));
  EXPECT_EQ(red_at(apply_orientation(img, 2)), P(2, 0));
  EXPECT_EQ(red_at(apply_orientation(img, 3)), P(2, 1));
  EXPECT_EQ(red_at(apply_orientation(img, 4)), P(0, 1));
  // Orientations 5 to 8 swap the sides, so from here the 3x2 image is 2x3. For 6 the top-left
  // pixel goes to the top right, which is x = 1.
  EXPECT_EQ(red_at(apply_orientation(img, 5)), P(0, 0));
  EXPECT_EQ(red_at(apply_orientation(img, 6)), P(1, 0));
  EXPECT_EQ(red_at(apply_orientation(img, 7)), P(1, 2));
  EXPECT_EQ(red_at(apply_orientation(img, 8)), P(0, 2));
}

}  // namespace
}  // namespace app_lib::core::byo_claude::images
