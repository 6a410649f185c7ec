// The BLAKE3 build (portable code plus assembly kernels chosen at run time)
// checked against BLAKE3's published test vectors.
#include <blake3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// The vectors' input of length n is the byte sequence 0, 1, ..., 250, 0, 1, ...
std::vector<uint8_t> vector_input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::string hash_hex(const std::vector<uint8_t>& in) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, in.data(), in.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return hex(out, sizeof out);
}

TEST(Blake3Vectors, PublishedHashes) {
  EXPECT_EQ(hash_hex(vector_input(0)), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash_hex(vector_input(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  EXPECT_EQ(hash_hex({'a', 'b', 'c'}), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Large inputs go through the SIMD kernels; feeding the same bytes in small
// pieces goes through the one-chunk path. Both must agree.
TEST(Blake3Vectors, SimdAndIncrementalAgree) {
  for (size_t n : {1023u, 1024u, 1025u, 8192u, 102400u, 1u << 20}) {
    auto in = vector_input(n);
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (size_t off = 0; off < n; off += 7) blake3_hasher_update(&h, in.data() + off, std::min<size_t>(7, n - off));
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    EXPECT_EQ(hex(out, sizeof out), hash_hex(in)) << n;
  }
}

}  // namespace
