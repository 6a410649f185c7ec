/*
 * Feeds hand-written wire bytes, given as hex, to the strict decoder and checks what it accepts
 * and how it reports what it refuses. The table of faults compares the full frame path and the
 * reason, so both the wording and the innermost-first order are pinned. The remaining tests cover
 * the limits from the accepted side as well: nesting depth, key length, skipped unknown fields,
 * packed runs and present but empty messages. Some also run protobuf's own parser on the same
 * bytes to show where the two agree or differ.
 */
#include "vorn-proto/src/strict.h"

#include <gtest/gtest.h>

#include "vorn-proto/gen/vorn/storage/v1/storage.pb.h"
#include "vorn-proto/src/test_wire.h"

namespace vorn_proto::strict {
namespace {

using test_wire::span;
using test_wire::unhex;
using vorn::storage::v1::GetResponse;

// One refused input. The hex may contain spaces, which unhex drops, and the frames are compared as
// a whole, so a missing or extra frame fails the case.
struct FaultCase {
  const char* name;
  const char* hex;
  std::vector<DecodeFrame> frames;  // innermost first
  const char* reason;
};

class StrictFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StrictFaults, NameMessageAndFieldInnermostFirst) {
  const auto& c = GetParam();
  const std::string bytes = unhex(c.hex);
  auto decoded = decode<GetResponse>(span(bytes));
  // Must be fatal, because error() below may be called only when there is no value.
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().frames, c.frames) << decoded.error().to_string();
  EXPECT_EQ(decoded.error().reason, c.reason);
}

// A key is the field number times 8 plus the wire type: 0a is field 1 length-delimited, 7b is 123
// = 15 * 8 + 3, and fe 07 is 126 + 7 * 128 = 1022 = 127 * 8 + 6. In varintElevenBytes the ten ff
// bytes all ask for another, so the walk gives up after the tenth. unclosedGroup ends in a
// truncated varint because the walk tries to read one more key. Case names become test names and
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictFaults,
    ::testing::Values(
        FaultCase{"wrongWireTypeNested",
                  "0a 02 08 01",
                  {{"Address", "hash"}, {"GetResponse", "address"}},
                  "wire type 0 (varint) where 2 (length-delimited) belongs"},
        FaultCase{"wrongWireTypeTop",
                  "18 05",
                  {{"GetResponse", "payload"}},
                  "wire type 0 (varint) where 2 (length-delimited) belongs"},
        FaultCase{
            "truncatedVarint", "22 02 08 80", {{"ItemStatus", "code"}, {"GetResponse", "status"}}, "truncated varint"},
        FaultCase{"truncatedKey", "80", {{"GetResponse", "(key)"}}, "truncated varint"},
        FaultCase{"lengthPastEnd", "1a 05 ab", {{"GetResponse", "payload"}}, "length past the end"},
        FaultCase{"lengthPastEndNested",
                  "0a 03 0a 05 00",
                  {{"Address", "hash"}, {"GetResponse", "address"}},
                  "length past the end"},
        FaultCase{"outerLengthPastEnd", "0a 05 0a 00", {{"GetResponse", "address"}}, "length past the end"},
        FaultCase{"fieldZero", "0a 02 00 00", {{"Address", "(field 0)"}, {"GetResponse", "address"}}, "field number 0"},
        FaultCase{"wireTypeSeven", "0f", {{"GetResponse", "address"}}, "invalid wire type 7"},
        FaultCase{"unknownWireTypeSix", "fe 07", {{"GetResponse", "(field 127)"}}, "invalid wire type 6"},
        FaultCase{"varintElevenBytes",
                  "22 0b 08 ff ff ff ff ff ff ff ff ff ff",
                  {{"ItemStatus", "code"}, {"GetResponse", "status"}},
                  "varint longer than 10 bytes"},
        // Field 1 (address) as a six-byte key: protobuf stops at five.
        FaultCase{"keySixBytes", "8a 80 80 80 80 00 00", {{"GetResponse", "(key)"}}, "key longer than 5 bytes"},
        // A length of zero written in six bytes: protobuf stops at five.
        FaultCase{"lengthSixBytes", "0a 80 80 80 80 80 00", {{"GetResponse", "address"}}, "length longer than 5 bytes"},
        FaultCase{"unknownLengthSixBytes",
                  "fa 07 80 80 80 80 80 00",
                  {{"GetResponse", "(field 127)"}},
                  "length longer than 5 bytes"},
        FaultCase{"unknownGroupKeySixBytes",
                  "7b 88 80 80 80 80 00 01 7c",
                  {{"GetResponse", "(field 15)"}},
                  "key longer than 5 bytes"},
        FaultCase{"invalidUtf8",
                  "22 03 12 01 ff",
                  {{"ItemStatus", "message"}, {"GetResponse", "status"}},
                  "invalid UTF-8 in a string field"},
        FaultCase{"strayEndGroup", "7c", {{"GetResponse", "(field 15)"}}, "end group without its start"},
        FaultCase{"unclosedGroup", "7b 08 01", {{"GetResponse", "(field 15)"}}, "truncated varint"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the bytes of the first table case and pins the rendered sentence, with " in " between
// frames and a colon before the reason.
TEST(Strict, DisplayNamesInnermostFirst) {
  const std::string bytes = unhex("0a 02 08 01");
  auto decoded = decode<GetResponse>(span(bytes));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().to_string(),
            "decoding Address.hash in GetResponse.address: wire type 0 (varint) where 2 (length-delimited) belongs");
}

TEST(Strict, ProtobufAloneTakesTheWrongWireTypeSilently) {
  // Why the walk exists: the plain parser keeps the foreign value as an
  // unknown field and reports success with an empty hash.
  const std::string bytes = unhex("0a 02 08 01");
  GetResponse plain;
  // The inner 08 01 is field 1 as a varint, where the hash needs a length-delimited value.
  ASSERT_TRUE(plain.ParseFromString(bytes));
  EXPECT_TRUE(plain.address().hash().empty());
}

// Since every group has the same number, each end byte closes the innermost one still open, so the
// string is balanced at any depth. Zero groups give an empty string.
std::string nested_groups(int groups) {
  std::string out;
  for (int i = 0; i < groups; ++i) out += '\x7b';  // field 15, start group
  for (int i = 0; i < groups; ++i) out += '\x7c';  // field 15, end group
  return out;
}

TEST(Strict, NestingLimitIsHundredLevels) {
  // The message itself is level 1; 99 groups inside make 100 levels.
  const std::string hundred = nested_groups(99);
  auto ok = decode<GetResponse>(span(hundred));
  EXPECT_TRUE(ok) << ok.error().to_string();

  // The hundredth group would be level 101, one past the limit. Its start byte is enough for the
  // refusal, before any end group is read.
  const std::string hundred_one = nested_groups(100);
  auto deep = decode<GetResponse>(span(hundred_one));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().reason, "nesting deeper than 100 levels");
  // Unknown groups add no frames of their own, so the fault is named by the outer message and the
  // group's number, however deep it sits.
  EXPECT_EQ(deep.error().frames.back(), (DecodeFrame{"GetResponse", "(field 15)"}));
}

TEST(Strict, AFiveByteKeyIsTheLongestRead) {
  // Field 3 (payload) with its key padded to five bytes, as protobuf reads it.
  const std::string bytes = unhex("9a 80 80 80 00 02 6f 6b");
  // The padding adds zero bits: 9a 80 80 80 00 still decodes to 26 = 3 * 8 + 2. The 02 after it is
  // the length and 6f 6b is "ok".
  auto decoded = decode<GetResponse>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->payload(), "ok");
  GetResponse by_protobuf;
  EXPECT_TRUE(by_protobuf.ParseFromString(bytes));
  // One more padding byte leaves the number the same, so the key's length alone decides.
  EXPECT_FALSE(by_protobuf.ParseFromString(unhex("9a 80 80 80 80 00 02 6f 6b")))
      << "a six-byte key, which the walk refuses, is refused by protobuf too";
}

TEST(Strict, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // field 99 varint, field 98 64-bit, field 97 length-delimited, field 96
  // 32-bit, field 95 group holding a varint; then payload "ok".
  const std::string bytes = unhex(
      "98 06 96 01"
      "91 06 01 02 03 04 05 06 07 08"
      "8a 06 03 61 62 63"
      "85 06 01 02 03 04"
      "fb 05 08 01 fc 05"
      "1a 02 6f 6b");
  auto decoded = decode<GetResponse>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // The payload comes last on purpose: it decodes correctly only if each skip consumed exactly its
  // own bytes. A key such as 98 06 is 24 + 6 * 128 = 792 = 99 * 8 + 0.
  EXPECT_EQ(decoded->payload(), "ok");
}

// The same field number appears with two keys, 08 for a single varint and 0a for a packed run.
// Values are expected in wire order across both forms.
TEST(Strict, PackedAndUnpackedValuesMixed) {
  // 1 unpacked, then a packed run of 2 and 3, then 4 unpacked.
  const std::string bytes = unhex("08 01 0a 02 02 03 08 04");
  auto decoded = decode<vorn::storage::v1::QueryResponse>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(std::vector<int32_t>(decoded->results().begin(), decoded->results().end()),
            (std::vector<int32_t>{1, 2, 3, 4}));
}

// The run holds 02 and 80. The first is a whole value; the second asks for another byte that the
// run does not have.
TEST(Strict, PackedRunCutOffNamesTheField) {
  const std::string bytes = unhex("0a 02 02 80");
  auto decoded = decode<vorn::storage::v1::QueryResponse>(span(bytes));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().frames, (std::vector<DecodeFrame>{{"QueryResponse", "results"}}));
  // The varint reader's own reason is kept here; "packed run cut off" is used for fixed-width
  // values.
  EXPECT_EQ(decoded.error().reason, "truncated varint");
}

// 12 00 is field 2 with length 0. The nested walk accepts the empty body, and parsing must still
// mark the field as present, unlike the address, which was not sent.
TEST(Strict, PresentEmptyMessageFieldIsKept) {
  const std::string bytes = unhex("12 00");
  auto decoded = decode<GetResponse>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_TRUE(decoded->has_fragment());
  EXPECT_FALSE(decoded->has_address());
}

}  // namespace
}  // namespace vorn_proto::strict
