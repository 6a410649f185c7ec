// Encoding, URL, time, fan-out and stream helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-revision/src/util/collect_stream.h"
#include "vorn-revision/src/util/encoding.h"
#include "vorn-revision/src/util/fan_out.h"
#include "vorn-revision/src/util/time.h"
#include "vorn-revision/src/util/url.h"

namespace {

using namespace vorn_revision::util;
using Bytes = std::vector<uint8_t>;

TEST(BomDecoding, ByteOrderMarks) {
  struct Case {
    Bytes in;
    std::optional<encoding::Bom> bom;
    size_t rest;
  };
  // The UTF-32 little-endian mark FF FE 00 00 begins with the UTF-16 one, FF FE, so the longer
  // mark has to win: five bytes in, four taken as the mark, one left. Input without a mark comes
  // back whole.
  const Case cases[] = {
      {{0xFF, 0xFE, 0x00, 0x00, 1}, encoding::Bom::Utf32, 1},
      {{0x00, 0x00, 0xFE, 0xFF}, encoding::Bom::Utf32, 0},
      {{0xFF, 0xFE, 0x41, 0x00}, encoding::Bom::Utf16Le, 2},
      {{0xFE, 0xFF}, encoding::Bom::Utf16Be, 0},
      {{0xEF, 0xBB, 0xBF, 0x41}, encoding::Bom::Utf8, 1},
      {{0x41, 0x42}, std::nullopt, 2},
      {{}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto [bom, rest] = encoding::split_bom(c.in);
    EXPECT_EQ(bom, c.bom);
    EXPECT_EQ(rest.size(), c.rest);
  }
  EXPECT_TRUE(encoding::is_utf16_bom(Bytes{0xFE, 0xFF}));
  EXPECT_FALSE(encoding::is_utf16_bom(Bytes{0xFF, 0xFE, 0, 0}));
}

TEST(BomDecoding, DisplayDecodingNeverFails) {
  EXPECT_EQ(encoding::decode_text_for_display(Bytes{0xFF, 0xFE, 0x41, 0x00}), "A");
  EXPECT_EQ(encoding::decode_text_for_display(Bytes{0xFE, 0xFF, 0x00, 0x41}), "A");
  EXPECT_EQ(encoding::decode_text_for_display(Bytes{0xEF, 0xBB, 0xBF, 0x41}), "A");
  // UTF-32 is not decoded here: the mark bytes FF and FE each turn into U+FFFD and the other six
  // bytes pass through. The length 6 is needed because the expected text holds zero bytes, at
  // which a plain literal would end.
  EXPECT_EQ(encoding::decode_text_for_display(Bytes{0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}),
            std::string("\xEF\xBF\xBD\xEF\xBF\xBD") + std::string("\0\0A\0\0\0", 6));
  // The units are D800, which has no partner, then 0041. The literal is split because an A right
  // after \xBD would be read as part of the hex escape.
  EXPECT_EQ(encoding::decode_text_for_display(Bytes{0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00, 0x42}),
            "\xEF\xBF\xBD"
            "A")
      << "an unpaired surrogate is replaced and a last odd byte ignored";
}

TEST(BomDecoding, StrictDecodersNameTheFault) {
  EXPECT_EQ(encoding::decode_utf8(Bytes{'o', 'k'}).value(), "ok");
  struct Case {
    Bytes in;
    const char* error;
  };
  // In a multi-byte sequence the count covers the bytes before the one that broke it: E2 82
  // followed by y gives 2, while ED, whose next byte A0 would make a surrogate, gives 1. Input
  // that merely stops too soon is called incomplete instead.
  const Case utf8[] = {
      {{'a', 0xFF}, "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {{0xE2, 0x82}, "not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {{'x', 0xE2, 0x82, 'y'}, "not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},
      {{0xED, 0xA0, 0x80}, "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF0, 0x9F, 0x98, 'a'}, "not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const auto& c : utf8) EXPECT_EQ(encoding::decode_utf8(c.in).error(), c.error);

  EXPECT_EQ(encoding::decode_utf16(Bytes{0x41, 0x00, 0x42}, false).error(), "UTF-16 LE ends mid code unit");
  EXPECT_EQ(encoding::decode_utf16(Bytes{0xD8, 0x00, 0x00, 0x41}, true).error(),
            "not valid UTF-16 BE: unpaired surrogate found: d800");
  // D83D and DE00, stored low byte first, form the surrogate pair for U+1F600, which takes four
  // bytes in UTF-8.
  EXPECT_EQ(encoding::decode_utf16(Bytes{0x3D, 0xD8, 0x00, 0xDE}, false).value(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(encoding::refuse_utf32(), "UTF-32 is not a supported encoding");
  // The cut-off sequence F0 9F yields one replacement character, not one per byte.
  EXPECT_EQ(encoding::lossy_utf8(Bytes{'a', 0xF0, 0x9F, 'b'}),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RemoteUrl, RemoteUrlsCompareByHostAndPath) {
  EXPECT_EQ(url::normalize_remote_url("vorns://host/repo/"), "host/repo");
  EXPECT_EQ(url::normalize_remote_url("wyvs://host/repo"), "host/repo");
  EXPECT_EQ(url::normalize_remote_url("host//"), "host");
  // Only the first :// ends the scheme; a later one stays in the result.
  EXPECT_EQ(url::normalize_remote_url("a://b://c"), "b://c");
}

TEST(MillisTime, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  // 3 s and 4.999999 ms come to 3004.999999 ms, and the fraction is dropped, not rounded up.
  EXPECT_EQ(time::modified_millis(system_clock::time_point(seconds(3) + nanoseconds(4'999'999))), 3004u);
  EXPECT_EQ(time::modified_millis(system_clock::time_point(-seconds(5))), 0u);
  const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(time::timestamp(), before);
  EXPECT_GE(time::modified_millis(), static_cast<uint64_t>(before));
}

TEST(FanOut, SharedAncestorsOfNeighbours) {
  auto run = [](std::initializer_list<const char*> in) {
    std::vector<path::RelativePath> paths;
    for (const char* t : in) paths.push_back(path::RelativePath::from_str(t));
    std::vector<std::string> out;
    for (auto& d : fan_out::shared_ancestors(paths)) out.push_back(d.path);
    return out;
  };
  EXPECT_EQ(run({"a/b/c", "a/b/d", "a/e"}), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(run({"a/b/c"}).empty());
  EXPECT_TRUE(run({"a/x", "b/y", "c"}).empty());
  // Results come ordered by depth, so z, one level deep, precedes x/y, and x/y is listed once
  // although two neighbouring pairs share it.
  EXPECT_EQ(run({"x/y/1", "x/y/2", "x/y/3", "z/1", "z/2"}), (std::vector<std::string>{"x", "z", "x/y"}));
}

TEST(FanOut, RecordAndFindTheNearestCreatedAncestor) {
  std::vector<path::DepthPath> ancestors = {path::DepthPath::make("a"), path::DepthPath::make("a/b")};
  fan_out::FanOutMap<int> map;
  using R = std::expected<std::optional<int>, std::string>;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((fan_out::record_created<int, std::string>(ancestors, 0, R(1), map)));
  EXPECT_TRUE((fan_out::record_created<int, std::string>(ancestors, 1, R(std::nullopt), map)));
  EXPECT_EQ((fan_out::record_created<int, std::string>(ancestors, 1, R(std::unexpected("boom")), map)).error(), "boom");
  EXPECT_TRUE((fan_out::record_created<int, std::string>(ancestors, 0, R(7), map)));
  // Only index 0 left an entry: the empty result and the error at index 1 stored nothing, and 7
  // replaced the earlier 1.
  EXPECT_EQ(map.size(), 1u);

  auto hit = fan_out::longest_ancestor<int>("a/b/c", map);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, "a");
  EXPECT_EQ(*hit->second, 7);
  fan_out::FanOutMap<int> only_self{{"a/b/c", 1}};
  // A path does not count as its own ancestor.
  EXPECT_FALSE(fan_out::longest_ancestor<int>("a/b/c", only_self));
  EXPECT_FALSE(fan_out::longest_ancestor<int>("a", map));
}

TEST(CollectStream, KeepsValuesUntilTheFirstError) {
  std::vector<int> values;
  std::optional<std::string> first;
  using R = std::expected<int, std::string>;
  // The list's elements are const, so each is copied into `item` before it is moved on. After E1
  // the value 2 is dropped and E2 does not replace E1.
  for (R item : {R(1), R(std::unexpected("E1")), R(2), R(std::unexpected("E2"))})
    collect_stream::absorb(std::move(item), values, first);
  EXPECT_EQ(values, std::vector<int>{1});
  EXPECT_EQ(first, "E1");
}

}  // namespace
