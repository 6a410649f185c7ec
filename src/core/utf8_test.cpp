/*
 * Runs tables of byte strings through valid, lossy, path_text and trim. The first table gives the
 * same text to the first three, so the verdict, the repaired text and the path's text are checked
 * against one and the same fault. The second gives trim white space of several encoded lengths
 * beside malformed bytes that must stay.
 */
#include "src/core/utf8.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace app_lib::core::utf8 {
namespace {

const std::string kFill(21, 'a');  // long enough to cross eight-byte words on both sides
// U+FFFD encoded as UTF-8.
const std::string kBad = "\xEF\xBF\xBD";

TEST(Utf8, ValidAndLossyAgreeOnEveryPlaceOfAFault) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string lossy;
  };
  // E2 82 is the sound beginning of a sequence, so both bytes become one U+FFFD. ED A0 80 becomes
  // three, because A0 may not follow ED and each byte then fails alone.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", kFill + kFill, true, kFill + kFill},
      {"two, three and four bytes", kFill + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + kFill, true,
       kFill + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + kFill},
      {"stray continuation in a run", kFill + "\x80" + kFill, false, kFill + kBad + kFill},
      {"high byte at a word's last place", std::string(7, 'a') + "\xFF" + kFill, false,
       std::string(7, 'a') + kBad + kFill},
      {"sequence cut by the end", kFill + "\xE2\x82", false, kFill + kBad},
      {"sequence cut by ascii", kFill + "\xE2\x82" + "b", false, kFill + kBad + "b"},
      {"surrogate", "\xED\xA0\x80" + kFill, false, kBad + kBad + kBad + kFill},
      {"overlong", "\xC0\xAF", false, kBad + kBad},
  };
  for (const auto& c : cases) {
    // Names the row when an expectation fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.text), c.valid);
    EXPECT_EQ(lossy(c.text), c.lossy);
    EXPECT_EQ(path_text(std::filesystem::path(c.text)), c.lossy);
  }
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOnlyWhereItIsWellFormed) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\nx\r\n", "x"},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85", "x y"},  // no-break, ideographic, line separator, NEL
      {"\xE2\x40\xA8x", "\xE2\x40\xA8x"},                      // would decode as U+2028 over an ASCII byte
      {"x\xE2\x80", "x\xE2\x80"},                              // a line separator cut by the end
      {"x\x80\xA0", "x\x80\xA0"},                              // continuation bytes with no lead
      {"\xC2\xA0", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim(text), trimmed) << text;
}

}  // namespace
}  // namespace app_lib::core::utf8
