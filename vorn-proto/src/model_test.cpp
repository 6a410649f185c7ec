/*
 * Checks the model conversions against the values read back and the exact bytes on the wire. Where
 * the form of the input matters, a message is serialized and parsed again with strict::decode
 * before from_wire sees it, so that odd lengths and wide varints are tested as they would arrive.
 * Two parameterized fixtures run tables of named cases, one for the lengths of address fields and
 * one for status codes; the other tests stand alone.
 */
#include "vorn-proto/src/model.h"

#include <gtest/gtest.h>

#include "vorn-proto/src/strict.h"
#include "vorn-proto/src/test_wire.h"

namespace vorn_proto::model {
namespace {

namespace core = vorn_base::types;
using test_wire::decode_raw;
using test_wire::span;
using test_wire::unhex;

core::Hash filled_hash(uint8_t byte) {
  core::Hash h;
  h.bytes.fill(byte);
  return h;
}

TEST(ModelAddress, ZeroContextAddressIsFiftyTwoBytes) {
  // 'g' (0x67) cannot start a field, so protoc shows the hash as text.
  const core::Address address{.hash = filled_hash('g'), .context = core::Context::zero()};
  const std::string bytes = to_wire(address).SerializeAsString();
  // 2 + 32 bytes for the hash and 2 + 16 for the context, each pair being a tag and a length.
  ASSERT_EQ(bytes.size(), 52u);
  // 0x0a is field 1 with a length, 0x20 the 32 bytes that follow; 0x12 is field 2 and 0x10 its 16
  // bytes.
  EXPECT_EQ(bytes, "\x0a\x20" + std::string(32, 'g') + "\x12\x10" + std::string(16, '\0'));
  std::string zeros;
  // Each zero byte is printed as a backslash and three octal digits, so the expected text needs
  // the backslash itself escaped.
  for (int i = 0; i < 16; ++i) zeros += "\\000";
  EXPECT_EQ(decode_raw(bytes), "1: \"" + std::string(32, 'g') + "\"\n2: \"" + zeros + "\"\n");
  EXPECT_EQ(from_wire(to_wire(address)), address);
}

// The lengths to send and whether each field should survive the reading. A field is kept from 32
// bytes on for the hash and from 16 on for the context; a longer one counts as kept, cut to its
// first bytes.
struct AddressCase {
  const char* name;
  size_t hash_len;
  size_t context_len;
  bool hash_kept;
  bool context_kept;
};

class ModelAddressRead : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ModelAddressRead, ShortFieldsReadAsZero) {
  const auto& c = GetParam();
  std::string hash_bytes, context_bytes;
  // The bytes count up from 1, so a cut at the wrong end would show: of 40 bytes, 1 to 32 must
  // remain and 33 to 40 go. The context starts at 0x40, which would reveal swapped fields.
  for (size_t i = 0; i < c.hash_len; ++i) hash_bytes += char(i + 1);
  for (size_t i = 0; i < c.context_len; ++i) context_bytes += char(0x40 + i);
  vorn::model::v1::Address wire;
  wire.set_hash(hash_bytes);
  wire.set_context(context_bytes);
  const std::string bytes = wire.SerializeAsString();
  // The wire carries the lengths as given; only the reading cuts or zeroes them.
  const std::string raw = decode_raw(bytes);
  // The quoted form is expected because the first hash byte is 0x01, a tag with field number 0,
  // which cannot begin a nested message.
  if (c.hash_len > 0) {
    EXPECT_NE(raw.find("1: \""), std::string::npos) << raw;
  }
  // An empty bytes field is not serialized, so length 0 also covers a field that was never sent.
  if (c.context_len == 0) {
    EXPECT_EQ(raw.find("2: "), std::string::npos) << raw;
  }

  auto decoded = strict::decode<vorn::model::v1::Address>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  const core::Address address = from_wire(*decoded);
  core::Hash want_hash;
  // copy_n does not check the source, so a case may set hash_kept only with a hash_len of at least
  // 32, and context_kept likewise with at least 16.
  if (c.hash_kept) std::copy_n(hash_bytes.begin(), 32, want_hash.bytes.begin());
  core::Context want_context;
  if (c.context_kept) std::copy_n(context_bytes.begin(), 16, want_context.bytes.begin());
  EXPECT_EQ(address.hash, want_hash);
  EXPECT_EQ(address.context, want_context);
}

// Covers one byte short for each field, a hash that is too long, and empty fields. In the short
// cases the other field has its full size, which shows that one bad field does not clear its
// neighbour.
INSTANTIATE_TEST_SUITE_P(Cases, ModelAddressRead,
                         ::testing::Values(AddressCase{"hash31", 31, 16, false, true},
                                           AddressCase{"hash40", 40, 16, true, true},
                                           AddressCase{"context15", 32, 15, true, false},
                                           AddressCase{"contextEmpty", 32, 0, true, false},
                                           AddressCase{"empty", 0, 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelAddress, AbsentStaysAbsent) {
  // The cast names the pointer overload, the one that can report absence.
  EXPECT_EQ(from_wire(static_cast<const vorn::model::v1::Address*>(nullptr)), std::nullopt);
  vorn::model::v1::Address empty;
  EXPECT_EQ(from_wire(&empty), (core::Address{}));
}

TEST(ModelFragment, FieldByFieldAndZeroIsEmpty) {
  const core::Fragment header{.flags = 0x8, .size_payload = 40, .size_content = 300000};
  EXPECT_EQ(from_wire(to_wire(header)), header);
  // Zero integers are left off the wire, so a header of zeros takes no bytes at all.
  EXPECT_EQ(to_wire(core::Fragment{}).SerializeAsString(), "");
}

TEST(ModelFragment, WideFlagsVarintKeepsLowThirtyTwoBits) {
  // flags = 0x1_0000_0008 as a 5-byte varint.
  const std::string bytes = unhex("08 88 80 80 80 10");
  // After the tag 08, the byte 88 gives the low bits 8 and the last byte 10 adds 16 << 28 = 2^32,
  // together 4294967304.
  EXPECT_EQ(decode_raw(bytes), "1: 4294967304\n");
  auto decoded = strict::decode<vorn::model::v1::Fragment>(span(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // The field holds 32 bits, so parsing drops the 2^32 and leaves 8.
  EXPECT_EQ(from_wire(*decoded).flags, 0x8u);
}

struct StatusCase {
  const char* name;
  int32_t code;
  grpc::StatusCode want;
};

class ModelItemStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ModelItemStatus, CodeOutsideRangeIsUnknown) {
  vorn::model::v1::ItemStatus status;
  status.set_code(GetParam().code);
  status.set_message("m");
  // Every status travels as the code's varint; -1 takes ten bytes.
  const std::string bytes = status.SerializeAsString();
  // A negative int32 is sign-extended to 64 bits on the wire and printed unsigned, so -1 appears
  // as 18446744073709551615; the casts build the same number.
  EXPECT_EQ(decode_raw(bytes), "1: " + std::to_string(uint64_t(int64_t(GetParam().code))) + "\n2: \"m\"\n");
  EXPECT_EQ(item_status(&status).error_code(), GetParam().want);
}

// 17 and -1 lie just outside the two ends of the range, 16 is the last code inside it, and 5 is an
// ordinary one.
INSTANTIATE_TEST_SUITE_P(Cases, ModelItemStatus,
                         ::testing::Values(StatusCase{"seventeen", 17, grpc::StatusCode::UNKNOWN},
                                           StatusCase{"minusOne", -1, grpc::StatusCode::UNKNOWN},
                                           StatusCase{"sixteen", 16, grpc::StatusCode::UNAUTHENTICATED},
                                           StatusCase{"five", 5, grpc::StatusCode::NOT_FOUND}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelItemStatus, AbsentOrZeroIsSuccessWhateverTheMessage) {
  EXPECT_TRUE(item_status(nullptr).ok());
  vorn::model::v1::ItemStatus status;
  // The code is never set and so reads as 0, which makes the outcome a success despite the text.
  status.set_message("ignored");
  EXPECT_TRUE(item_status(&status).ok());
}

TEST(ModelRecords, ShortIdsAndHashesReadAsZero) {
  vorn::model::v1::Branch branch;
  // Id and latest are one byte short and must read as zero; metadata is one byte long and keeps
  // its first 32 bytes.
  branch.set_id(std::string(15, '\x01'));
  branch.set_latest(std::string(31, '\x02'));
  branch.set_metadata(std::string(33, '\x03'));
  branch.set_name("main");
  auto* point = branch.add_stack();
  point->set_branch_id(std::string(16, '\x04'));
  point->set_revision_signature(std::string(32, '\x05'));
  const BranchRecord record = from_wire(branch);
  EXPECT_EQ(record.id, core::Context::zero());
  EXPECT_EQ(record.latest, core::Hash::zero());
  EXPECT_EQ(record.metadata, filled_hash(3));
  EXPECT_EQ(record.name, "main");
  ASSERT_EQ(record.stack.size(), 1u);
  EXPECT_EQ(record.stack[0].revision, filled_hash(5));

  vorn::model::v1::Repository repository;
  // A short branch id next to a full repository id in one message: the first reads as zero, the
  // second is kept.
  repository.set_default_branch_id(std::string(15, '\x07'));
  repository.set_id(std::string(16, '\x08'));
  const RepositoryRecord repo = from_wire(repository);
  EXPECT_EQ(repo.default_branch_id, core::Context::zero());
  EXPECT_EQ(repo.id.bytes[0], 8);
}

}  // namespace
}  // namespace vorn_proto::model
