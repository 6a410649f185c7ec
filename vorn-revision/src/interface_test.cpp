/*
 * Pins down what the interface's value types promise their callers: null data for empty values,
 * terminated text, deep copies, emptied sources after a move, refusal of unknown numbers, and
 * settings derived from several flags. The cases share no state; each builds its own values.
 */
#include "vorn-revision/src/interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorn_revision::interface;

TEST(VornString, EmptyIsNullAndTextIsTerminated) {
  auto empty = VornString::from_bytes(std::string_view());
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(std::move(empty).into_optional());

  auto abc = VornString::from_bytes(std::string_view("abc"));
  ASSERT_NE(abc.data(), nullptr);
  EXPECT_EQ(abc.size(), 3u);
  // Compares four bytes although the size is 3, so the terminator is checked too.
  EXPECT_EQ(std::memcmp(abc.data(), "abc\0", 4), 0);
  EXPECT_STREQ(abc.c_str(), "abc");

  auto one = VornString::from_bytes(std::string_view("x"));
  EXPECT_EQ(std::move(one).into_optional().value(), "x");
  // Reading the moved-from string is intended: into_optional takes the text and must leave null
  // behind.
  EXPECT_EQ(one.data(), nullptr) << "consumed";

  // A present but empty string and an absent one both become null, so the difference does not
  // survive the conversion.
  EXPECT_FALSE(VornString::from_optional(std::string()).data());
  EXPECT_FALSE(VornString::from_optional(std::nullopt).data());
}

// The byte 0xFF never occurs in UTF-8, so both text forms show U+FFFD (EF BF BD) in its place,
// while as_bytes still gives the two original bytes.
TEST(VornString, InvalidUtf8ReadsAsReplacement) {
  const char bytes[] = {'\xff', 'A'};
  auto s = VornString::from_bytes(std::string_view(bytes, 2));
  EXPECT_EQ(s.to_string(),
            "\xEF\xBF\xBD"
            "A");
  std::string shown;
  s.display(shown);
  EXPECT_EQ(shown,
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(s.as_bytes().size(), 2u) << "the bytes themselves are kept";
}

TEST(VornString, CopiesAreDeepAndMovesLeaveEmpty) {
  auto a = VornString::from_bytes(std::string_view("text"));
  VornString b = a;
  // Different pointers with equal contents: the copy owns its own buffer, and equality looks at
  // the text.
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(a, b);
  VornString c = std::move(a);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(c.as_bytes(), "text");
  EXPECT_EQ(VornString::from_path("/tmp/x y").as_bytes(), "/tmp/x y");
}

TEST(VornArray, AdoptsAndReleasesItsElements) {
  auto empty = VornArray<VornString>::from_vec({});
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);

  std::vector<VornString> items;
  for (int i = 0; i < 3; ++i) items.push_back(VornString::from_bytes(std::to_string(i)));
  auto array = VornArray<VornString>::from_vec(std::move(items));
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[2].as_bytes(), "2");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(array.data()) % alignof(VornString), 0u);
  std::string debug;
  debug_strings(array, debug);
  EXPECT_EQ(debug, "[0, 1, 2]");

  // Three strings were listed one by one; seventeen are reported by their count alone.
  std::vector<VornString> many(17);
  auto big = VornArray<VornString>::from_vec(std::move(many));
  debug.clear();
  debug_strings(big, debug);
  EXPECT_EQ(debug, "[17 items...]");

  auto moved = std::move(array);
  EXPECT_EQ(array.data(), nullptr);
  EXPECT_EQ(moved.size(), 3u);
}

TEST(VornMetadataType, OnlyTheListedValuesConvert) {
  // The refused values sit at the edges of the valid ones, 1 to 6 and 255.
  for (uint32_t bad : {0u, 7u, 254u, 256u}) {
    auto r = metadata_type_from_u32(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "unknown metadata value type");
  }
  EXPECT_EQ(metadata_type_from_u32(255).value(), VornMetadataType::Binary);
  EXPECT_EQ(metadata_type_from_u32(6).value(), VornMetadataType::String);
  EXPECT_EQ(to_string(VornBranchLocation::Remote), "remote");
  // A number outside the enumeration still gets a text, "local".
  EXPECT_EQ(to_string(static_cast<VornBranchLocation>(7)), "local");
}

TEST(VornGlobalArgs, DerivedSettings) {
  struct Interval {
    uint64_t in;
    int64_t out_ms;
  };
  // Zero selects 100 ms, other values below 10 are raised to 10, and larger ones pass unchanged: 5
  // gives 10, 11 gives 11.
  for (auto c :
       {Interval{0, 100}, Interval{1, 10}, Interval{5, 10}, Interval{10, 10}, Interval{11, 11}, Interval{2500, 2500}})
    EXPECT_EQ(VornGlobalArgs::event_interval(c.in).count(), c.out_ms) << c.in;

  EXPECT_FALSE(VornGlobalArgs::store_keep_alive_duration(false, 30)) << "VORN_STORE_RETAIN is not set in tests";
  // With the flag set, a duration of 0 becomes 10, while 30 is kept.
  EXPECT_EQ(VornGlobalArgs::store_keep_alive_duration(true, 0).value().count(), 10);
  EXPECT_EQ(VornGlobalArgs::store_keep_alive_duration(true, 30).value().count(), 30);

  VornGlobalArgs args;
  EXPECT_EQ(args.search_location(), 0);
  args.search_remote = true;
  EXPECT_EQ(args.search_location(), 1);
  args.offline = true;
  // search_remote is still set here and below, so offline and local_only each override it: the
  // result is 2, not 1.
  EXPECT_EQ(args.search_location(), 2);
  args.offline = false;
  args.local_only = true;
  EXPECT_EQ(args.search_location(), 2);
}

TEST(VornGlobalArgs, TokensNeverAppearInDebugText) {
  VornGlobalArgs args;
  args.identity = VornString::from_bytes(std::string_view("ada"));
  args.access_token = VornString::from_bytes(std::string_view("secret-access-123"));
  args.identity_token = VornString::from_bytes(std::string_view("secret-identity-456"));
  VornGlobalArgs copy = args;
  EXPECT_EQ(copy.access_token.as_bytes(), "secret-access-123") << "cloned field by field";
  // Both tokens begin with "secret", so one search covers them both, and it runs on the copy,
  // which does hold them.
  const std::string debug = copy.debug_string();
  EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
  EXPECT_NE(debug.find("access_token: <redacted>"), std::string::npos) << debug;
  EXPECT_NE(debug.find("identity: \"ada\""), std::string::npos) << debug;
}

}  // namespace
