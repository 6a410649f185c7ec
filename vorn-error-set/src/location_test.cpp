/*
 * Pins the exact text of a location's display and debug forms, the call site that a capture
 * records, and the escaping of quoted strings and characters. The table tests append each case to
 * a fresh string and compare it whole, so a changed separator or escape fails with the full text.
 */
#include "vorn-error-set/src/location.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vorn_error_set::location::append_debug_char;
using vorn_error_set::location::append_debug_str;
using vorn_error_set::location::Location;

// Sets the fields directly because the constructor takes a std::source_location, which can't be
// given made-up values. A nullopt leaves the context pointer null, while "" gives a non-null
// pointer to an empty text; display treats the two differently.
Location at(const char* file, uint32_t line, uint32_t column, std::optional<std::string> context) {
  Location loc;
  loc.file = file;
  loc.line = line;
  loc.column = column;
  if (context) loc.context = std::make_shared<const std::string>(*context);
  return loc;
}

TEST(Location, DisplayShowsTheContextOrTheColumn) {
  struct Case {
    Location loc;
    const char* display;
    const char* debug;
  } cases[] = {
      {at("src/a.cpp", 12, 7, std::nullopt), "src/a.cpp:12:7",
       "Location { file: \"src/a.cpp\", line: 12, column: 7, context: None }"},
      {at("src/a.cpp", 12, 7, "Failed to open"), "src/a.cpp:12 - Failed to open",
       "Location { file: \"src/a.cpp\", line: 12, column: 7, context: Some(\"Failed to open\") }"},
      {at("src/a.cpp", 3, 1, ""), "src/a.cpp:3 - ",
       "Location { file: \"src/a.cpp\", line: 3, column: 1, context: Some(\"\") }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.loc.to_string(), c.display);
    std::string debug;
    c.loc.debug(debug);
    EXPECT_EQ(debug, c.debug);
  }
}

TEST(Location, CallerIsTheCallSite) {
  // The default argument is evaluated at this call, so the __LINE__ statement must stay directly
  // below.
  Location loc = Location::with_context("doing it");
  const uint32_t line = __LINE__ - 1;  // the line above
  EXPECT_STREQ(loc.file, __FILE__);
  EXPECT_EQ(loc.line, line);
  ASSERT_TRUE(loc.context);
  EXPECT_EQ(*loc.context, "doing it");

  Location copy = loc;  // shares the context text
  // Compares pointers, not texts: a deep copy would have equal text and still fail here.
  EXPECT_EQ(copy.context.get(), loc.context.get());
}

TEST(Location, DebugTextsEscapeLikeTheLibraryPrintsThem) {
  struct Case {
    // A std::string so that the NUL case can carry its length of 4; a plain C string would end
    // before the NUL.
    std::string text;
    const char* quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII stays
      {"a\xc2\xa0"
       "b",
       "\"a\\u{a0}b\""},                          // no-break space
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},  // format character
      {"e\xcc\x81", "\"e\\u{301}\""},             // combining mark
      {"bad\xff", "\"bad\\xff\""},                // not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    append_debug_str(out, c.text);
    EXPECT_EQ(out, c.quoted) << c.quoted;
  }
}

// Inputs are code points, not UTF-8 bytes: 0xc3 prints as the two bytes c3 83. Quote escaping is
// the reverse of the string form: the single quote is escaped and the double quote is not.
TEST(Location, DebugCharactersUseSingleQuotes) {
  struct Case {
    char32_t c;
    const char* quoted;
  } cases[] = {
      {U'g', "'g'"},    {U'\'', "'\\''"}, {U'"', "'\"'"},       {U'\\', "'\\\\'"},
      {U'\0', "'\\0'"}, {U' ', "' '"},    {0xc3, "'\xc3\x83'"}, {0x85, "'\\u{85}'"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_debug_char(out, c.c);
    EXPECT_EQ(out, c.quoted);
  }
}

}  // namespace
