/*
 * Pins down the header helpers on fixed inputs: trimming at both ends of a value, and two separate
 * tests, one for visible ASCII, one for a value fit to send.
 */
#include "src/core/server/header_text.h"

#include <string_view>

#include <gtest/gtest.h>

namespace app_lib::core::server::header_text {
namespace {

using namespace std::string_view_literals;

TEST(HeaderText, TrimDropsOnlySpacesTabsAndLineEnds) {
  EXPECT_EQ(trim_ascii_ws(" \t gzip \r\n"), "gzip");
  EXPECT_EQ(trim_ascii_ws("a b"), "a b");
  EXPECT_EQ(trim_ascii_ws(" \r\n\t "), "");
  EXPECT_EQ(trim_ascii_ws(""), "");
  EXPECT_EQ(trim_ascii_ws("\vx\f"), "\vx\f");  // other controls are the value's
}

TEST(HeaderText, VisibleAndSendableValues) {
  struct Case {
    std::string_view text;
    bool visible;
    bool sendable;
  };
  // The tab and the UTF-8 row are where the two answers differ. The sv suffix keeps all three
  // bytes; a plain literal would end at the NUL.
  const Case cases[] = {
      {"Bearer abc.def", true, true},
      {"", true, true},
      {"a\tb", false, true},
      {"caf\xc3\xa9", false, true},
      {"a\r\nx-injected: 1", false, false},
      {"a\nb", false, false},
      {"a\0b"sv, false, false},
      {"a\x7f", false, false},
      {"a\x1b[0m", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_ascii(c.text), c.visible) << c.text;
    EXPECT_EQ(value_ok(c.text), c.sendable) << c.text;
  }
}

}  // namespace
}  // namespace app_lib::core::server::header_text
