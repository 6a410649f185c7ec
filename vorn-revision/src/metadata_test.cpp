/*
 * Exercises Metadata through its public calls and compares the resulting bytes, counts and error
 * texts with literal values, so a change to the stored layout or to a message fails here. Most of
 * the tests work on a value in memory. The two that call serialize drive its coroutine with
 * block_on against a memory_context, and the round trip hands one context to both serialize and
 * deserialize.
 */
#include "vorn-revision/src/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/test_context.h"

namespace vorn_revision::metadata {
namespace {

namespace leaf = vorn_base::error;
using vorn_revision::testing::block_on;
using vorn_revision::testing::memory_context;

// Copies the view into a vector, because std::span has no equality operator for EXPECT_EQ to use.
std::vector<uint8_t> bytes_of(const Metadata& m) { return {m.bytes().begin(), m.bytes().end()}; }

TEST(MetadataTest, OneStringEntryHasTheseExactBytes) {
  Metadata m;
  ASSERT_TRUE(m.set_string("K", "V"));
  // The integers are little-endian u32 values. The total is 22 bytes: 8 of header, 12 of entry
  // header, 1 of key and 1 of value.
  const std::vector<uint8_t> expected = {'a', 't', 'e', 'm', 1,   0,  0, 0,  // header
                                         1,   0,   0,   0,   1,   0,  0, 0,  // key and value lengths
                                         6,   0,   0,   0,   'K', 'V'};      // type string, key, value
  EXPECT_EQ(bytes_of(m), expected);
}

TEST(MetadataTest, SameLengthRewritesInPlaceOtherLengthMovesToTheEnd) {
  Metadata m;
  ASSERT_TRUE(m.set_string("a", "x"));
  ASSERT_TRUE(m.set_string("b", "q"));
  ASSERT_TRUE(m.set_string("a", "y"));
  // Offset 20 skips the 8-byte header and the 12-byte entry header, so it is the first key byte of
  // whichever entry comes first.
  EXPECT_EQ(bytes_of(m)[8 + 12], 'a');  // still first
  EXPECT_EQ(*m.get_string("a"), "y");
  ASSERT_TRUE(m.set_string("a", "yz"));
  EXPECT_EQ(bytes_of(m)[8 + 12], 'b');  // moved behind b
  EXPECT_EQ(*m.get_string("a"), "yz");
  // The entry for b takes 12 + 1 + 1 = 14 bytes and the one for a now takes 12 + 1 + 2 = 15. A
  // total of 37 shows that the old entry was removed, not left behind.
  EXPECT_EQ(m.bytes().size(), 8u + 14 + 15);
}

TEST(MetadataTest, LookupsCheckLengthNotStoredType) {
  Metadata m;
  ASSERT_TRUE(m.set_string("eight", "12345678"));
  ASSERT_TRUE(m.set_string("seven", "1234567"));
  // Eight characters stored as a string still read as a u64, since the length fits.
  EXPECT_TRUE(m.get_u64("eight"));
  auto seven = m.get_u64("seven");
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().to_string(), "metadata type mismatch");
  auto missing = m.get("nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<leaf::FileNotFound>());
  EXPECT_EQ(missing.error().get_if<leaf::FileNotFound>()->resource, "metadata key");
  // set accepts a type code that get_typed does not know; the refusal comes on the typed read.
  ASSERT_TRUE(m.set("odd", std::vector<uint8_t>{1}, 77));
  EXPECT_EQ(m.get_typed("odd").error().to_string(), "unknown metadata value type");
  auto typed = m.get_typed("seven");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->second, interface::VornMetadataType::String);
}

TEST(MetadataTest, EntryLimitCountsKeyValueAndTwentyBytes) {
  Metadata m;
  // With the 1-byte key and 20 bytes of headers this value makes exactly 1048576 bytes, the
  // largest that fits. One more byte is refused.
  std::vector<uint8_t> value(1048556 - 1, 0);
  ASSERT_TRUE(m.set_binary("k", value));
  Metadata n;
  value.push_back(0);
  auto refused = n.set_binary("k", value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().get_if<leaf::Oversized>()->context,
            "metadata entry needing 1048577 bytes exceeds the whole 1048576 byte metadata limit; store large values "
            "as separate blobs and reference them via hash");
  // The refused set must not leave even a header behind.
  EXPECT_TRUE(n.empty());
}

TEST(MetadataTest, CheckBufferRefusesBrokenBlobs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // null: accepted
  };
  // In "value past the end" the lengths ask for 3 bytes and 2 remain. In "huge lengths" an end
  // offset computed in 32 bits would wrap to 18, inside the 20-byte blob, so the sum needs wider
  // arithmetic.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"seven bytes", {'a', 't', 'e', 'm', 1, 0, 0}, "bad metadata header"},
      {"version 2", {'a', 't', 'e', 'm', 2, 0, 0, 0}, "bad metadata header"},
      {"entry header cut", {'a', 't', 'e', 'm', 1, 0, 0, 0, 1, 0, 0, 0, 1}, "truncated metadata entry"},
      {"value past the end",
       {'a', 't', 'e', 'm', 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 'k', 'v'},
       "metadata entry overruns the buffer"},
      {"huge lengths",
       {'a', 't', 'e', 'm', 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 6, 0, 0, 0},
       "metadata entry overruns the buffer"},
  };
  for (const auto& c : cases) {
    auto r = Metadata::check_buffer(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(MetadataTest, RetainInheritedDropsHistoryKeysAndKeysOffTheList) {
  Metadata m;
  ASSERT_TRUE(m.set_string("message", "hi"));
  ASSERT_TRUE(m.set_string("owner", "me"));
  ASSERT_TRUE(m.set_u64("timestamp", 5));
  // Taken before the first retain_inherited call, so both calls start from the same three entries.
  Metadata copy = Metadata::from_checked({m.bytes().begin(), m.bytes().end()});
  EXPECT_EQ(m.retain_inherited(std::nullopt), 2u);
  EXPECT_EQ(*m.get_string("owner"), "me");
  EXPECT_FALSE(m.get("message"));
  // The list names none of the keys, so owner goes as well. The header goes with the last entry,
  // which is why the value is then empty.
  EXPECT_EQ(copy.retain_inherited(std::vector<std::string>{"other"}), 3u);
  EXPECT_TRUE(copy.empty());
}

TEST(MetadataTest, SerializeRoundTripAndEmptyValueWritesNothing) {
  auto context = memory_context();
  Metadata empty;
  auto zero = block_on(Metadata::serialize(empty, context));
  ASSERT_TRUE(zero) << zero.error().debug_string();
  EXPECT_TRUE(zero->is_zero());

  Metadata m;
  ASSERT_TRUE(m.set_string("message", "first"));
  ASSERT_TRUE(m.set_bool("protect", true));
  auto hash = block_on(Metadata::serialize(m, context));
  ASSERT_TRUE(hash) << hash.error().debug_string();
  auto back = block_on(Metadata::deserialize(*hash, context));
  ASSERT_TRUE(back) << back.error().debug_string();
  EXPECT_EQ(bytes_of(*back), bytes_of(m));
  EXPECT_EQ(*back->get_bool("protect"), true);
}

TEST(MetadataTest, OversizedValueIsRefusedBySerialize) {
  Metadata m;
  // Each entry fits the limit by itself, so both sets succeed. The whole is 8 + 2 * (12 + 1 +
  // 600000) = 1200034 bytes, which serialize refuses.
  std::vector<uint8_t> half(600000, 1);
  ASSERT_TRUE(m.set_binary("a", half));
  ASSERT_TRUE(m.set_binary("b", half));
  auto r = block_on(Metadata::serialize(m, memory_context()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<leaf::Oversized>()->context,
            "metadata size 1200034 exceeds 1048576 byte limit; store large values as separate blobs and reference "
            "them via hash");
}

}  // namespace
}  // namespace vorn_revision::metadata
