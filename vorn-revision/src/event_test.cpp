/*
 * Tests the event layer's plain data: how an error becomes a detail with code, text and trace, how
 * metadata bytes become typed values, how a blob is cut into entries, and how the tagged union
 * keeps index and payload through moves. No test sends an event, so none needs a running command.
 * A small error set with its own code table and a blob builder serve as fixtures.
 */
#include "vorn-revision/src/event.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "vorn-error-set/src/traced.h"
#include "vorn-revision/src/event/metadata.h"

namespace vorn_revision::event {

namespace leaf = vorn_base::error;
VORN_ERROR_SET(ReportedSet, leaf::NotFound, leaf::Conflict);
template <>
struct ErrorCodes<ReportedSet> {
  // One code per variant in the order of the set, with the internal error last: `NotFound` gives
  // 3, `Conflict` gives 16 and an internal error gives -1.
  static constexpr int32_t codes[] = {3, 16, -1};
};

namespace {

VornString str(std::string_view s) { return VornString::from_bytes(s); }

TEST(VornTraceLocation, MessageWithTraceListsEachEntry) {
  std::vector<VornTraceLocation> one;
  // The empty message selects the form with a column; the entry with text further down drops the
  // 7.
  one.push_back(VornTraceLocation{str("src"), 3, 7, VornString()});
  VornErrorDetail detail{-1, str("failed"), VornArray<VornTraceLocation>::from_vec(std::move(one))};
  EXPECT_EQ(detail.message_with_trace(), "failed\n  at src:3:7");

  std::vector<VornTraceLocation> with_message;
  with_message.push_back(VornTraceLocation{str("src"), 3, 7, str("reading")});
  detail.trace = VornArray<VornTraceLocation>::from_vec(std::move(with_message));
  EXPECT_EQ(detail.message_with_trace(), "failed\n  at src:3 - reading");

  EXPECT_EQ((VornErrorDetail{2, str("plain"), {}}.message_with_trace()), "plain");
}

TEST(VornErrorDetail, FromResultTakesCodeTextAndTrace) {
  EXPECT_EQ(from_result(std::expected<int, ReportedSet>(1)), VornErrorDetail::success());

  std::expected<void, ReportedSet> conflict = vorn_error_set::traced::fail(leaf::Conflict{"a.txt"});
  auto detail = from_result(conflict);
  EXPECT_EQ(detail.code, 16);
  EXPECT_EQ(detail.message.as_bytes(), "Unable to commit when a.txt is still in conflict");
  ASSERT_EQ(detail.trace.size(), 1u);
  EXPECT_EQ(detail.trace[0].file.as_bytes(), __FILE__);
  EXPECT_TRUE(detail.trace[0].message.empty());

  // The context text appears twice: in front of the source's own text in the message, and as the
  // message of the first trace entry.
  auto internal = ReportedSet::internal_with_context(leaf::NotFound{}, "while looking");
  auto internal_detail = from_error(internal);
  EXPECT_EQ(internal_detail.code, -1);
  EXPECT_EQ(internal_detail.message.as_bytes(), "while looking: Not found");
  EXPECT_EQ(internal_detail.trace[0].message.as_bytes(), "while looking");
}

TEST(VornMetadataEventData, ValuesReadAsTheirType) {
  const uint8_t three[] = {1, 2, 3};
  auto binary = VornMetadataEventData::make("k", three, 255);
  ASSERT_TRUE(binary);
  ASSERT_NE(binary->value.as_binary(), nullptr);
  EXPECT_EQ(binary->value.as_binary()->size(), 3u);
  EXPECT_EQ(binary->value.type(), VornMetadataType::Binary);

  auto unknown = VornMetadataEventData::make("k", three, 9);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->value.type(), VornMetadataType::Binary) << "any other code keeps the bytes";

  const uint8_t eight[] = {0x2a, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*VornMetadataEventData::make("n", eight, 5)->value.as_u64(), 42u);
  EXPECT_FALSE(VornMetadataEventData::make("n", three, 5)) << "a u64 needs 8 bytes";
  const uint8_t yes[] = {7};
  EXPECT_TRUE(*VornMetadataEventData::make("b", yes, 2)->value.as_bool());
  const uint8_t text[] = {'h', 'i'};
  EXPECT_EQ(VornMetadataEventData::make("t", text, 6)->value.as_string()->as_bytes(), "hi");
  const uint8_t bad_text[] = {0xff};
  EXPECT_FALSE(VornMetadataEventData::make("t", bad_text, 6));
}

// Writes the layout that `entries` reads: 8 zero bytes, then per entry three little-endian
// numbers, the key and the value. A length of 300 would go out as 0x2c, 0x01, 0, 0.
std::vector<uint8_t> blob(std::initializer_list<std::tuple<std::string, std::vector<uint8_t>, uint32_t>> list) {
  std::vector<uint8_t> out(8, 0);
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const auto& [key, value, type] : list) {
    put(static_cast<uint32_t>(key.size()));
    put(static_cast<uint32_t>(value.size()));
    put(type);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

TEST(MetadataBlob, EntriesAreKeptSkippedOrEndTheReading) {
  EXPECT_TRUE(metadata::entries(std::vector<uint8_t>(8, 0)).empty());
  // Three bytes are fewer than the 8 at which reading starts, so the bounds test has to fail
  // before it subtracts.
  EXPECT_TRUE(metadata::entries(std::vector<uint8_t>(3, 0)).empty());

  // Type 0 drops the second entry and the byte 0xff in its key drops the third; the last one is
  // still read, which shows that a skipped entry does not end the loop.
  auto full = blob({{"a", {1}, 2}, {"zero", {1}, 0}, {"bad\xff", {1}, 2}, {"c", {9, 9}, 255}});
  auto kept = metadata::entries(full);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].key.as_bytes(), "a");
  EXPECT_EQ(kept[1].key.as_bytes(), "c");

  auto cut = blob({{"a", {1}, 2}, {"second", {1, 2, 3, 4, 5, 6, 7, 8}, 5}});
  // The second entry takes 12 + 6 + 8 = 26 bytes. With three cut off its header is still whole,
  // but its stated end lies past the blob.
  cut.resize(cut.size() - 3);
  auto first_only = metadata::entries(cut);
  ASSERT_EQ(first_only.size(), 1u);
  EXPECT_EQ(first_only[0].key.as_bytes(), "a");
}

TEST(VornEvent, VariantsKeepTheirIndexAndPayload) {
  static_assert(VornEvent::kVariantCount == 243);
  static_assert(std::is_same_v<VornEventVariant<22>::type, VornBranchDiffNodeData>);
  // Two variants may share a payload type, so the index alone tells such events apart.
  static_assert(std::is_same_v<VornEventVariant<77>::type, VornEventVariant<78>::type>);
  static_assert(std::is_same_v<VornEventVariant<208>::type, VornRevisionTreeAddCompleteEventData>);
  static_assert(!std::is_same_v<VornEventVariant<210>::type, VornRevisionTreeAddCompleteEventData>);
  static_assert(sizeof(VornRevisionCommitStatsEventData) == 34 * sizeof(uint64_t));
  static_assert(std::is_same_v<decltype(VornEventVariant<102>::type::f1), VornString>);

  auto zero = VornEvent::make<0>(VornEvent0Data{7});
  auto last = VornEvent::make<242>(VornEvent242Data{Id16{{1}}, str("x")});
  auto same_a = VornEvent::make<208>(VornRevisionTreeAddCompleteEventData{1, 2, {3}});
  auto same_b = VornEvent::make<210>(VornEvent210Data{1, 2, {3}});
  EXPECT_EQ(zero.index(), 0u);
  EXPECT_EQ(zero.get_if<0>()->f0, 7u);
  EXPECT_EQ(last.index(), 242u);
  EXPECT_EQ(same_a.index(), 208u);
  EXPECT_EQ(same_b.index(), 210u);
  EXPECT_EQ(same_b.get_if<208>(), nullptr);

  VornEvent moved = std::move(last);
  ASSERT_NE(moved.get_if<242>(), nullptr);
  EXPECT_EQ(moved.get_if<242>()->f1.as_bytes(), "x");
  // The target still holds variant 242 with its string, so the assignment has to replace both
  // payload and tag.
  moved = std::move(zero);
  EXPECT_EQ(moved.index(), 0u);
}

}  // namespace
}  // namespace vorn_revision::event
