/*
 * Checks ASCII-only case folding from three sides: the copying and in-place folds must agree,
 * equality must hold in both argument orders, and a prefix must match without regard to case.
 * Table cases sit at the borders of the letter ranges and in UTF-8 bytes, where folding too much
 * would show.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using platform::text::eq_ignore_ascii_case;
using platform::text::make_ascii_lower;
using platform::text::starts_with_ignore_ascii_case;
using platform::text::to_ascii_lower;

TEST(Ascii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view name, in, want;
  };
  // '@' and '[' enclose 'A'..'Z' and '`' and '{' enclose 'a'..'z', so a range off by one changes
  // the second case.
  const Case cases[] = {
      {"letters", "Content-TYPE", "content-type"},
      {"edges of the range", "@AZ[`az{", "@az[`az{"},
      {"digits and symbols", "HTTP/2.0 *", "http/2.0 *"},
      {"utf-8 stays as written", "\xC3\x84rger \xC3\x96L", "\xC3\x84rger \xC3\x96l"},
      {"bytes above 0x7f", "\x80\xC0\xFF", "\x80\xC0\xFF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_ascii_lower(c.in), c.want) << c.name;
    std::string in_place(c.in);
    make_ascii_lower(in_place);
    EXPECT_EQ(in_place, c.want) << c.name;
  }
}

TEST(Ascii, ComparesWithoutAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Keep-Alive", "keep-alive", true},
      {"UPGRADE", "upgrade", true},
      {"upgrade", "upgrades", false},
      {"", "", true},
      {"a", "", false},
      // 0x40 '@' and 0x60 '`' sit one bit apart like 'A' and 'a' but are different characters.
      {"@", "`", false},
      {"[", "{", false},
      // Non-ASCII letters keep their case.
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapped arguments put the shorter text first too, as in "" against "a".
    EXPECT_EQ(eq_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  // Compiles only while the comparison stays usable in constant expressions.
  static_assert(eq_ignore_ascii_case("WebSocket", "websocket"));
}

TEST(Ascii, MatchesPrefixWithoutAsciiCase) {
  EXPECT_TRUE(starts_with_ignore_ascii_case("PROGRA~1", "progra"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("abc", ""));
  // The size test must reject a text shorter than its prefix.
  EXPECT_FALSE(starts_with_ignore_ascii_case("ab", "abc"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("xabc", "abc"));
}

}  // namespace
