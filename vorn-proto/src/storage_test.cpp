/*
 * Checks how storage requests are put on the wire and how storage answers are read back. The
 * request tests serialize a message and look at its raw bytes or at protoc's schema-less dump,
 * because field presence and empty values show up there. The copy tests feed a request to
 * copy_route and compare the source and target it derives. The answer tests fill response messages
 * with out-of-range values and pin how they are narrowed to the core types.
 */
#include "vorn-proto/src/storage.h"

#include <gtest/gtest.h>

#include "vorn-proto/src/model.h"
#include "vorn-proto/src/test_wire.h"

namespace vorn_proto::storage {
namespace {

namespace core = vorn_base::types;
using test_wire::decode_raw;
using test_wire::hex;

// Hash and context get different fill bytes so that a test can tell which half of an address a
// result came from.
core::Address address_of(uint8_t hash_byte, uint8_t context_byte) {
  core::Address a;
  a.hash.bytes.fill(hash_byte);
  a.context.bytes.fill(context_byte);
  return a;
}

TEST(StorageRequests, EmptyFragmentIsStillWrittenWithLengthZero) {
  const auto request = put_request(address_of(1, 2), core::Fragment{}, std::nullopt);
  const std::string bytes = request.SerializeAsString();
  // The address (52 bytes) under key 0x0a, then the fragment: key 0x12, length 0; no payload.
  ASSERT_EQ(bytes.size(), 2u + 52u + 2u);
  // Offset 54 is 2 bytes of key and length plus the 52-byte address: a 32-byte hash and a 16-byte
  // context, each with 2 bytes of its own.
  EXPECT_EQ(hex(bytes.substr(54)), "1200");
  const std::string raw = decode_raw(bytes);
  EXPECT_NE(raw.find("2: \"\"\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("3: "), std::string::npos) << raw;
}

// A payload that is given goes out even when it is empty, so the server can
// tell "no payload" from "a payload of no bytes".
TEST(StorageRequests, APutPayloadIsWrittenExactlyWhenGiven) {
  const struct {
    const char* name;
    std::optional<core::Bytes> payload;
    std::string tail;  // hex of what follows the address and the empty fragment
  } kCases[] = {
      {"absent", std::nullopt, ""},
      {"empty", core::Bytes(), "1a00"},
      {"two bytes", core::Bytes::copy_from(std::vector<uint8_t>{0xca, 0xfe}), "1a02cafe"},
  };
  for (const auto& c : kCases) {
    const std::string bytes = put_request(address_of(1, 2), core::Fragment{}, c.payload).SerializeAsString();
    // Stops before substr(56), which throws when the string is shorter. At exactly 56 bytes it
    // yields an empty tail, which is what the absent case expects.
    ASSERT_GE(bytes.size(), 56u) << c.name;
    EXPECT_EQ(hex(bytes.substr(56)), c.tail) << c.name;
  }
}

TEST(StorageRequests, VerifyWithoutHealCarriesOnlyTheAddress) {
  const std::string bytes = verify_request(address_of(1, 2), /*heal=*/false).SerializeAsString();
  EXPECT_EQ(bytes.size(), 54u);
  // The leading newline ties the search to a top-level field; a field 2 nested inside the address
  // is indented and does not match.
  EXPECT_EQ(decode_raw(bytes).find("\n2: "), std::string::npos);
  const std::string healing = verify_request(address_of(1, 2), /*heal=*/true).SerializeAsString();
  // 0x10 is field 2 as a varint and 01 is true, so healing adds exactly these two bytes.
  EXPECT_EQ(hex(healing.substr(54)), "1001");
}

TEST(StorageRequests, CompareAndSwapPutsExpectedBeforeValue) {
  // All three arguments share one type, so the compiler cannot catch a swap. Distinct fill bytes
  // make one visible.
  core::Hash key, expected, value;
  key.bytes.fill(1);
  expected.bytes.fill(2);
  value.bytes.fill(3);
  const auto request = mutable_compare_and_swap_request(key, expected, value, 4);
  EXPECT_EQ(request.expected(), std::string(32, '\x02'));
  EXPECT_EQ(request.value(), std::string(32, '\x03'));
  EXPECT_EQ(request.key_type(), 4u);
}

// One copy_route input and its outcome. A context_len of 0 leaves target_context unset, and the
// optional byte says both whether a route is expected and which context it has.
struct CopyCase {
  const char* name;
  bool with_source;
  size_t context_len;
  std::optional<uint8_t> target_context_byte;  // nullopt: the request is invalid
};

class StorageCopyRoute : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StorageCopyRoute, TargetIsSourceHashInTargetContext) {
  const auto& c = GetParam();
  vorn::storage::v1::CopyRequest request;
  if (c.with_source) *request.mutable_source_address() = model::to_wire(address_of(7, 8));
  if (c.context_len > 0) request.set_target_context(std::string(c.context_len, '\x09'));
  const auto route = copy_route(request);
  if (!c.target_context_byte) {
    EXPECT_EQ(route, std::nullopt);
    // Leaves before the dereferences below, which need a route.
    return;
  }
  ASSERT_TRUE(route);
  EXPECT_EQ(route->source, address_of(7, 8));
  // The hash stays 7 whatever the context does: 8 is the source's own context used as the
  // fallback, 9 the one given in the request.
  EXPECT_EQ(route->target, address_of(7, *c.target_context_byte));
}

// Lengths 15 and 17 sit on either side of the one accepted non-zero length, 16. The case names
// become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, StorageCopyRoute,
                         ::testing::Values(CopyCase{"emptyTargetIsSourceContext", true, 0, 8},
                                           CopyCase{"sixteenBytes", true, 16, 9},
                                           CopyCase{"fifteenBytesInvalid", true, 15, std::nullopt},
                                           CopyCase{"seventeenBytesInvalid", true, 17, std::nullopt},
                                           CopyCase{"noSourceInvalid", false, 16, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StorageCopy, RequestWithoutTargetLeavesFieldThreeOut) {
  const auto request = copy_request(core::Partition{}, address_of(7, 8), std::nullopt);
  EXPECT_FALSE(request.SerializeAsString().empty());
  EXPECT_EQ(decode_raw(request.SerializeAsString()).find("3: "), std::string::npos);
  // Runs the built request back through copy_route: with no target given, the target equals the
  // source.
  EXPECT_EQ(copy_route(request)->target, address_of(7, 8));
}

// Results are cut to 8 bits, not clamped: 257 is 0x101 and gives 1, and -1 is all ones and gives
// 255.
TEST(StorageAnswers, QueryKeepsTheLowByte) {
  vorn::storage::v1::QueryResponse response;
  response.add_results(257);
  response.add_results(2);
  response.add_results(-1);
  EXPECT_EQ(query_results(response), (std::vector<uint8_t>{1, 2, 255}));
}

// Any healed value other than 0 or 1 has to fold to 2, negative ones included, while corrupted
// passes through beside it.
TEST(StorageAnswers, VerifyHealedOutsideZeroOneIsTwo) {
  vorn::storage::v1::VerifyResponse response;
  response.set_healed(5);
  response.set_corrupted(true);
  EXPECT_EQ(verify_result(response), (VerifyResult{.corrupted = true, .healed = 2}));
  response.set_healed(1);
  EXPECT_EQ(verify_result(response).healed, 1);
  response.set_healed(-3);
  EXPECT_EQ(verify_result(response).healed, 2);
}

// The two inputs are different response types read by the same function name. No bytes give the
// zero hash; 33 bytes give a full 32-byte hash and the extra byte is dropped.
TEST(StorageAnswers, ShortMutableValueIsNoValue) {
  vorn::storage::v1::MutableLoadResponse empty;
  EXPECT_EQ(mutable_value(empty), core::Hash::zero());
  vorn::storage::v1::MutableCompareAndSwapResponse longer;
  longer.set_current_value(std::string(33, '\x05'));
  core::Hash want;
  want.bytes.fill(5);
  EXPECT_EQ(mutable_value(longer), want);
}

}  // namespace
}  // namespace vorn_proto::storage
