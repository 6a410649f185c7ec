/*
 * Pins down the label table and the decoder through their two public functions. Each decoding test
 * looks its encoding up by label first, so a case passes only when the table and the decoder
 * agree. Expected texts are spelled as UTF-8 bytes, which keeps them independent of the source
 * file's encoding.
 */
#include "platform/text/web_encoding.h"

#include <gtest/gtest.h>

namespace {

using platform::text::decode;
using platform::text::encoding_for_label;

TEST(WebEncoding, LabelsNameTheirEncoding) {
  // Covers aliases, mixed case and surrounding white space. The names on the right are compared
  // exactly, so "gb18030" stays lowercase while "GBK" does not.
  const struct {
    const char* label;
    const char* name;
  } cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" \t\n\f\rUnicode-1-1-UTF-8 \r\n", "UTF-8"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"shift_jis", "Shift_JIS"},
      {"x-sjis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"utf-16", "UTF-16LE"},
      {"utf-16le", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"logical", "ISO-8859-8-I"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"koi8-ru", "KOI8-U"},
  };
  for (const auto& c : cases) {
    auto enc = encoding_for_label(c.label);
    // Stops the test before an empty optional is read below.
    ASSERT_TRUE(enc) << c.label;
    EXPECT_EQ(enc->name, c.name) << c.label;
  }
  // Not labels: the converter library's own names, inner space, the empty text.
  for (const char* no : {"nope", "RAW", "raw", "utf 8", "", "   ", "ibm-5348_P100-1997", "UTF-32", "cp437"}) {
    EXPECT_FALSE(encoding_for_label(no)) << no;
  }
}

TEST(WebEncoding, DecodingReplacesWhatDoesNotDecode) {
  const struct {
    const char* label;
    // A std::string, because UTF-16 cases contain NUL bytes. Those cases pass an explicit length;
    // a bare literal would end at the first NUL.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"latin1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16be", std::string("\0h\0i", 4), "hi"},
      {"utf-16le", std::string("h\0i", 3), "h\xEF\xBF\xBD"},
      {"shift_jis", "\x93\xFA\x96{", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"windows-1251", "\xCF\xF0", "\xD0\x9F\xD1\x80"},
      {"iso-8859-16", "\xA4\xAA", "\xE2\x82\xAC\xC8\x98"},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"replacement", "anything", "\xEF\xBF\xBD"},
      {"replacement", "", ""},
      {"ibm866", "\x80", "\xD0\x90"},
  };
  for (const auto& c : cases) {
    auto enc = encoding_for_label(c.label);
    ASSERT_TRUE(enc) << c.label;
    // In the Shift_JIS case the final '{' is the second byte of a character and must not come out
    // as a brace. In the three-byte UTF-16LE case the lone last byte must become U+FFFD.
    EXPECT_EQ(decode(c.bytes, *enc), c.text) << c.label;
  }
}

// Every encoding the table names has a decoder here.
TEST(WebEncoding, EveryEncodingDecodes) {
  // ASCII letters have the same bytes in all of these encodings, so one text serves for each.
  // UTF-16 can't join the list, as its units take two bytes; it is decoded in the test above.
  for (const char* label : {"866",          "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",
                            "iso-8859-6",   "iso-8859-7",   "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",
                            "iso-8859-13",  "iso-8859-14",  "iso-8859-15",  "iso-8859-16",  "koi8-r",
                            "koi8-u",       "macintosh",    "windows-874",  "windows-1250", "windows-1253",
                            "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic",
                            "gbk",          "big5",         "euc-jp",       "iso-2022-jp",  "euc-kr"}) {
    auto enc = encoding_for_label(label);
    ASSERT_TRUE(enc) << label;
    EXPECT_EQ(decode("plain", *enc), "plain") << label;
  }
}

}  // namespace
