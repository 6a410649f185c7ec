#include <stdlib.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/rag.h"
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
  ASSERT_NE(z, nullptr) << err;
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << e.name;
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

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
  const std::vector<Case> cases = {
      {"word split across runs", "<w:p>" + run("Hel") + run("lo") + "</w:p>", "Hel lo"},
      {"empty paragraph between, leading spaces",
       R"(<w:p><w:r><w:t xml:space="preserve">   First</w:t></w:r></w:p><w:p></w:p><w:p>)" + run("Second") + "</w:p>",
       "First\nSecond"},
      {"self-closing tags add nothing", "<w:p>" + run("a") + "<w:r><w:t/></w:r>" + run("b") + "</w:p><w:p/>", "a b"},
      {"references resolved", "<w:p>" + run("a &amp; b &#233;&#x20AC;") + "</w:p>", "a & b \xC3\xA9\xE2\x82\xAC"},
      {"text outside runs ignored", "<w:p>noise" + run("kept") + "</w:p>", "kept"},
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
  auto path = zip("p.pptx", {
                                {"ppt/slides/slide10.xml", slide("<a:t>ten</a:t>")},
                                {"ppt/slides/_rels/slide1.xml.rels", "<a:t>rels</a:t>"},
                                {"ppt/slides/slide2.xml", slide("<p:sp><a:r><a:t>Hello</a:t></a:r><a:r><a:t>World</a:t>"
                                                                "</a:r></p:sp>")},
                                {"ppt/slides/slideX.xml", slide("<a:t>not a slide</a:t>")},
                                {"ppt/slides/slide01.xml", slide("<a:t>first of 1</a:t>")},
                                {"ppt/slides/slide+1.xml", slide("<a:t>second of 1</a:t><a:t/>")},
                                {"ppt/notesSlides/notesSlide1.xml", slide("<a:t>notes</a:t>")},
                            });
  auto got = parse_pptx(path, kAmple);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "first of 1 \n\nsecond of 1 \n\nHello World \n\nten \n\n");
}

TEST_F(Office, ADamagedSlideKeepsWhatWasReadBeforeTheDamage) {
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

TEST(OfficeDeadline, SecondsComeFromTheEnvironment) {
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
  std::string book = R"(<?xml version="1.0"?><workbook xmlns:r="urn:r"><sheets>)";
  std::string rels = "<Relationships>";
  std::vector<Entry> out;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"ws\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    if (sheets[i].second)
      out.push_back({"xl/worksheets/sheet" + n + ".xml",
                     "<worksheet><sheetData>" + *sheets[i].second + "</sheetData></worksheet>"});
  }
  out.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
  out.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  std::string sst = "<sst>";
  for (const auto& s : shared) sst += "<si>" + s + "</si>";
  out.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  return out;
}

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
  const std::vector<Case> cases = {
      {"no-extension", book, "# Sheet: S\nv\n\n", ""},
      {"upper.XLSX", book, "# Sheet: S\nv\n\n", ""},
      {"tried.bin", ods("<table:table table:name=\"O\"/>"), "# Sheet: O\n\n", ""},
      {"other.zip", {{"readme.txt", "hi"}}, std::nullopt, "Cannot detect file format"},
      {"wrong.ods", book, std::nullopt, "Ods error: content part content.xml not readable"},
      {"wrong.xlsx", {{"readme.txt", "hi"}}, std::nullopt, "Xlsx error: workbook part xl/workbook.xml not readable"},
      {"old.xls", book, std::nullopt, "Xls error: Xls workbooks cannot be read by this build"},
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

}  // namespace
}  // namespace plugins::rag
