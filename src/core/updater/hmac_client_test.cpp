#include "src/core/updater/hmac_client.h"

#include <gtest/gtest.h>

#include <regex>

namespace app_lib::core::updater::hmac_client {
namespace {

TEST(HmacClient, MatchesTheStandardVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacClient, KeyLongerThanABlockSignsLikeItsDigest) {
  const std::string long_key(100, 'k');
  const std::string hex = sha256_hex(long_key);
  std::string digest;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(hmac_sha256_hex(long_key, "s:1:id"), hmac_sha256_hex(digest, "s:1:id"));
}

TEST(HmacClient, TokenIsRecomputableFromTheThreeSignedValues) {
  auto a = SignedRequestHeaders::create("alpha-beta-gamma", "seed-1", "2.2.15");
  auto b = SignedRequestHeaders::create("alpha-beta-gamma", "seed-1", "2.2.15");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->request_token,
            hmac_sha256_hex("alpha-beta-gamma", a->client_session + ":" + a->request_time + ":" + a->request_id));
  const std::regex hex64("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(a->request_token, hex64));
  EXPECT_TRUE(std::regex_match(a->request_id, hex64));
  EXPECT_TRUE(std::regex_match(a->request_time, std::regex("[1-9][0-9]*")));
  EXPECT_NE(a->request_id, b->request_id);
  EXPECT_NE(a->request_token, b->request_token);
}

TEST(HmacClient, HeaderPairsKeepTheirOrderWithEmptyValues) {
  auto h = SignedRequestHeaders::create("k", "", "");
  ASSERT_TRUE(h);
  auto pairs = h->to_header_pairs();
  ASSERT_EQ(pairs.size(), 5u);
  const char* names[] = {"X-Client-Session", "X-Request-Token", "X-Request-Time", "X-Request-Id", "X-Client-Version"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(pairs[i].first, names[i]);
  EXPECT_EQ(pairs[0].second, "");
  EXPECT_EQ(pairs[1].second, hmac_sha256_hex("k", ":" + h->request_time + ":" + h->request_id));
}

}  // namespace
}  // namespace app_lib::core::updater::hmac_client
