/*
 * Checks the lock conversions by the values read back and the requests by their raw bytes.
 * decode_raw shows serialized bytes as field numbers and values, so the expected texts pin both
 * the numbering and which fields are left out. A shared sample resource with recognisable fill
 * bytes serves the tests that need a full one.
 */
#include "vorn-proto/src/lock.h"

#include <gtest/gtest.h>

#include "vorn-proto/src/test_wire.h"

namespace vorn_proto::lock {
namespace {

namespace core = vorn_base::types;
using test_wire::decode_raw;

LockResource resource() {
  LockResource r{.description = "scene.blend"};
  // 0x42 is 'B', which could be a tag for field 8 with a length, but that length would be 66 with
  // only 14 bytes left, so this field is shown as text too.
  r.branch.bytes.fill(0x42);
  r.hash.bytes.fill(0x47);  // 'G' cannot start a field: protoc shows it as text
  return r;
}

TEST(LockConvert, LockWithoutResourceOrTime) {
  wyv::lock::Lock lock;
  lock.set_owner("ana");
  EXPECT_EQ(from_wire(lock), (LockData{.owner = "ana"}));
}

TEST(LockConvert, TimeDropsTheSubMillisecondRemainder) {
  wyv::lock::Lock lock;
  lock.mutable_locked_at()->set_seconds(5);
  lock.mutable_locked_at()->set_nanos(999'999'999);
  const std::string bytes = lock.SerializeAsString();
  EXPECT_EQ(decode_raw(bytes), "3 {\n  1: 5\n  2: 999999999\n}\n");
  // 5 * 1000 + 999'999'999 / 1'000'000 = 5000 + 999; rounding instead of dropping would give 6000.
  EXPECT_EQ(from_wire(lock).locked_at_ms, 5'999u);
}

TEST(LockConvert, ShortFieldsReadAsZero) {
  wyv::lock::Lock lock;
  // One byte short of a context, while the hash below is 8 bytes too long; its first 32 bytes
  // equal the sample's hash.
  lock.mutable_resource()->set_branch(std::string(15, '\x01'));
  lock.mutable_resource()->set_hash(std::string(40, '\x47'));
  lock.mutable_resource()->set_description("d");
  const LockData data = from_wire(lock);
  EXPECT_EQ(data.branch, core::Context::zero());
  EXPECT_EQ(data.hash, resource().hash);
  EXPECT_EQ(data.description, "d");
}

TEST(LockRequests, AdminTextChoosesAdminLockAndEmptyTextIsLeftOut) {
  const auto plain = lock_request({resource()}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<wyv::lock::LockRequest>(plain));
  const auto admin = lock_request({resource()}, std::string());
  ASSERT_TRUE(std::holds_alternative<wyv::lock::AdminLockRequest>(admin));
  const std::string bytes = std::get<wyv::lock::AdminLockRequest>(admin).SerializeAsString();
  EXPECT_EQ(decode_raw(bytes), "1 {\n  1: \"" + std::string(16, 'B') + "\"\n  2: \"" + std::string(32, 'G') +
                                   "\"\n  3: \"scene.blend\"\n}\n");
  const auto texted = lock_request({}, std::string("why"));
  // With no resources, field 1 is missing and only the text remains.
  EXPECT_EQ(decode_raw(std::get<wyv::lock::AdminLockRequest>(texted).SerializeAsString()), "2: \"why\"\n");
}

TEST(LockRequests, EmptyListsAndQueriesAreEmptyMessages) {
  EXPECT_EQ(status_request({}).SerializeAsString(), "");
  EXPECT_EQ(unlock_request({}).SerializeAsString(), "");
  EXPECT_EQ(query_request(std::nullopt, std::nullopt, std::nullopt).SerializeAsString(), "");
  // A given empty text is sent.
  EXPECT_EQ(decode_raw(query_request(std::nullopt, std::string(), std::nullopt).SerializeAsString()), "2: \"\"\n");
}

TEST(LockRequests, ObliterateAlwaysSendsBothFields) {
  const std::string bytes = obliterate_request(core::Address{}).SerializeAsString();
  // Two bytes of tag and length around the address, then 2 + 32 for the hash and 2 + 16 for the
  // context. Zero bytes still count, since a bytes field is left out only when its length is 0.
  EXPECT_EQ(bytes.size(), 2u + 52u);
}

TEST(LockConvert, UnlockAnswerGivesResourcesBack) {
  wyv::lock::UnlockResponse response;
  *response.add_resources() = to_wire(resource());
  // Goes out through to_wire and back through from_wire; the defaulted == compares description,
  // branch and hash.
  EXPECT_EQ(resources(response), std::vector<LockResource>{resource()});
}

}  // namespace
}  // namespace vorn_proto::lock
