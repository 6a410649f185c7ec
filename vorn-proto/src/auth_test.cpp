/*
 * Checks the expiry conversion at its limits and the exact wire form of the requests. Messages are
 * serialized and then either parsed back or printed by decode_raw as field numbers and values, so
 * a field put under the wrong number fails even if the setters agree with each other.
 */
#include "vorn-proto/src/auth.h"

#include <gtest/gtest.h>

#include "vorn-proto/src/test_wire.h"

namespace vorn_proto::auth {
namespace {

using test_wire::decode_raw;

struct ExpiryCase {
  const char* name;
  int64_t expires_at;
  uint64_t want_ms;
};

class AuthExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(AuthExpiry, SecondsToMilliseconds) {
  tolv_wyv::UserToken token;
  token.set_expires_at(GetParam().expires_at);
  // Read back through the wire, as a client receives it.
  tolv_wyv::UserToken back;
  ASSERT_TRUE(back.ParseFromString(token.SerializeAsString()));
  EXPECT_EQ(expiry_ms(back.expires_at()), GetParam().want_ms);
}

// The two cases at the limit differ by one second: the first still multiplies exactly, to
// 18'446'744'073'709'551'000, and the second is capped.
INSTANTIATE_TEST_SUITE_P(Cases, AuthExpiry,
                         ::testing::Values(ExpiryCase{"minusFive", -5, 0}, ExpiryCase{"zero", 0, 0},
                                           ExpiryCase{"plain", 1'700'000'000, 1'700'000'000'000},
                                           ExpiryCase{"lastFitting", int64_t(UINT64_MAX / 1000),
                                                      UINT64_MAX / 1000 * 1000},
                                           ExpiryCase{"overflow", int64_t(UINT64_MAX / 1000) + 1, UINT64_MAX},
                                           ExpiryCase{"max", INT64_MAX, UINT64_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AuthWire, NegativeExpiryTravelsAsTenByteVarint) {
  tolv_wyv::UserToken token;
  token.set_expires_at(-5);
  // The raw view shows the varint as unsigned, so -5 reads as 2^64 - 5.
  EXPECT_EQ(decode_raw(token.SerializeAsString()), "2: 18446744073709551611\n");
}

TEST(AuthRequests, PollWithEmptyTextCarriesOnlyTheCode) {
  // An empty client context leaves no field 2 on the wire at all.
  EXPECT_EQ(decode_raw(get_auth_session_request("", "S1").SerializeAsString()), "1: \"S1\"\n");
  EXPECT_EQ(decode_raw(get_auth_session_request("ctx", "S1").SerializeAsString()), "1: \"S1\"\n2: \"ctx\"\n");
}

TEST(AuthRequests, ResourceListsInOrderWithEmptyRecords) {
  // Unlike a single string field, a repeated one keeps its empty entries, so only an empty list
  // serializes to nothing.
  EXPECT_EQ(multiresource_request({}).SerializeAsString(), "");
  EXPECT_EQ(decode_raw(multiresource_request({"a", "", "b"}).SerializeAsString()), "1: \"a\"\n1: \"\"\n1: \"b\"\n");
}

TEST(AuthRequests, RepositoryResourceIsWyvAndTheHexId) {
  vorn_base::types::Partition id;
  // Sixteen bytes of two hex digits each give the 32 digits after the prefix.
  id.bytes.fill(0xab);
  std::string want = "wyv-";
  for (int i = 0; i < 16; ++i) want += "ab";
  EXPECT_EQ(repository_resource(id), want);
}

}  // namespace
}  // namespace vorn_proto::auth
