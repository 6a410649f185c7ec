/*
 * Checks the conversion of PNG data URLs to WebP end to end, along with the pixel budget that
 * limits concurrent work. PNG bytes come from the shared fixtures, are damaged or extended with
 * hand-built chunks, wrapped in a URL and passed to encode_one; the result is compared as a short
 * reason name or, for real conversions, decoded by the dwebp tool and matched pixel by pixel. The
 * budget tests use process-wide state, so each one has to leave that state usable and empty for
 * the tests after it.
 */
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/server/png_fixtures_test_support.h"
#include "src/core/server/webp_transport.h"
#include "src/core/server/webp_transport_internal.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::server::webp_transport {
namespace {

namespace pf = png_fixtures;

// Folds both outcomes into one string so that a single expected column can hold either a refusal
// reason or success; anything that is not a Kept reads as "webp".
std::string kept_name(const Encoded& e) {
  if (const Kept* k = std::get_if<Kept>(&e)) return std::string(as_str(*k));
  return "webp";
}

// Builds a minimal EXIF block: a TIFF header, one directory at offset 8 and a 12-byte entry per
// value, so {1, 1} gives a duplicated orientation tag. Both byte orders are needed because the
// reader has to honour the header's mark.
std::string tiff_orientation(std::initializer_list<std::uint16_t> values, bool little = true) {
  // The explicit length 4 matters: each header holds a NUL byte, and the plain literal constructor
  // would stop there.
  std::string d = little ? std::string("II\x2A\0", 4) : std::string("MM\0\x2A", 4);
  auto u16 = [&](std::uint16_t v) {
    if (little) {
      d.push_back(static_cast<char>(v & 0xFF));
      d.push_back(static_cast<char>(v >> 8));
    } else {
      d.push_back(static_cast<char>(v >> 8));
      d.push_back(static_cast<char>(v & 0xFF));
    }
  };
  // A 32-bit value is two 16-bit halves whose order also follows the endianness: 8 becomes 08 00
  // 00 00 in little endian and 00 00 00 08 in big endian.
  auto u32 = [&](std::uint32_t v) {
    u16(little ? v & 0xFFFF : v >> 16);
    u16(little ? v >> 16 : v & 0xFFFF);
  };
  u32(8);
  u16(static_cast<std::uint16_t>(values.size()));
  for (auto v : values) {
    // Tag 274 is Orientation and type 3 a 16-bit SHORT with count 1. The value sits in the first
    // half of the 4-byte value field, so two zero bytes pad the entry to its full 12 bytes.
    u16(274);
    u16(3);
    u32(1);
    u16(v);
    u16(0);
  }
  return d;
}

// Lays out the iTXt fields in order: keyword, NUL, compression flag, compression method, language,
// NUL, empty translated keyword, NUL, text. With compressed set only the flag changes; the text is
// stored as given and is no real zlib stream.
std::string xmp_itxt(std::string_view text, bool compressed = false) {
  std::string d = "XML:com.adobe.xmp";
  d.push_back('\0');
  d.push_back(compressed ? '\1' : '\0');
  d.push_back('\0');
  d += "en";
  d.push_back('\0');
  d.push_back('\0');
  d += text;
  return d;
}

// A detailed opaque image that lossless WebP shrinks: a smooth pattern.
std::string convertible_png(std::uint32_t w = 64, std::uint32_t h = 64, int color_type = PNG_COLOR_TYPE_RGB) {
  return pf::make_png({.width = w, .height = h, .color_type = color_type});
}

TEST(WebpEncode, KeptReasonsFromTheChunkWalk) {
  const std::string base = convertible_png();
  std::string bad_text_crc = pf::chunk("tEXt", std::string("Comment\0hi", 10));
  // A chunk ends with its CRC, so flipping one bit of the last byte breaks the checksum and leaves
  // length, type and data intact.
  bad_text_crc.back() ^= 1;
  // An IEND chunk is 12 bytes with no data: 4 for the length, 4 for the type and 4 for the CRC.
  std::string no_iend = base.substr(0, base.size() - 12);
  struct Case {
    const char* name;
    std::string png;
    std::string expected;
  };
  // Each row changes one thing about a convertible image, so the expected reason can be traced to
  // that change. The size rows sit just past a limit: WebP sides end at 16383, and 4096 x 4097 is
  // 16,781,312 pixels, one row more than 4096 x 4096.
  const Case cases[] = {
      {"plain", base, "webp"},
      {"sRGB only", pf::with_chunk_early(base, pf::chunk("sRGB", std::string(1, '\0'))), "webp"},
      {"gAMA with sRGB",
       pf::with_chunk_early(pf::with_chunk_early(base, pf::chunk("gAMA", std::string("\0\0\xb1\x8f", 4))),
                            pf::chunk("sRGB", std::string(1, '\0'))),
       "webp"},
      {"gAMA without sRGB", pf::with_chunk_early(base, pf::chunk("gAMA", std::string("\0\0\xb1\x8f", 4))),
       "color_profile"},
      {"iCCP", pf::with_chunk_early(base, pf::chunk("iCCP", "x")), "color_profile"},
      {"tRNS", pf::with_chunk_early(base, pf::chunk("tRNS", std::string(6, '\0'))), "trns"},
      {"acTL after IDAT", pf::with_chunk_late(base, pf::chunk("acTL", std::string(8, '\0'))), "apng"},
      {"16-bit", pf::make_png({.width = 8, .height = 8, .bit_depth = 16}), "bit16"},
      {"EXIF orientation 1", pf::with_chunk_early(base, pf::chunk("eXIf", tiff_orientation({1}))), "webp"},
      {"EXIF orientation 6", pf::with_chunk_early(base, pf::chunk("eXIf", tiff_orientation({6}, false))),
       "exif_orientation"},
      {"EXIF two orientations", pf::with_chunk_early(base, pf::chunk("eXIf", tiff_orientation({1, 1}))),
       "exif_orientation"},
      {"EXIF bad header", pf::with_chunk_early(base, pf::chunk("eXIf", "IX\x2A\0abcd")), "exif_orientation"},
      {"second eXIf",
       pf::with_chunk_early(pf::with_chunk_early(base, pf::chunk("eXIf", tiff_orientation({1}))),
                            pf::chunk("eXIf", tiff_orientation({1}))),
       "exif_orientation"},
      {"raw EXIF profile keyword in capitals",
       pf::with_chunk_early(base, pf::chunk("tEXt", std::string("Raw Profile Type EXIF\0...", 25))),
       "exif_orientation"},
      {"XMP iTXt orientation 1",
       pf::with_chunk_early(base, pf::chunk("iTXt", xmp_itxt(R"(<x tiff:Orientation="1"/>)"))), "webp"},
      {"XMP iTXt orientation 3",
       pf::with_chunk_early(base, pf::chunk("iTXt", xmp_itxt("<tiff:Orientation>3</tiff:Orientation>"))),
       "exif_orientation"},
      {"compressed XMP iTXt", pf::with_chunk_early(base, pf::chunk("iTXt", xmp_itxt("zz", true))), "exif_orientation"},
      {"bad tEXt CRC", pf::with_chunk_early(base, bad_text_crc), "odd_chunk"},
      {"PLTE of impossible length", pf::with_chunk_early(base, pf::chunk("PLTE", "ab")), "odd_chunk"},
      {"no IEND", no_iend, "decode_failed"},
      {"16384 x 1", pf::make_png({.width = 16384, .height = 1}), "too_large_for_webp"},
      {"4096 x 4097", pf::make_png({.width = 4096, .height = 4097, .color_type = PNG_COLOR_TYPE_GRAY}),
       "too_many_pixels"},
      {"not a PNG", "GIF89a-not-a-png", "not_png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_name(encode_one(pf::png_url(c.png))), c.expected) << c.name;
  }
}

TEST(WebpEncode, UrlLevelRefusals) {
  EXPECT_EQ(kept_name(encode_one("data:image/jpeg;base64,AAAA")), "not_png");
  EXPECT_EQ(kept_name(encode_one("data:image/png;base64,QQ")), "decode_failed");    // padding missing
  // R has the value 17, binary 010001. One decoded byte uses only its top two bits, so the low
  // four, 0001, are left over and canonical base64 requires them to be zero.
  EXPECT_EQ(kept_name(encode_one("data:image/png;base64,QR==")), "decode_failed");  // trailing bits
  // A 1 x 1 opaque image converts: its WebP URL is the shorter one.
  EXPECT_EQ(kept_name(encode_one(pf::png_url(pf::make_png({.width = 1, .height = 1})))), "webp");
  std::string corrupt_idat = convertible_png();
  corrupt_idat[corrupt_idat.size() - 12 - 5] ^= 0x55;  // inside the IDAT CRC: left to the decoder
  EXPECT_EQ(kept_name(encode_one(pf::png_url(corrupt_idat))), "decode_failed");
}

// The converted image, decoded by an independent decoder, equals the source.
TEST(WebpEncode, ConvertedImagesDecodeToTheSourcePixels) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    pf::Spec spec;
  };
  const Case cases[] = {
      {"rgb", {.width = 97, .height = 61, .color_type = PNG_COLOR_TYPE_RGB}},
      {"rgba", {.width = 64, .height = 33, .color_type = PNG_COLOR_TYPE_RGB_ALPHA}},
      {"grey", {.width = 80, .height = 80, .color_type = PNG_COLOR_TYPE_GRAY}},
      {"grey alpha", {.width = 50, .height = 70, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA}},
      {"palette", {.width = 64, .height = 64, .color_type = PNG_COLOR_TYPE_PALETTE}},
  };
  for (const auto& c : cases) {
    std::string png = pf::make_png(c.spec);
    Encoded e = encode_one(pf::png_url(png));
    ASSERT_TRUE(std::holds_alternative<WebpText>(e)) << c.name << " " << kept_name(e);
    const std::string& url = *std::get<WebpText>(e);
    ASSERT_TRUE(url.starts_with(kWebpPrefix));
    auto webp_path = dir / "x.webp";
    auto pam_path = dir / "x.pam";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before dwebp opens it.
    std::ofstream(webp_path, std::ios::binary) << pf::base64_decode(url.substr(kWebpPrefix.size()));
    // Needs dwebp on the PATH; without it the shell returns a nonzero status and the assertion
    // below stops the test.
    std::string cmd = "dwebp -quiet -pam '" + webp_path.string() + "' -o '" + pam_path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
    std::ifstream in(pam_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pam = ss.str();
    auto end = pam.find("ENDHDR\n");
    ASSERT_NE(end, std::string::npos);
    // The PAM header ends with the 7 bytes "ENDHDR\n"; everything after them is raw RGBA, four
    // bytes a pixel.
    std::string rgba = pam.substr(end + 7);

    // The source, expanded to RGBA the obvious way.
    auto px = pf::samples(c.spec);
    std::string expected;
    const int ch = pf::channels_of(c.spec.color_type);
    for (std::size_t i = 0; i < px.size(); i += ch) {
      unsigned char r, g, b, a = 255;
      if (c.spec.color_type == PNG_COLOR_TYPE_PALETTE) {
        // The palette is a formula of the index: sample 3 becomes red 48, green 207, blue 7, with
        // alpha left at 255.
        r = static_cast<unsigned char>(px[i] * 16), g = static_cast<unsigned char>(255 - px[i] * 16), b = 7;
      } else if (ch <= 2) {
        r = g = b = px[i];
        if (ch == 2) a = px[i + 1];
      } else {
        r = px[i], g = px[i + 1], b = px[i + 2];
        if (ch == 4) a = px[i + 3];
      }
      expected += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of raw bytes; the case
    // name says which image differs.
    EXPECT_TRUE(rgba == expected) << c.name;
  }
}

TEST(WebpEncode, TransportVersionNamesTheEncoder) {
  // Both texts are literals, so a change to the encoder settings or the library number in the
  // version string has to be repeated here.
  EXPECT_TRUE(transport_version().starts_with("lossless-webp-v1-m1-q25-exact-libwebp-"));
  EXPECT_TRUE(transport_version().ends_with("-libwebp-10204")) << transport_version();
}

TEST(WebpEncode, PixelBudgetWaitsUntilPixelsFit) {
  // The two requests add up to 17,000,000 pixels, which must exceed the budget for the second to
  // have to wait.
  auto first = PixelBudget::acquire(16'000'000);
  EXPECT_EQ(PixelBudget::in_flight(), 16'000'000u);
  std::promise<void> acquired;
  std::jthread second([&] {
    auto held = PixelBudget::acquire(1'000'000);
    acquired.set_value();
  });
  auto fut = acquired.get_future();
  // The second cannot have its pixels while the first holds 16,000,000.
  EXPECT_EQ(PixelBudget::in_flight(), 16'000'000u);
  { auto drop = std::move(first); }
  fut.wait();
  // The promise is fulfilled while the second permit is still held, so the join is needed before
  // the count can be relied on to be zero.
  second.join();
  EXPECT_EQ(PixelBudget::in_flight(), 0u);
}

TEST(WebpEncode, UnusableBudgetNeverBlocks) {
  internal::make_budget_unusable_for_tests(true);
  {
    // Two full budgets at once would block for good in the normal state; here both are granted and
    // neither is counted. The inner scope drops them before the budget is made usable again.
    auto a = PixelBudget::acquire(PixelBudget::kBudget);
    auto b = PixelBudget::acquire(PixelBudget::kBudget);
    EXPECT_EQ(PixelBudget::in_flight(), 0u);
  }
  internal::make_budget_unusable_for_tests(false);
}

}  // namespace
}  // namespace app_lib::core::server::webp_transport
