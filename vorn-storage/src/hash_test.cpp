#include "vorn-storage/src/hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace vorn_storage::hash;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// BLAKE3's published vectors: input of length n is 0, 1, ..., 250, 0, 1, ...
std::vector<uint8_t> blake3_input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

TEST(HashSlice, MatchesPublishedBlake3Vectors) {
  const std::pair<size_t, const char*> vectors[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& [n, hex] : vectors) {
    EXPECT_EQ(hash_slice(blake3_input(n)).to_string(), hex) << n;
  }
}

TEST(HashFunctionArg, FeedsTagTextAndBytesBackToBack) {
  const std::array<uint8_t, 3> tag = {'b', 'r', 'n'};
  std::string text = "main";
  std::vector<uint8_t> extra = {1, 2, 3, 4};

  std::string joined = "brnmain";
  EXPECT_EQ(hash_function_arg(tag, text, {}), hash_slice(bytes_of(joined)));
  joined += std::string(extra.begin(), extra.end());
  EXPECT_EQ(hash_function_arg(tag, text, extra), hash_slice(bytes_of(joined)));
  // No separators: moving a byte between text and bytes changes nothing.
  EXPECT_EQ(hash_function_arg(tag, "mai", bytes_of("n\x01\x02\x03\x04")), hash_slice(bytes_of(joined)));
}

TEST(HashFunctionArgsSlice, FeedsTheModificationTimeLabel) {
  const std::array<uint8_t, 3> tag = {'f', 'm', 't'};
  std::array<uint8_t, 16> id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
  std::string path = "scenes/shot 01.blend";

  std::string joined = "fmtfile-mtime";
  joined.append(id.begin(), id.end());
  joined += path;
  EXPECT_EQ(hash_function_args_slice(tag, id, bytes_of(path)), hash_slice(bytes_of(joined)));
}

TEST(HashString, PublishedXxh3Vectors) {
  EXPECT_EQ(hash_string(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(hash_string(std::string(1, '\0')), 0xC44BDFF4074EECDBull);

  // The library against xxHash's own sanity vectors (its generated buffer is
  // not text, so it is hashed directly).
  std::vector<uint8_t> buffer(2367);
  uint64_t gen = 2654435761u;
  for (auto& b : buffer) {
    b = static_cast<uint8_t>(gen >> 56);
    gen *= 11400714785074694797ull;
  }
  const std::pair<size_t, uint64_t> vectors[] = {
      {6, 0x27B56A84CD2D7325ull},   {12, 0xA713DAF0DFBB77E7ull},  {24, 0xA3FE70BF9D3510EBull},
      {48, 0x397DA259ECBA1F11ull},  {80, 0xBCDEFBBB2C47C90Aull},  {195, 0xCD94217EE362EC3Aull},
      {403, 0xCDEB804D65C6DEA4ull}, {512, 0x617E49599013CB6Bull},
  };
  for (const auto& [n, want] : vectors) EXPECT_EQ(XXH3_64bits(buffer.data(), n), want) << n;
}

TEST(HashString, ComparesWithoutCase) {
  struct Case {
    std::string a;
    std::string b;
  };
  const Case same[] = {
      {"Scene.Blend", "scene.blend"},
      {"ABCXYZ@[`{", "abcxyz@[`{"},  // only A to Z move on the short path
      // 65 bytes take the Unicode path and must agree with the short path's result.
      {std::string(65, 'Q'), std::string(65, 'q')},
      {"Straße/ÄRGER", "straße/ärger"},
      {"ΟΔΟΣ", "οδος"},  // a final capital sigma becomes the final form
      {"ΣΟΦΟΣ ΟΔΟΣ", "σοφος οδος"},
  };
  for (const auto& c : same) EXPECT_EQ(hash_string(c.a), hash_string(c.b)) << c.a;

  EXPECT_EQ(hash_string("ABC"), XXH3_64bits("abc", 3));
  std::string long_lower(65, 'q');
  EXPECT_EQ(hash_string(std::string(65, 'Q')), XXH3_64bits(long_lower.data(), long_lower.size()));
  // Full mapping: one character may become two (U+0130 is i with U+0307 after it).
  std::string dotted = "i\xcc\x87";
  EXPECT_EQ(hash_string("\xc4\xb0"), XXH3_64bits(dotted.data(), dotted.size()));
  std::string sigma = "\xcf\x83\xce\xbf\xcf\x86\xce\xbf\xcf\x82";  // σοφος with the final ς
  EXPECT_EQ(hash_string("ΣΟΦΟΣ"), XXH3_64bits(sigma.data(), sigma.size()));
  EXPECT_NE(hash_string("scene-a"), hash_string("scene-b"));
}

}  // namespace
