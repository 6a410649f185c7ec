/*
 * Checks the readers of word documents, slides and several kinds of workbook by building small
 * files and comparing the text or the error message. For zip formats, helpers such as `word`,
 * `slide`, `xlsx`, `ods` and `xlsb` make the parts, the fixture's `zip` writes them into a
 * temporary directory, and a parse function reads that path with a deadline. Legacy workbooks are
 * assembled record by record with `biff` and joined by `workbook_stream`, which computes the
 * offsets that lead to the sheets. The expected texts pin spaces, tabs and blank lines too.
 */
#include <stdlib.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"
#include "tests/support/temp_dir.h"

namespace plugins::rag {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string bytes;
};

// Writes a zip package with the entries in order, deflated.
void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A failed ASSERT returns from this helper alone; the calling test goes on from there.
  ASSERT_NE(z, nullptr) << err;
  for (const Entry& e : entries) {
    // Because of the 0 libzip neither copies nor frees the bytes, so the entries must stay alive
    // until zip_close below, which is when they are read and packed.
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << e.name;
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The reader goes by the name after the colon and not by the namespace, so `slide` below can do
// with short namespace names.
std::string word(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

std::string slide(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)" + body +
         "</p:spTree></p:cSld></p:sld>";
}

std::string run(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

const Deadline kAmple{std::chrono::steady_clock::now() + std::chrono::hours(1), 60};

class Office : public testing::Test {
 protected:
  // Returns the path of the package. The same name replaces the former file, since write_zip
  // truncates, so a loop may reuse one name if it reads each package before writing the next.
  fs::path zip(const std::string& name, const std::vector<Entry>& entries) {
    fs::path p = dir / name;
    write_zip(p, entries);
    return p;
  }
  test_support::TempDir dir;
};

TEST_F(Office, WordDocumentsGiveOneParagraphPerLine) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Each run adds a space at its end, so `Hel` and `lo` give `Hel lo`, while the space at the end
  // of a line is trimmed. In the line break case the U+3000 after `two` counts as white space and
  // goes too.
  const std::vector<Case> cases = {
      {"word split across runs", "<w:p>" + run("Hel") + run("lo") + "</w:p>", "Hel lo"},
      {"empty paragraph between, leading spaces",
       R"(<w:p><w:r><w:t xml:space="preserve">   First</w:t></w:r></w:p><w:p></w:p><w:p>)" + run("Second") + "</w:p>",
       "First\nSecond"},
      {"self-closing tags add nothing", "<w:p>" + run("a") + "<w:r><w:t/></w:r>" + run("b") + "</w:p><w:p/>", "a b"},
      {"references resolved", "<w:p>" + run("a &amp; b &#233;&#x20AC;") + "</w:p>", "a & b \xC3\xA9\xE2\x82\xAC"},
      {"text outside runs ignored", "<w:p>noise" + run("kept") + "</w:p>", "kept"},
      {"a CDATA section adds nothing", "<w:p>" + run("a<![CDATA[hidden]]>b") + "</w:p>", "ab"},
      {"line breaks inside a run trimmed per line", "<w:p>" + run("one\r\n  two\xE3\x80\x80") + "</w:p>", "one\ntwo"},
      {"no paragraphs", "", ""},
  };
  for (const Case& c : cases) {
    auto path = zip("d.docx", {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word(c.body)}});
    auto got = parse_docx(path, kAmple);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(Office, WordDocumentFailures) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Just the start is compared, because an XML error goes on with the line and column that expat
    // reports.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no document part", {{"word/styles.xml", "<w:styles/>"}}, "document.xml not found"},
      {"broken XML", {{"word/document.xml", word("<w:p>" + run("a") + "</w:r>")}}, "XML error: mismatched tag"},
      {"undefined entity", {{"word/document.xml", word("<w:p>" + run("&nope;") + "</w:p>")}}, "XML error: "},
      {"not UTF-8",
       {{"word/document.xml", word("<w:p>" + run("caf\xE9") + "</w:p>")}},
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto got = parse_docx(zip("f.docx", c.entries), kAmple);
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_EQ(got.error().kind, RagErrorKind::ParseError) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(c.want_prefix)) << c.name << ": " << got.error().message;
  }
  std::ofstream(dir / "plain.docx") << "not a zip at all";
  auto not_zip = parse_docx(dir / "plain.docx", kAmple);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message, "Zip error: Not a zip archive");
  auto missing = parse_docx(dir / "missing.docx", kAmple);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RagErrorKind::IoError);
}

TEST_F(Office, SlidesComeInNumberOrderWithTheirRuns) {
  // Entries are stored as 10, 2, 01, +1. Sorting by value puts 2 before 10, and the two names that
  // both mean 1 keep their stored order. The rels part, slideX and the notes have names that give
  // no number, so their text must not appear.
  auto path =
      zip("p.pptx", {
                        {"ppt/slides/slide10.xml", slide("<a:t>ten</a:t>")},
                        {"ppt/slides/_rels/slide1.xml.rels", "<a:t>rels</a:t>"},
                        {"ppt/slides/slide2.xml", slide("<p:sp><a:r><a:t>Hello</a:t></a:r><a:r><a:t>World</a:t>"
                                                        "</a:r></p:sp>")},
                        {"ppt/slides/slideX.xml", slide("<a:t>not a slide</a:t>")},
                        {"ppt/slides/slide01.xml", slide("<a:t>first of 1</a:t>")},
                        {"ppt/slides/slide+1.xml", slide("<a:t>second of 1</a:t><a:t/><a:t><![CDATA[x]]></a:t>")},
                        {"ppt/notesSlides/notesSlide1.xml", slide("<a:t>notes</a:t>")},
                    });
  auto got = parse_pptx(path, kAmple);
  ASSERT_TRUE(got) << got.error().message;
  // Two spaces follow `second of 1`: one from its own run and one from the run that holds just a
  // CDATA section, whose text is dropped but whose end still counts. The self-closing run adds
  // none.
  EXPECT_EQ(*got, "first of 1 \n\nsecond of 1  \n\nHello World \n\nten \n\n");
}

TEST_F(Office, ADamagedSlideKeepsWhatWasReadBeforeTheDamage) {
  // The closing spTree tag meets an open a:t, so parsing stops there. `cut` was already gathered,
  // but no end tag came to add its space.
  auto path = zip("p.pptx", {{"ppt/slides/slide1.xml", slide("<a:t>kept</a:t><a:t>cut") + "<"},
                             {"ppt/slides/slide2.xml", slide("<a:t>next</a:t>")}});
  auto got = parse_pptx(path, kAmple);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "kept cut\n\nnext \n\n");
  auto empty = parse_pptx(zip("e.pptx", {{"ppt/presentation.xml", "<p/>"}}), kAmple);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
}

TEST(OfficeSlides, NumbersFromEntryNames) {
  // 4294967295 is the largest 32-bit value; the next one is refused instead of wrapping to 0. One
  // plus sign is taken, a second one or a minus is not. `slidexml` lacks the dot and is shorter
  // than prefix and suffix together.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"ppt/slides/slide1.xml", 1},
      {"ppt/slides/slide+7.xml", 7},
      {"ppt/slides/slide007.xml", 7},
      {"ppt/slides/slide4294967295.xml", 4294967295u},
      {"ppt/slides/slide4294967296.xml", std::nullopt},
      {"ppt/slides/slide-1.xml", std::nullopt},
      {"ppt/slides/slide++1.xml", std::nullopt},
      {"ppt/slides/slide+.xml", std::nullopt},
      {"ppt/slides/slide.xml", std::nullopt},
      {"ppt/slides/slide1a.xml", std::nullopt},
      {"ppt/slides/slide1.xml.rels", std::nullopt},
      {"ppt/slides/slidexml", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(slide_number(name), want) << name;
}

TEST_F(Office, APartThatUnpacksFarBeyondItsPackedSizeIsRefused) {
  // Two MiB of blanks pack into a few kilobytes: far over a hundredfold.
  const std::string blanks(2 * 1024 * 1024, ' ');
  // The blanks stand outside any run, so the text would be just `x`; the refusal comes from the
  // unpacked size, before any XML is read.
  auto docx = zip("bomb.docx", {{"word/document.xml", word("<w:p>" + run("x") + "</w:p>" + blanks)}});
  auto pptx = zip("bomb.pptx", {{"ppt/slides/slide1.xml", slide("<a:t>x</a:t>" + blanks)}});
  for (const auto& [path, type] : {std::pair{docx, "docx"}, std::pair{pptx, "pptx"}, std::pair{docx, ""}}) {
    auto got = parse_document(path, type, kAmple);
    ASSERT_FALSE(got) << type << ": " << *got;
    EXPECT_EQ(got.error().kind, RagErrorKind::ParseError);
    EXPECT_EQ(got.error().message, "Document part too large") << type;
  }
  // The same text at an ordinary ratio reads.
  std::string varied;
  for (int i = 0; i < 4000; ++i) varied += run(std::to_string(i * 7919));
  auto fine = parse_docx(zip("fine.docx", {{"word/document.xml", word("<w:p>" + varied + "</w:p>")}}), kAmple);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_TRUE(fine->starts_with("0 7919 15838 ")) << fine->substr(0, 40);
}

TEST_F(Office, APassedDeadlineEndsEveryReader) {
  // The default time point is the clock's epoch, so the first check finds the deadline passed,
  // however small the file.
  const Deadline passed{std::chrono::steady_clock::time_point{}, 7};
  auto docx = zip("d.docx", {{"word/document.xml", word("<w:p>" + run("a") + "</w:p>")}});
  auto pptx = zip("p.pptx", {{"ppt/slides/slide1.xml", slide("<a:t>a</a:t>")}});
  std::ofstream(dir / "t.csv") << "a,b\n";
  for (const auto& [path, type] : {std::pair{docx, "docx"}, std::pair{pptx, "pptx"}, std::pair{dir / "t.csv", "csv"}}) {
    auto got = parse_document(path, type, passed);
    ASSERT_FALSE(got) << type;
    EXPECT_EQ(got.error().message, "Document parsing timed out after 7s") << type;
  }
}

// The variable belongs to the whole process, so it is removed before the last checks, and later
// tests see the default.
TEST(OfficeDeadline, SecondsComeFromTheEnvironment) {
  // An empty value is not parsed, `junk` has no digits, -3 is below 0 and `12s` has a letter left
  // over, so these give the default. 0 is a valid number of seconds and does not mean "no limit".
  const std::vector<std::pair<const char*, long long>> cases = {{"5", 5},     {"0", 0},   {"", 60},
                                                                {"junk", 60}, {"-3", 60}, {"12s", 60}};
  for (const auto& [text, want] : cases) {
    ::setenv(kParseTimeoutEnv, text, 1);
    EXPECT_EQ(Deadline::from_env().seconds, want) << text;
  }
  ::setenv(kParseTimeoutEnv, "0", 1);
  EXPECT_TRUE(Deadline::from_env().passed());
  ::unsetenv(kParseTimeoutEnv);
  EXPECT_EQ(Deadline::from_env().seconds, 60);
  EXPECT_FALSE(Deadline::from_env().passed());
}

// An xlsx package: sheets named in order, each with its sheetData body (null:
// the part is missing), and the shared strings.
std::vector<Entry> xlsx(const std::vector<std::pair<std::string, std::optional<std::string>>>& sheets,
                        const std::vector<std::string>& shared = {}) {
  // Sheets are numbered from 1, and the number ties three places together: the r:id in the
  // workbook, the Id in the relationships and the sheet's file name. They must agree for the
  // reader to find the rows.
  std::string book = R"(<?xml version="1.0"?><workbook xmlns:r="urn:r"><sheets>)";
  std::string rels = "<Relationships>";
  std::vector<Entry> out;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"ws\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    // A null body leaves the workbook and the relationship pointing at a part that is not in the
    // package; an empty string gives a sheet that exists and has no rows.
    if (sheets[i].second)
      out.push_back({"xl/worksheets/sheet" + n + ".xml",
                     "<worksheet><sheetData>" + *sheets[i].second + "</sheetData></worksheet>"});
  }
  out.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
  out.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  std::string sst = "<sst>";
  // Position is the index: a cell of type s with value 0 shows the first string of `shared`.
  for (const auto& s : shared) sst += "<si>" + s + "</si>";
  out.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  return out;
}

// `tables` must be well-formed and use the prefixes declared here: office, table and text.
std::vector<Entry> ods(const std::string& tables) {
  return {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
          {"content.xml", R"(<?xml version="1.0"?><office:document-content xmlns:office="urn:o" xmlns:table="urn:t" )"
                          R"(xmlns:text="urn:x"><office:body><office:spreadsheet>)" +
                              tables + "</office:spreadsheet></office:body></office:document-content>"}};
}

TEST_F(Office, WorkbooksGiveSheetsOfTabSeparatedRows) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<Entry> entries;
    std::string want;
  };
  // The text covers the rectangle of used cells, not the sheet from A1. In the second case that is
  // B2 to G4, three rows of six columns, so the absent row 3 becomes five tabs. 3.0 prints as 3
  // and 1E+20 with all its digits; the phonetic text of a shared string is left out.
  const std::vector<Case> cases = {
      {"xlsx: a sheet and an empty one", "b.xlsx",
       xlsx({{"Data", R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1" t="s"><v>0</v></c></row>)"}, {"Empty", ""}},
            {"<t>x</t>"}),
       "# Sheet: Data\n1\tx\n\n# Sheet: Empty\n\n"},
      {"xlsx: cell kinds and the used range", "kinds.xlsm",
       xlsx(
           {{"K",
             R"(<row r="2"><c r="B2"><v>1.5</v></c><c r="C2"><v>3.0</v></c><c r="D2"><v>1E+20</v></c>)"
             R"(<c r="E2"><v>-2</v></c><c r="F2" t="b"><v>1</v></c><c r="G2" t="e"><v>#DIV/0!</v></c></row>)"
             R"(<row r="4"><c r="C4" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c><c r="D4" t="str"><v>f</v></c>)"
             R"(<c r="E4" t="d"><v>2024-01-02T00:00:00</v></c><c r="F4" s="1"/><c r="G4" t="s"><v>0</v></c></row>)"}},
           {R"(<r><t>rich </t></r><r><t>text</t></r><rPh><t>phonetic</t></rPh>)"}),
       "# Sheet: K\n1.5\t3\t100000000000000000000\t-2\ttrue\t#DIV/0!\n\t\t\t\t\t\n"
       "\tinline\tf\t2024-01-02T00:00:00\t\trich text\n\n"},
      {"xlsx: a sheet that cannot be loaded is left out", "gone.xlsx",
       xlsx(
           {{"Missing", std::nullopt}, {"Broken", "<row><c><v>1</v></row>"}, {"Kept", "<row><c><v>0.1</v></c></row>"}}),
       "# Sheet: Kept\n0.1\n\n"},
      {"ods: types, repeats, text and trailing empty rows", "s.ods",
       ods(R"(<table:table table:name="One"><table:table-row>)"
           R"(<table:table-cell office:value-type="float" office:value="1"><text:p>1,00</text:p></table:table-cell>)"
           R"(<table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b</text:p><text:p>c</text:p>)"
           R"(<office:annotation><text:p>note</text:p></office:annotation></table:table-cell>)"
           R"(<table:table-cell table:number-columns-repeated="2"/>)"
           R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/></table:table-row>)"
           R"(<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="date" )"
           R"(office:date-value="2024-05-06" table:number-columns-repeated="2"/></table:table-row>)"
           R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell )"
           R"(table:number-columns-repeated="1024"/></table:table-row></table:table>)"
           R"(<table:table table:name="Two"><table:table-row><table:table-cell/><table:table-cell )"
           R"(office:value-type="percentage" office:value="0.25"/></table:table-row></table:table>)"),
       "# Sheet: One\n1\ta  b\nc\t\t\ttrue\n2024-05-06\t2024-05-06\t\t\t\n2024-05-06\t2024-05-06\t\t\t\n\n"
       "# Sheet: Two\n0.25\n\n"},
  };
  // In the ods case rows are padded to the widest one, five columns, so a date row ends in three
  // tabs. A repeated row with values is written out each time, while the 1,048,570 empty ones at
  // the end vanish. Sheet Two starts at its second column, so no tab precedes 0.25.
  for (const Case& c : cases) {
    auto got = parse_spreadsheet(zip(c.file, c.entries), kAmple);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(Office, TheExtensionChoosesTheWorkbookFormat) {
  const auto book = xlsx({{"S", R"(<row><c t="s"><v>0</v></c></row>)"}}, {"<t>v</t>"});
  struct Case {
    const char* file;
    std::vector<Entry> entries;
    std::optional<std::string> want;  // the text, or else the error
    std::string error;
  };
  // A known extension settles the format, whatever its letter case, and that format's own error
  // comes back when the content is something else. With an unknown or absent extension the formats
  // are tried, and if none fits, the error says that the format cannot be detected.
  const std::vector<Case> cases = {
      {"no-extension", book, "# Sheet: S\nv\n\n", ""},
      {"upper.XLSX", book, "# Sheet: S\nv\n\n", ""},
      {"tried.bin", ods("<table:table table:name=\"O\"/>"), "# Sheet: O\n\n", ""},
      {"other.zip", {{"readme.txt", "hi"}}, std::nullopt, "Cannot detect file format"},
      {"wrong.ods", book, std::nullopt, "Ods error: content part content.xml not readable"},
      {"wrong.xlsx", {{"readme.txt", "hi"}}, std::nullopt, "Xlsx error: workbook part xl/workbook.xml not readable"},
      {"old.xls", book, std::nullopt, "Xls error: not a legacy Excel workbook"},
      {"packed.xlsb", book, std::nullopt, "Xlsb error: workbook part xl/workbook.bin not readable"},
  };
  for (const Case& c : cases) {
    auto got = parse_spreadsheet(zip(c.file, c.entries), kAmple);
    if (c.want) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file << ": " << *got;
      EXPECT_EQ(got.error().message, c.error) << c.file;
    }
  }
  std::ofstream(dir / "text.xlsx") << "not a zip";
  auto not_zip = parse_spreadsheet(dir / "text.xlsx", kAmple);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message, "Xlsx error: Zip error: Not a zip archive");
}

TEST_F(Office, ASheetSpanningTooManyCellsIsRefused) {
  struct Case {
    const char* file;
    std::vector<Entry> entries;
  };
  // Two cells are enough in the first case: A1 to XFD1048576 spans 16,384 columns by 1,048,576
  // rows, over 17 billion cells. In the second, one cell element repeats to 1,000,000 rows of 100.
  // Both files are tiny, so a limit on file size would catch neither.
  const std::vector<Case> cases = {
      {"far.xlsx", xlsx({{"S", R"(<row><c r="A1"><v>1</v></c><c r="XFD1048576"><v>2</v></c></row>)"}})},
      {"repeated.ods",
       ods(R"(<table:table table:name="R"><table:table-row table:number-rows-repeated="1000000">)"
           R"(<table:table-cell office:value-type="float" office:value="7" table:number-columns-repeated="100"/>)"
           R"(</table:table-row></table:table>)")},
  };
  for (const Case& c : cases) {
    auto got = parse_spreadsheet(zip(c.file, c.entries), kAmple);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message, "Document part too large") << c.file;
  }
  const Deadline passed{std::chrono::steady_clock::time_point{}, 9};
  auto late = parse_document(zip("late.xlsx", xlsx({{"S", ""}})), "xlsx", passed);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Document parsing timed out after 9s");
}

// Binary workbook records: type and size as 7-bit groups, then the body.
std::string brt(std::uint32_t type, const std::string& body = "") {
  std::string out;
  auto varint = [&](std::uint32_t v) {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 156 becomes 9C
    // 01. The condition stands at the end so that 0 still gives one byte, as for a record without
    // a body.
    do {
      const auto byte = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
      out += static_cast<char>(byte | (v ? 0x80 : 0));
    } while (v);
  };
  varint(type);
  varint(static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// Lowest byte first, by shifting, so the host's byte order plays no part: le32(0x0809) is 09 08 00
// 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The count is in 16-bit units, not bytes: the name S becomes 01 00 00 00 53 00.
std::string wide(const std::u16string& s) {
  std::string out = le32(static_cast<std::uint32_t>(s.size()));
  for (char16_t c : s) out += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return out;
}

// Cells carry a column but no row, so a row header must come before the cells that belong to it.
std::string row_header(std::uint32_t row) { return brt(0, le32(row) + std::string(13, '\0')); }
std::string number_cell(std::uint32_t col, double v) {
  char bytes[8];
  // The record wants the double lowest byte first, which is how a little-endian host holds it.
  std::memcpy(bytes, &v, 8);
  return brt(5, le32(col) + le32(0) + std::string(bytes, 8));
}

// An xlsb package with one sheet named S holding these records.
std::vector<Entry> xlsb(const std::string& sheet_records) {
  // The sheet record names the relationship rId1 and the sheet S, and the relationship leads to
  // sheet1.bin. There the given records stand between 145 and 146, inside 129 and 130.
  return {{"xl/workbook.bin", brt(131) + brt(156, le32(0) + le32(1) + wide(u"rId1") + wide(u"S")) + brt(132)},
          {"xl/_rels/workbook.bin.rels",
           R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/></Relationships>)"},
          {"xl/worksheets/sheet1.bin", brt(129) + brt(145) + sheet_records + brt(146) + brt(130)}};
}

const fs::path kTestdata = QUORREL_RAG_TESTDATA;

TEST_F(Office, LegacyAndBinaryWorkbooksAreRead) {
  // Written by independent writers' conventions (see testdata/make_workbooks.py):
  // freexl gives dates as the serial day number.
  const std::string xls =
      "# Sheet: Data\n1\tx\t2.5\ttrue\t45306\n-3\t\u00fcn\u00ef\t\t\t\n\n"
      "# Sheet: Empty\n\n# Sheet: Far\nfar\n\n";
  const std::string xlsb_text = "# Sheet: Data\n1\tx\t2.5\ttrue\t#DIV/0!\n\u00fcn\u00ef\t3\t\t\t\n\n# Sheet: Empty\n\n";
  // The copies have no extension, so the format must be found by trying. `binary` is even passed
  // as xls while it holds an xlsb workbook: the type picks the spreadsheet reader, not the format.
  fs::copy_file(kTestdata / "two_sheets.xls", dir / "book", fs::copy_options::overwrite_existing);
  fs::copy_file(kTestdata / "two_sheets.xlsb", dir / "binary", fs::copy_options::overwrite_existing);
  struct Case {
    fs::path path;
    const char* type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kTestdata / "two_sheets.xls", "xls", xls},
      {kTestdata / "two_sheets.xls", "application/vnd.ms-excel", xls},
      {kTestdata / "two_sheets.xls", "", xls},  // sniffed as a workbook, not as a word document
      {dir / "book", "xls", xls},               // no extension: each format is tried
      {kTestdata / "two_sheets.xlsb", "xlsx", xlsb_text},
      {dir / "binary", "xls", xlsb_text},
      {kTestdata / "small_stream.xls", "xls", "# Sheet: S\n1.5\t\n\t\n\t7\n\n"},  // the stream in mini sectors
      // freexl prints dates; they come back as the serial numbers the cells hold.
      {kTestdata / "dates_1904.xls", "xls", "# Sheet: D\n43844.5\t0.25\t43844\n\n"},
  };
  for (const Case& c : cases) {
    auto got = parse_document(c.path, c.type, kAmple);
    ASSERT_TRUE(got) << c.path << " " << c.type << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.path << " " << c.type;
  }
}

TEST_F(Office, BinaryWorkbookRecordsWithinTheirBounds) {
  struct Case {
    const char* name;
    std::string records;
    std::optional<std::string> want;  // the text, or else the error
  };
  // In the first case rows 1 to 3 and columns 1 to 2, counted from 0, are used, which gives three
  // lines of two columns. A bad cell drops its sheet, leaving an empty text and no error, whereas
  // a record cut off by the end of the part keeps what came before it.
  const std::vector<Case> cases = {
      {"cells after their row headers", row_header(1) + number_cell(2, 0.5) + row_header(3) + number_cell(1, -4),
       "# Sheet: S\n\t0.5\n\t\n-4\t\n\n"},
      {"unknown records are passed over", brt(1000, "xyz") + row_header(0) + brt(300) + number_cell(0, 7),
       "# Sheet: S\n7\n\n"},
      {"a truncated cell leaves the sheet out", row_header(0) + brt(5, le32(0)), ""},
      {"a cell before any row leaves the sheet out", number_cell(0, 1), ""},
      {"a record running past the part ends it", row_header(0) + number_cell(0, 1) + "\x05\x7F", "# Sheet: S\n1\n\n"},
      {"cells spanning too many rows", row_header(0) + number_cell(0, 1) + row_header(20'000'000) + number_cell(0, 2),
       std::nullopt},
      {"cells at both ends of 32-bit rows and columns",
       row_header(0) + number_cell(0, 1) + row_header(0xFFFFFFFF) + number_cell(0xFFFFFFFF, 2), std::nullopt},
  };
  // The last two cases must be refused from their corners alone. Rows 0 and 20,000,000 span
  // 20,000,001 rows. The other spans 2^32 rows by 2^32 columns, and a plain 64-bit product of
  // those would wrap to 0 and look like no cells at all.
  for (const Case& c : cases) {
    auto got = parse_spreadsheet(zip("c.xlsb", xlsb(c.records)), kAmple);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "Document part too large") << c.name;
    }
  }
  const Deadline passed{std::chrono::steady_clock::time_point{}, 9};
  auto late = parse_spreadsheet(zip("late.xlsb", xlsb(row_header(0) + number_cell(0, 1))), passed);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Document parsing timed out after 9s");
}

// Legacy workbook streams, record by record.
std::string biff(std::uint16_t type, const std::string& body = "") {
  // The header is type and body size, 16 bits each, low byte first, so `body` must stay under
  // 65,536 bytes. A record of type 0x0203 with 14 bytes starts with 03 02 0E 00.
  std::string out{static_cast<char>(type & 0xFF), static_cast<char>(type >> 8), static_cast<char>(body.size() & 0xFF),
                  static_cast<char>(body.size() >> 8)};
  return out + body;
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Opens a section of the stream: workbook_stream passes 0x0005 for the workbook's own records and
// 0x0010 for a sheet.
std::string bof(std::uint16_t kind) { return biff(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); }
// Row bounds take 32 bits and column bounds 16; with the last 16-bit field the body is 14 bytes,
// the least length accepted below. dimension(2, 2) covers the cells (0, 0) to (1, 1).
std::string dimension(std::uint32_t rows, std::uint16_t cols) {
  return biff(0x0200, le32(0) + le32(rows) + le16(0) + le16(cols) + le16(0));
}
std::string number(std::uint16_t row, std::uint16_t col, double v) {
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  return biff(0x0203, le16(row) + le16(col) + le16(0) + std::string(bytes, 8));
}
// A workbook stream: its sheets' records, plus sheet entries that name no
// sheet and records of the workbook's own (a shared-string table).
std::string workbook_stream(const std::vector<std::pair<std::string, std::string>>& sheets, int dangling = 0,
                            const std::string& globals_records = "") {
  // The entry has the same length whatever `at` is, which lets workbook_stream measure entries
  // before it knows the offsets. The name's length goes into one byte, so a name must stay under
  // 256 characters.
  auto sheet_entry = [](std::uint32_t at, const std::string& name) {
    return biff(0x0085, le32(at) + std::string(2, '\0') + static_cast<char>(name.size()) + '\0' + name);
  };
  std::string globals_rest = globals_records;
  // The offset 0xFFFFFF, about 16 million, lies past the end of the small streams built here, so
  // the entry leads to no sheet.
  for (int i = 0; i < dangling; ++i) globals_rest += sheet_entry(0xFFFFFF, "X");
  // Adds up what comes before the first sheet: opening record, entries, remaining records and end
  // record. The sum must match the pieces joined in the return line, or the entries point to the
  // wrong place.
  std::size_t globals = bof(0x0005).size() + globals_rest.size() + biff(0x000A).size();
  for (const auto& s : sheets) globals += sheet_entry(0, s.first).size();
  std::string entries, bodies;
  for (const auto& [name, records] : sheets) {
    // `bodies` still lacks this sheet, so its size is the distance from the first sheet to this
    // one. Adding the body first would make each entry point past its own sheet.
    entries += sheet_entry(static_cast<std::uint32_t>(globals + bodies.size()), name);
    bodies += bof(0x0010) + records + biff(0x000A);
  }
  return bof(0x0005) + entries + globals_rest + biff(0x000A) + bodies;
}

// freexl copies a record's declared length from its buffer, so a record that
// claims more than the stream holds, or more than BIFF allows, must not reach it.
TEST_F(Office, LegacyWorkbookRecordsThatOverrunAreRefusedBeforeTheReader) {
  const std::string sheet = workbook_stream({{"S", dimension(2, 2) + number(0, 0, 1.5)}});
  // The bad record is appended to this complete stream, so its offset in the message is the
  // stream's length.
  const std::string at = std::to_string(sheet.size());
  const std::string empty_dimension = workbook_stream(
      {{"S", dimension(2, 2) + number(0, 0, 1.5) + biff(0x0029, std::string(16, '\xE1')) + biff(0x0200)}});
  // Texts that declare 65,535 two-byte characters in a record of a few bytes.
  const std::string long_format_record = biff(0x041E, le16(0xA6) + le16(0xFFFF) + "\x01" + "ab");
  // Row, column and a 16-bit zero come before the text: a count of 65,535, a flag byte of 1 for
  // two-byte characters, and then two bytes where 131,070 were promised.
  const std::string long_label_record = biff(0x0204, le16(0) + le16(1) + le16(0) + le16(0xFFFF) + "\x01" + "ab");
  const std::string long_format = workbook_stream({{"S", dimension(2, 2) + long_format_record + number(0, 0, 1.5)}});
  const std::string long_label = workbook_stream({{"S", dimension(2, 2) + long_label_record}});
  const auto text_error = [](const std::string& stream, const std::string& record) {
    return "Xls error: the text of a record at byte " + std::to_string(stream.find(record)) +
           " runs past the end of its record";
  };
  // Shared-string tables: a count, then each string's count, flags and characters.
  // The first ends after the flags of a rich string with an extension, before
  // the counts of its runs and extension bytes.
  const std::string one_char = le16(1) + '\0';
  // Two good strings come first, so the check must get as far as the third, which has a count and
  // flags and then nothing.
  const std::string long_shared =
      biff(0x00FC, le32(3) + le32(3) + one_char + "a" + one_char + "b" + le16(0xFFFD) + "\xFF");
  const std::string overcounted = biff(0x00FC, le32(5) + le32(5) + one_char + "a" + one_char + "b");
  const auto with_strings = [](const std::string& table) {
    return workbook_stream({{"S", dimension(2, 2) + number(0, 0, 1.5)}}, 0, table);
  };
  const auto strings_error = [](const std::string& stream) {
    return "Xls error: the shared strings at byte " + std::to_string(stream.find(biff(0x00FC).substr(0, 2))) +
           " run past the end of their table";
  };
  // Four 16-bit bounds and a 16-bit zero make 10 bytes, 4 fewer than `dimension` builds.
  const std::string short_dimension =
      workbook_stream({{"S", biff(0x0200, le16(0) + le16(2) + le16(0) + le16(2) + le16(0)) + number(0, 0, 1.5)}});
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  };
  // The first case keeps 14 bytes of a record: its 4-byte header, which promises 100, and 10 of
  // those. The second is one byte over the limit of 8224 with its whole body present, so length
  // alone is the reason to refuse it.
  const std::vector<Case> cases = {
      {"a last record cut short", sheet + biff(0x0203, std::string(100, 'x')).substr(0, 14),
       "Xls error: a record at byte " + at + " runs past the end of the workbook"},
      {"a record past the longest BIFF allows", sheet + biff(0x003C, std::string(8225, 'x')),
       "Xls error: a record at byte " + at + " is longer than 8224 bytes"},
      {"an empty dimension record after one that left large numbers in the reader's buffer", empty_dimension,
       "Xls error: a dimension record at byte " + std::to_string(empty_dimension.rfind(biff(0x0200))) +
           " is shorter than 14 bytes"},
      {"a number format's text longer than its record", long_format, text_error(long_format, long_format_record)},
      {"a label cell's text longer than its record", long_label, text_error(long_label, long_label_record)},
      {"a dimension of 16-bit rows in a BIFF8 workbook", short_dimension,
       "Xls error: a dimension record at byte " +
           std::to_string(short_dimension.find(biff(0x0200, std::string(10, '\0')).substr(0, 4))) +
           " is shorter than 14 bytes"},
      {"a rich shared string cut off after its flags", with_strings(long_shared),
       strings_error(with_strings(long_shared))},
      {"more shared strings counted than the table holds", with_strings(overcounted),
       strings_error(with_strings(overcounted))},
      {"a shared string cut off after its count", with_strings(biff(0x00FC, le32(1) + le32(1) + le16(4))),
       strings_error(with_strings(biff(0x00FC, le32(1) + le32(1) + le16(4))))},
  };
  for (const Case& c : cases) {
    // The same message is expected both ways, so byte offsets count within the workbook stream and
    // not within the file that contains it.
    for (bool contained : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (contained ? " in a compound file" : " as a bare stream"));
      std::ofstream(dir / "cut.xls", std::ios::binary) << (contained ? detail::compound_file(c.stream) : c.stream);
      auto got = parse_spreadsheet(dir / "cut.xls", kAmple);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The same sheet without the bad record reads, and so do texts that fit.
  std::ofstream(dir / "whole.xls", std::ios::binary) << detail::compound_file(sheet);
  auto whole = parse_spreadsheet(dir / "whole.xls", kAmple);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, "# Sheet: S\n1.5\n\n");
  // The label's bytes contain zeros, at which a plain literal would end, so their length of 4 is
  // passed along.
  const std::string texts = workbook_stream(
      {{"S", dimension(2, 2) + biff(0x041E, le16(0xA6) + le16(3) + '\0' + "0.0") + number(0, 0, 1.5) +
                 biff(0x0204, le16(0) + le16(1) + le16(0) + le16(2) + '\x01' + std::string("a\0b\0", 4))}});
  std::ofstream(dir / "texts.xls", std::ios::binary) << detail::compound_file(texts);
  auto fitting = parse_spreadsheet(dir / "texts.xls", kAmple);
  ASSERT_TRUE(fitting) << fitting.error().message;
  EXPECT_EQ(*fitting, "# Sheet: S\n1.5\tab\n\n");
  // Shared-string tables that go on into continuation records read whole,
  // wherever the records split their strings.
  const auto plain = [](const std::string& text) {
    return le16(static_cast<std::uint16_t>(text.size())) + '\0' + text;
  };
  const std::string three = le32(3) + le32(3);
  struct Split {
    const char* name;
    std::string table;
    std::string want;
  };
  // In the first case `he` has one-byte characters; the continuation begins with a new flag byte
  // of 1 and gives `llo` in two-byte ones. The next string has two runs of four bytes, one in its
  // own record and one in the following. In the later tables three runs are split as 2 + 6 + 4
  // bytes, and the extension of 20 as 1 + 10 + 9.
  const std::vector<Split> splits = {
      {"characters that switch to two bytes in the next record, and a rich string's runs there",
       biff(0x00FC, three + le16(5) + '\0' + "he") + biff(0x003C, "\x01" + std::string("l\0l\0o\0", 6)) +
           biff(0x003C, le16(2) + '\x08' + le16(2) + "xy" + le32(0)) + biff(0x003C, le32(0) + plain("z")),
       "hello\txy\tz"},
      // freexl on its own read none of the strings of these two tables.
      {"a rich string's runs spanning a whole continuation record",
       biff(0x00FC, three + le16(2) + '\x08' + le16(3) + "ab" + le16(0)) + biff(0x003C, std::string(6, '\0')) +
           biff(0x003C, std::string(4, '\0') + plain("cd") + plain("ef")),
       "ab\tcd\tef"},
      {"an extension spanning a whole continuation record",
       biff(0x00FC, three + le16(2) + '\x04' + le32(20) + "ab" + '\0') + biff(0x003C, std::string(10, '\0')) +
           biff(0x003C, std::string(9, '\0') + plain("cd") + plain("ef")),
       "ab\tcd\tef"},
      // freexl on its own lost the string whose header is split.
      {"a string header split across records",
       biff(0x00FC, three + plain("ab")) + biff(0x003C, le16(2)) + biff(0x003C, '\0' + std::string("cd") + plain("ef")),
       "ab\tcd\tef"},
  };
  // Refers to a string by its index from 0, so a string lost in the table would shift or empty the
  // cells after it.
  const auto shared_cell = [](std::uint16_t col, std::uint32_t index) {
    return biff(0x00FD, le16(0) + le16(col) + le16(0) + le32(index));
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.name);
    // A second sheet after the table shows that its sheet entry moved with the table.
    const std::string split =
        workbook_stream({{"S", dimension(1, 3) + shared_cell(0, 0) + shared_cell(1, 1) + shared_cell(2, 2)},
                         {"T", dimension(1, 1) + number(0, 0, 2)}},
                        0, c.table);
    std::ofstream(dir / "split.xls", std::ios::binary) << detail::compound_file(split);
    auto shared = parse_spreadsheet(dir / "split.xls", kAmple);
    ASSERT_TRUE(shared) << shared.error().message;
    EXPECT_EQ(*shared, "# Sheet: S\n" + c.want + "\n\n# Sheet: T\n2\n\n");
  }
}

// freexl reads a boolean or an error cell as the number 0 or 1, and a formula
// whose last result was one as nothing; numbers 1 and 0 must stay numbers.
TEST_F(Office, LegacyWorkbookBooleansAndErrorsReadAsTheSheetShowsThem) {
  // The last byte tells the two uses apart: 0 makes `value` a boolean and 1 an error code, so 0x07
  // with 1 reads as #DIV/0!.
  const auto boolerr = [](std::uint16_t row, std::uint16_t col, char value, char is_error) {
    return biff(0x0205, le16(row) + le16(col) + le16(0) + value + is_error);
  };
  // A formula (=1/0 in its tokens) whose cached result is a boolean or an error.
  const auto formula = [](std::uint16_t row, std::uint16_t col, char kind, char value) {
    // The cached result takes 8 bytes: `kind` is 1 for a boolean and 2 for an error, `value` is
    // the boolean or error code, and the closing FF FF marks the result as no plain number.
    return biff(0x0006, le16(row) + le16(col) + le16(0) + kind + '\0' + value + std::string(3, '\0') + "\xFF\xFF" +
                            le16(0) + le32(0) + le16(5) + "\x1E\x01\x00\x1E\x00\x00");
  };
  // The value sits above two flag bits, the second of them set: 1 becomes 6 and 0 becomes 2. It
  // must stay below 2^30 to survive the shift.
  const auto rk_int = [](std::uint16_t row, std::uint16_t col, std::uint32_t v) {
    return biff(0x027E, le16(row) + le16(col) + le16(0) + le32((v << 2) | 2));
  };
  // Rows 0 and 1 put the numbers 1 and 0 beside booleans and errors, in two record types, so a
  // reader that judged by the value alone would turn numbers into booleans.
  const std::string stream = workbook_stream(
      {{"Cells", dimension(3, 4) + boolerr(0, 0, 1, 0) + boolerr(0, 1, 0, 0) + number(0, 2, 1) + number(0, 3, 0) +
                     boolerr(1, 0, 0x07, 1) + boolerr(1, 1, 0x2A, 1) + rk_int(1, 2, 1) + rk_int(1, 3, 0) +
                     formula(2, 0, 1, 1) + formula(2, 1, 1, 0) + formula(2, 2, 2, 0x0F) + formula(2, 3, 2, 0x07)},
       // The same cell on the next sheet: each sheet reads its own records.
       {"Next", dimension(1, 1) + boolerr(0, 0, 0x17, 1)}});
  std::ofstream(dir / "kinds.xls", std::ios::binary) << detail::compound_file(stream);
  auto got = parse_spreadsheet(dir / "kinds.xls", kAmple);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got,
            "# Sheet: Cells\ntrue\tfalse\t1\t0\n#DIV/0!\t#N/A\t1\t0\ntrue\tfalse\t#VALUE!\t#DIV/0!\n\n"
            "# Sheet: Next\n#REF!\n\n");
}

TEST(LegacyWorkbook, DeclaredCellsAreCountedBeforeTheReaderAllocatesThem) {
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t want;
  };
  // A sheet without a dimension is sized from its furthest cell plus a margin: row 9 and column 4
  // make 10 by 5 cells and count as 11 by 6, or 66. Likewise the bare stream's row 99 and column 9
  // give 101 by 11. Entries that lead nowhere add the largest sheet's size, here three times 1000
  // on top of 1000.
  const std::vector<Case> cases = {
      {"declared dimension", workbook_stream({{"S", dimension(10, 5) + number(0, 0, 1)}}), 50},
      {"undeclared: sized from its cells", workbook_stream({{"S", number(9, 4, 1)}}), 11 * 6},
      {"entries naming no sheet are each sized as the largest", workbook_stream({{"S", dimension(100, 10)}}, 3),
       1000 + 3 * 1000},
      {"several dimensions in one sheet all count", workbook_stream({{"S", dimension(10, 10) + dimension(20, 10)}}),
       300},
      {"a bare record stream is one sheet", biff(0x0009, std::string(4, '\0')) + biff(0x0003, le16(99) + le16(9)),
       101 * 11},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::declared_cells(c.stream), c.want) << c.name;
}

TEST_F(Office, LegacyWorkbooksDeclaringTooManyCellsAreRefusedBeforeLoading) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // A small sheet through the same container writer reads, so the refusals
  // below come from the count and not from the container.
  auto small = parse_spreadsheet(
      write("small.xls",
            detail::compound_file(workbook_stream({{"S", dimension(2, 2) + number(0, 0, 1.5) + number(1, 1, 2)}}))),
      kAmple);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, "# Sheet: S\n1.5\t\n\t2\n\n");

  // Two sheets of 65,536 by 256 make 33,554,432 cells. In the second case one sheet of 6,000,000
  // and two entries counted alike make 18,000,000. The streams hold no cell records, so the
  // declared sizes alone must lead to the refusal.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"two sheets at the format's limit",
       workbook_stream({{"A", dimension(65536, 256)}, {"B", dimension(65536, 256)}})},
      {"entries naming no sheet", workbook_stream({{"S", dimension(60000, 100)}}, 2)},
  };
  for (const auto& [name, stream] : refused) {
    auto got = parse_spreadsheet(write("big.xls", detail::compound_file(stream)), kAmple);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message, "Document part too large") << name;
  }

  // A sector chain that comes back to itself.
  std::string looped = detail::compound_file(workbook_stream({{"S", std::string(5000, '\0')}}));
  const std::string self = le32(2);
  // The table of sector links starts at byte 4096 here with four bytes per entry, so byte 4104 is
  // entry 2. Writing 2 there makes sector 2 its own successor, and following the chain unchecked
  // would not end.
  looped.replace(4096 + 2 * 4, 4, self);
  auto loop = parse_spreadsheet(write("loop.xls", looped), kAmple);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "Xls error: invalid sector chain");

  const Deadline passed{std::chrono::steady_clock::time_point{}, 9};
  // This workbook reads well with ample time, so the timeout is what makes it fail here.
  auto late = parse_spreadsheet(kTestdata / "two_sheets.xls", passed);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Document parsing timed out after 9s");
}

}  // namespace
}  // namespace plugins::rag
